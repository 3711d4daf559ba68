#pragma once

// The automatic local backup loops. Both wait the first delay, then write a
// "sqlite" bundle (core/backup/local_backup_store.hpp), log the outcome,
// prune to the keep count after a success, and wait the interval (counted
// from the end of the run) before the next run. No failure ends a loop;
// none reaches the interface.
//
// Two callers start them, with their own log lines:
// - `update_backup_settings` starts `auto_backup_loop_task`, which reads
//   the `backup_dir` setting afresh at every run (a failed settings read
//   means "backups" in the home folder) and logs under
//   "tarsk_lib::commands::backup":
//     info "Auto-backup created successfully"
//     warn "Auto-backup failed: {error}"
//     warn "Auto-backup cleanup failed: {error}"
// - the start-up scheduler starts `startup_auto_backup_loop_task` with the
//   `backup_dir` it read at start (placeholders expanded) and logs under
//   "tarsk_lib":
//     info "Auto-backup created"
//     warn "Auto-backup failed: {error}"
//   (a failed pruning is dropped).
// A keep count of 0 means no limit: nothing is pruned (pruning to 0 would
// delete every backup, the one just made and those made by hand too).
//
// A stop of the token ends a loop at once while it waits; a run under way
// ends at its next step, removes its temporary files and logs nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "core/db.hpp"
#include "core/types/settings/app_settings.hpp"

namespace tarsk::app {

struct AutoBackupSchedule {
  core::DbPool db;
  std::filesystem::path app_dir;  // the home folder: base of the default folder
  std::uint64_t interval_seconds = 0;
  std::uint64_t first_delay_seconds = 0;
  std::uint32_t max_count = 0;  // backups kept after a run; 0: all
};

void auto_backup_loop_task(std::stop_token stop, const AutoBackupSchedule& schedule);

// `backup_dir`: the setting as read at start, placeholders expanded.
void startup_auto_backup_loop_task(std::stop_token stop, const AutoBackupSchedule& schedule,
                                   const std::optional<std::string>& backup_dir);

// The backup folder of `settings`: the `backup_dir` setting with its
// placeholders expanded, else (absent or empty) "backups" in `app_dir`.
std::filesystem::path backup_dir_of(const core::AppSettings& settings,
                                    const std::filesystem::path& app_dir);

// `backup_dir_of` the settings as they are now; "backups" in `app_dir` when
// they cannot be read.
std::filesystem::path current_backup_dir(const core::DbPool& db,
                                         const std::filesystem::path& app_dir);

}  // namespace tarsk::app
