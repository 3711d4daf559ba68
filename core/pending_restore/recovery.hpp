#pragma once

// What runs when an apply does not finish: the journal reader and its
// check, the rollback from the artifacts, and the failure path that decides
// between committed, rolled back and quarantined, or fatal.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/pending_restore/apply.hpp"

namespace tarsk::core::pending_restore {

inline constexpr std::string_view kJournalName = "apply-journal.json";
inline constexpr std::string_view kJournalTemporaryName = "apply-journal.json.migrating";
inline constexpr std::string_view kMarkerName = "committed";
inline constexpr std::string_view kMarkerTemporaryName = "committed.migrating";

// What the clean-up of a committed restore needs of its plan, kept in the
// `committed` marker so that the clean-up does not read the manifest's
// list of every payload file: the documents root, the documents folders
// put in place whole (their names) and the payload path of every other
// file put in place. Written two-space indented as `version` (1),
// `restore_id`, `documents_root`, `folders` and `files`; an earlier
// build's marker is empty.
struct CommittedPlan {
  std::string restore_id;
  std::string documents_root;
  std::vector<std::string> folders;
  std::vector<std::string> files;
};
std::string committed_plan_json(const CommittedPlan& plan);
// The plan a marker holds; none where it holds none (empty), cannot be
// read, is over kMaxCommittedMarkerBytes or is not such a record (the
// clean-up then plans from the manifest, which says the same).
std::optional<CommittedPlan> read_committed_plan(const std::filesystem::path& marker);

// Validation "Pending restore apply journal is inconsistent" unless the
// version is 1, the id is the manifest's and there is one flag per target.
Result<void> check_apply_journal(const ApplyJournal& journal, std::string_view restore_id,
                                 std::size_t target_count);

// Deletes the journal; any failure (a missing journal too) is Gateway
// "Failed to clear recovered restore journal: {error}".
Result<void> clear_recovered_journal(const std::filesystem::path& staging);

// Undoes a failed publication or finalization; always an error: the
// failure itself, or a text that adds what went wrong undoing it.
CoreError rollback_and_clear_journal(const std::filesystem::path& staging,
                                     const std::vector<RestoreArtifact>& artifacts,
                                     const CoreError& failure);

// After a failed attempt: true when the restore had committed, false when
// the previous files are back (or were never touched).
Result<bool> recover_failed_apply(const std::filesystem::path& home,
                                  const std::filesystem::path& staging);

// Moves the staging folder aside (".pending-restore.failed-{id}") and
// writes the failure report; once the report is written the folder moved
// aside is deleted. With `keep_payload`, the folder is kept for the user
// instead, as ".pending-restore.kept-{id}" (which start-up leaves alone).
// The restore's outcome (failed, `restore_id`) is written to
// "restore-outcome.json" before the staging folder moves. The fatal error
// text when the staging folder is gone or cannot be moved.
std::expected<PendingRestoreOutcome, std::string> quarantine_pending_restore(
    const std::filesystem::path& home, const std::filesystem::path& staging,
    const CoreError& failure, const std::optional<std::string>& restore_id,
    bool keep_payload = false);

// After the commit; never fails (problems are logged and the next start
// repeats it). A replaced folder goes to the home kept of the restore
// `restore_id` where that takes it (core/pending_restore/replaced_home.hpp),
// else it is deleted. Before the staging folder leaves, the restore's
// outcome (applied) is written to "restore-outcome.json".
// `known_backup_id`: the id of the backup kept of the replaced home, as the
// start that applied the restore knew it; none: read from the kept home (a
// read that fails is told in the outcome's "kept", the kept home staying).
void cleanup_restore_artifacts(const std::filesystem::path& staging,
                               const std::vector<RestoreArtifact>& artifacts,
                               std::string_view restore_id,
                               const std::optional<std::string>& known_backup_id = std::nullopt);

// A committed staging folder is renamed here ("{staging}.removing") and
// then deleted; a stop while it is deleted leaves it for the next start.
std::filesystem::path removed_staging_path(const std::filesystem::path& staging);
// Deletes that folder when present; a failure is logged and retried at the
// next start.
void discard_removed_staging(const std::filesystem::path& removing);

}  // namespace tarsk::core::pending_restore
