#pragma once

// What `restore_backup` (and the remote restore commands) hand a verified
// backup bundle to: staging it for the next start, then restarting the
// program so that start-up applies it before the database opens. The
// command answers once the restore is staged, and then the program
// restarts.
//
// The implementation is registered once in the shell's `ManagedState` as
// `std::shared_ptr<BackupRestore>` (at start-up, app/startup/setup.cpp:
// app/startup/pending_restore_step.hpp). While none is registered (tests of
// the commands alone) the commands use `restore_unavailable()`, whose
// staging fails with Gateway "Restore is not available in this build", so
// nothing is staged and nothing restarts.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/dispatch/app_handle.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "core/error.hpp"
#include "core/pending_restore/staging.hpp"

namespace tarsk::app {

class BackupRestore {
 public:
  virtual ~BackupRestore() = default;

  // Verifies the bundle at `bundle` and publishes it as the pending restore
  // in `app_dir` (the home folder), deciding the documents root from the
  // restored database with `fallback_documents_root` when it names none and
  // keeping `context`'s documents root and backup rows
  // (core/pending_restore/staging.hpp); the staged restore's id. Refusals
  // and failures are the staging's own errors (for example Validation "A
  // pending restore is already queued", NotFound "Restore source not found:
  // {path}"); the bundle itself is left alone.
  virtual core::Result<std::string> stage(const std::filesystem::path& bundle,
                                          const std::filesystem::path& app_dir,
                                          const std::filesystem::path& fallback_documents_root,
                                          const core::pending_restore::StagingContext& context) = 0;

  // Ends the program in order and starts it again. Off the main loop it
  // does not return while the program lives, so a command answers before
  // it calls this (`answer_staged_restore`).
  virtual void restart(const AppHandle& app) = 0;
};

// What a restore command answers once its restore is staged, before the
// program restarts: {"restoreId": id, "restarting": true,
// "beforeRestoreBackupBytes": about the size of the "before restore" bundle
// the next start will write of the home it replaces
// (core/pending_restore/replaced_home.hpp `estimate_replaced_home_bytes`),
// or null where it could not be told}.
CommandOutput staged_restore_answer(const std::string& restore_id,
                                    std::optional<std::uint64_t> before_restore_bytes);

// Answers the command with `staged_restore_answer` now, then restarts
// through `restore`; returns the same answer for a restart that came back
// (a restore without a program to restart, in tests), which the command
// returns and which then goes nowhere when it was answered already.
CommandOutput answer_staged_restore(CommandContext& ctx, BackupRestore& restore,
                                    const std::string& restore_id);

// What staging is told of the running program: the documents root in use,
// the rows of the backups whose files exist and its record of the remote
// bundles it sent (core/backup/remote_upload_record.hpp). The database's and the
// documents root's errors.
core::Result<core::pending_restore::StagingContext> staging_context(const AppState& state);

// The registered implementation, else `restore_unavailable()`.
std::shared_ptr<BackupRestore> backup_restore(const AppHandle& app);

// Staging fails with Gateway "Restore is not available in this build";
// `restart` does nothing.
std::shared_ptr<BackupRestore> restore_unavailable();

}  // namespace tarsk::app
