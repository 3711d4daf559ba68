#pragma once

// The staged restore at start-up and the restore that commands hand a
// backup to.
//
// `run_pending_restore_step` applies what a restore staged in the home
// folder (core/pending_restore/apply.hpp), before the documents root, the
// master key and the database are set up, and logs the outcome under
// "tarsk_lib": nothing when nothing was staged; "Pending restore applied
// before database startup"; "Pending restore failed safely; continuing with
// the previous database" (error, quarantine_path, report_path) and start-up
// goes on; or "Pending restore could not be rolled back safely" (error) and
// start-up stops with "FATAL: pending restore failed before database
// startup and a safe rollback could not be confirmed: {error}." (status
// 101).
//
// An applied or failed restore is then kept as the last restore's outcome
// (core/pending_restore/restore_outcome.hpp, written into the home folder),
// announced with the event "restore-outcome", and registered as
// `LastRestoreOutcome` for `get_restore_outcome`
// (app/commands/backup/restore_outcome_commands.hpp); a start with nothing
// staged registers the outcome kept by an earlier one. Last, the step removes
// what earlier attempts left in the home folder, by the exact names they
// write around a restore id: ".pending-restore.{id}.migrating" (a staging
// cut short), ".pending-restore.failed-{id}" (a failed restore's payload),
// ".pending-restore-error-{id}.json" (error reports, but the one the kept
// outcome names) and ".replaced-home-{id}.migrating" (a replaced home that
// a stopped apply was keeping).
//
// `staged_backup_restore` is the `BackupRestore` registered at start-up:
// staging into the home folder, then `restart_program`.
//
// `restart_program` asks the main loop to end with the restart code, from
// any thread; the orderly exit then starts the program again in place
// (app/startup/run.cpp). Off the loop thread it never returns; on it (or
// without a loop) it returns at once.

#include <filesystem>
#include <memory>

#include "app/commands/backup/backup_restore.hpp"
#include "app/dispatch/app_handle.hpp"
#include "core/pending_restore/apply.hpp"

namespace tarsk::app {

// `early_reads`: what the apply reads, begun ahead of it (null: the apply
// begins them).
void run_pending_restore_step(const AppHandle& app, const std::filesystem::path& home,
                              core::pending_restore::PendingRestoreReads* early_reads = nullptr);

std::shared_ptr<BackupRestore> staged_backup_restore();

void restart_program(const AppHandle& app);

}  // namespace tarsk::app
