#pragma once

// The outcome of the last restore the start-up apply carried out, kept in
// the home folder as "restore-outcome.json" so that the interface learns how
// the restore it asked for ended, at the start that applied it or later:
// the shell announces a new outcome with the event "restore-outcome" and
// answers `get_restore_outcome` with the kept one (app/startup/
// pending_restore_step.hpp).
//
// The file holds what the interface receives, one JSON object:
//   {"status": "applied" | "failed", "restoreId": text or null,
//    "finishedAt": RFC 3339 UTC, "error": text or null (failed: the
//    failure's display text), "beforeRestoreBackupId": text or null (applied:
//    the row id of the backup kept of the replaced home), "reportPath": text
//    or null (failed: the error report kept in the home folder), "kept":
//    text or null (what the restore kept rather than remove without knowing
//    it safe, where, and why: a folder it replaced that it could not copy
//    whole, a record of its own it could not read)}
// Written whole (base/atomic_file.hpp), replacing the last one: by the
// apply itself before the staging folder leaves (so that a start stopped
// after that is known to have applied or failed the restore), then again by
// the start that announces it. Its writer shortens "error" and "kept" to
// kMaxOutcomeTextBytes each, so that the whole stays within
// kMaxRestoreOutcomeBytes (core/pending_restore/restore_limits.hpp); the
// reader takes at most that and the object above (strict JSON, every key
// present but "kept", which an earlier build did not write, "status" one of
// the two words); anything else is not an outcome.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/pending_restore/restore_limits.hpp"

namespace tarsk::core::pending_restore {

inline constexpr std::string_view kRestoreOutcomeFile = "restore-outcome.json";

struct RestoreOutcomeRecord {
  bool applied = false;
  std::optional<std::string> restore_id;
  std::string finished_at;
  std::optional<std::string> error;
  std::optional<std::string> before_restore_backup_id;
  std::optional<std::string> report_path;
  std::optional<std::string> kept;
  bool operator==(const RestoreOutcomeRecord&) const = default;
};

// The object above, compact, its texts shortened as said.
std::string restore_outcome_json(const RestoreOutcomeRecord& record);

// Validation "Restore outcome is invalid: {reason}".
Result<RestoreOutcomeRecord> parse_restore_outcome(std::string_view text);

// Io on failure.
Result<void> write_restore_outcome(const std::filesystem::path& home,
                                   const RestoreOutcomeRecord& record);

// None without a file; a file that cannot be read or is not an outcome is
// none as well (logged).
std::optional<RestoreOutcomeRecord> read_restore_outcome(const std::filesystem::path& home);

}  // namespace tarsk::core::pending_restore
