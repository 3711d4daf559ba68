#pragma once

// How the last restore ended, for the interface.
//
//   get_restore_outcome {} -> RestoreOutcome or null (no restore was applied
//                             or refused at a start of this home)
//
// RestoreOutcome is the object of core/pending_restore/restore_outcome.hpp
// (status "applied" or "failed", restoreId, finishedAt, error,
// beforeRestoreBackupId, reportPath). The start that applies a staged restore
// (or fails to) also announces it with the event "restore-outcome", payload
// the same object, emitted once before the bridge serves the interface's
// first command; a window that connects later receives it by replaying the
// event stream from the start (`Last-Event-ID: 0`), or asks this command.

#include <mutex>
#include <optional>
#include <vector>

#include "app/dispatch/app_handle.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "core/pending_restore/restore_outcome.hpp"

namespace tarsk::app {

inline constexpr std::string_view kRestoreOutcomeEvent = "restore-outcome";

// The outcome the start-up step found or made, registered in the shell's
// state (set before it is registered; read and replaced under its lock
// after).
struct LastRestoreOutcome {
  std::optional<core::pending_restore::RestoreOutcomeRecord> record;

  std::optional<core::pending_restore::RestoreOutcomeRecord> get() const;
  // Takes `found`, the outcome the restore's clean-up wrote telling what it
  // kept (or, later, naming the backup of the replaced home it could not
  // name before), when it is of the same restore and says more; whether it
  // did.
  bool replace_with_kept(const core::pending_restore::RestoreOutcomeRecord& found);

 private:
  mutable std::mutex mutex_;
};

// Emits "restore-outcome" with the outcome (nothing without an event sink).
void announce_restore_outcome(const AppHandle& app,
                              const core::pending_restore::RestoreOutcomeRecord& record);

std::vector<CommandSpec> restore_outcome_commands();

}  // namespace tarsk::app
