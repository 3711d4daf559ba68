#pragma once

// What `restore_backup` (and the remote restore commands) hand a verified
// backup bundle to: staging it for the next start, then restarting the
// program so that start-up applies it before the database opens.
//
// The implementation is registered once in the shell's `ManagedState` as
// `std::shared_ptr<BackupRestore>` (at start-up, app/startup/setup.cpp:
// app/startup/pending_restore_step.hpp). While none is registered (tests of
// the commands alone) the commands use `restore_unavailable()`, whose
// staging fails with Gateway "Restore is not available in this build", so
// nothing is staged and nothing restarts.

#include <filesystem>
#include <memory>

#include "app/dispatch/app_handle.hpp"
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
  // (core/pending_restore/staging.hpp). Refusals and failures are the
  // staging's own errors (for example Validation "A pending restore is
  // already queued", NotFound "Restore source not found: {path}"); the
  // bundle itself is left alone.
  virtual core::Result<void> stage(const std::filesystem::path& bundle,
                                   const std::filesystem::path& app_dir,
                                   const std::filesystem::path& fallback_documents_root,
                                   const core::pending_restore::StagingContext& context) = 0;

  // Ends the program in order and starts it again. It does not return while
  // the program lives: the command that called it never answers.
  virtual void restart(const AppHandle& app) = 0;
};

// What staging is told of the running program: the documents root in use
// and the rows of the backups whose files exist. The database's and the
// documents root's errors.
core::Result<core::pending_restore::StagingContext> staging_context(const AppState& state);

// The registered implementation, else `restore_unavailable()`.
std::shared_ptr<BackupRestore> backup_restore(const AppHandle& app);

// Staging fails with Gateway "Restore is not available in this build";
// `restart` does nothing.
std::shared_ptr<BackupRestore> restore_unavailable();

}  // namespace tarsk::app
