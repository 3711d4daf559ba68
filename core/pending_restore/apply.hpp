#pragma once

// Applying a staged restore at start-up, before the database, the master
// key and the documents root are set up, and recovering from an attempt
// that stopped or failed.
//
// The forward path: check the manifest, plan what it replaces (each
// folder of the documents root the payload brings, such as `images`, as a
// whole; the documents root's own files, workspace files, master.key, the
// database's side files and tarsk.db last one by one; a root which holds
// the home folder gets back only its images, files and backups folders),
// keep the home it replaces (core/pending_restore/replaced_home.hpp:
// linked aside, written as a backup of its own once the program runs;
// removed again when the restore does not go through), verify the payload
// against the manifest again (read and flushed again only when it is not,
// by its fingerprint, what staging listed and flushed), put each payload
// file next to its target (".{name}.tarsk-restore-{id}-{index}.migrating":
// a hard link; the payload's folder itself, renamed, for a whole folder,
// after the live folder is checked to make way for it; a copy where the
// target is on another volume), write `apply-journal.json` (the version of
// the plan it runs, which targets existed and the permissions of each live
// folder put in place whole), move every previous file or folder aside
// (".{name}.tarsk-restore-{id}-{index}.rollback") and the new ones into
// place (the entries of a live folder that the restore does not name, the
// user's own files, are moved into the restored folder, whose folders take
// the live ones' permissions; a read-only folder of the user's is given
// its owner's write permission for those moves and its own back after),
// record the documents root in the restored
// database when staging did not (its file first made its own, so that the
// payload is never written into) and check it (`PRAGMA quick_check(1)`;
// neither is needed for a database untouched since staging recorded it
// and checked it last), flush, write the `committed` marker, clean up (a
// replaced folder goes to the kept home, which awaits it: renamed, or
// across volumes copied whole before it is removed; the outcome is written
// before the staging folder leaves). Every step that changes the file
// system passes `restore_step` first (core/pending_restore/restore_files.hpp).
// Folders are flushed after the links and the renames that matter, so that
// a power loss finds either the journal or nothing, and the marker only
// after every published file.
//
// A stop anywhere is recovered by the next start: no journal, nothing
// live was touched (a payload folder moved beside its target goes back);
// a journal without the marker, the previous files and folders are put
// back (the user's own files first back into the live folder, the restored
// folder back into the payload; a rollback stopped part-way is finished, a
// file found back at its target taken as the previous one) and the restore
// runs again; journal and marker, only the clean-up is left (the staging
// folder is renamed away before it is deleted, so a stop while deleting
// leaves no half staging folder). A failure is undone at once; the staging
// folder is then moved to ".pending-restore.failed-{id}", a report
// ".pending-restore-error-{id}.json" is written, and once it is, the moved
// folder (the whole payload) is deleted. When the previous files cannot be
// confirmed back in place, the outcome is fatal and start-up must stop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/memory.hpp"
#include "core/error.hpp"
#include "core/pending_restore/restore_limits.hpp"
#include "core/pending_restore/restore_manifest.hpp"
#include "core/pending_restore/restore_trees.hpp"

namespace tarsk::core::pending_restore {

struct PendingRestoreOutcome {
  enum class Kind { NotStaged, Applied, FailedSafely };
  Kind kind = Kind::NotStaged;
  // FailedSafely: the failure's display text, the quarantine folder (gone
  // once the report is written) and the report when it could be written.
  std::string error;
  std::filesystem::path quarantine_path;
  std::optional<std::filesystem::path> report_path;
  // Applied in this start: how long the live files were a mix of previous
  // and restored ones (from the first move of a live file to the committed
  // marker).
  std::chrono::nanoseconds live_files_mixed{0};
  // The staged restore's id, when its manifest could be read.
  std::optional<std::string> restore_id;
  // Applied in this start: the row id of the backup kept of the replaced
  // home (core/pending_restore/replaced_home.hpp), when there was one; the
  // row exists once that backup is written.
  std::optional<std::string> replaced_home_backup_id;
  // Applied with `ApplyOptions::clean_up_later`: the clean-up waits for
  // `finish_applied_restore`, which also puts the outcome on record.
  bool clean_up_pending = false;
};

// What the apply reads of a staged restore and of the live home before it
// moves anything: the payload's fingerprint, the manifest with the plan,
// and what keeping the replaced home reads of the live database (its
// stored files' records, which size the live folders the plan replaces
// whole; none where a journal says that
// something live has moved). Made, the reads begin on threads of their own;
// start-up makes one as soon as this instance holds the home's lock, so
// that they pass beside the rest of start-up, and hands it to the apply
// (`ApplyOptions::early_reads`). Nothing is written but the live database's
// WAL folded into its file. The apply takes them only for the same home
// and the same journal state; a fingerprint that no longer matches is
// taken again, so a change meanwhile costs time, never the check.
class PendingRestoreReads {
 public:
  explicit PendingRestoreReads(const std::filesystem::path& home);
  ~PendingRestoreReads();
  PendingRestoreReads(const PendingRestoreReads&) = delete;
  PendingRestoreReads& operator=(const PendingRestoreReads&) = delete;

  struct State;
  // The reads, once (null after).
  std::unique_ptr<State> take();

  // Where the apply leaves what it read and planned (thousands of paths
  // and records) to be freed on threads of their own, so that start-up
  // goes on meanwhile; joined when this goes.
  base::FreedAside& freed_aside() { return freed_aside_; }

 private:
  std::unique_ptr<State> state_;
  base::FreedAside freed_aside_;
};

struct ApplyOptions {
  // The documents root the live database uses when it names none (the
  // platform default); none: the root the staged restore decided.
  std::optional<std::filesystem::path> default_documents_root;
  // A committed restore returns before its clean-up (the replaced folders
  // into the kept home, the artifacts and the staging folder removed, the
  // outcome written), which `finish_applied_restore` does once the program
  // answers: nothing live waits for it, and a stop before it leaves a
  // committed restore whose next start only cleans up.
  bool clean_up_later = false;
  // The reads begun ahead of the apply (null: the apply begins them).
  PendingRestoreReads* early_reads = nullptr;
};

// The outcome, or the fatal error text (a display text).
std::expected<PendingRestoreOutcome, std::string> apply_pending_restore(
    const std::filesystem::path& home, const ApplyOptions& options = {});

// The clean-up of a committed restore that the apply left for later
// (`ApplyOptions::clean_up_later`), with the outcome (applied) written
// before the staging folder leaves; nothing when no committed restore
// waits. What it cannot do is logged and left for the next start.
// `told`: the backup kept of the home the restore `restore_id` replaced, as
// the start that applied it told it (its outcome), taken for that restore.
struct ToldReplacedHome {
  std::string restore_id;
  std::string backup_id;
};
void finish_applied_restore(const std::filesystem::path& home,
                            const std::optional<ToldReplacedHome>& told = std::nullopt);

// Whether a restore is staged in `home` for `apply_pending_restore` to
// apply.
bool pending_restore_staged(const std::filesystem::path& home);
// Whether one is staged and not yet applied (one a start has committed
// waits only for its clean-up).
bool pending_restore_awaits_its_start(const std::filesystem::path& home);

// ---- the pieces, for the tests that build interrupted states on disk

// A file, or with `tree` a folder put in place whole: `tree` lists what
// the payload's folder (`source`) holds.
struct RestoreTarget {
  std::filesystem::path target;
  std::optional<std::filesystem::path> source;
  std::optional<std::filesystem::path> root;
  std::shared_ptr<const TreeListing> tree;
};

struct RestoreArtifact {
  std::filesystem::path target;
  std::optional<std::filesystem::path> source;
  std::optional<std::filesystem::path> root;
  std::filesystem::path rollback;
  std::optional<std::filesystem::path> migrating;
  bool existed = false;
  std::shared_ptr<const TreeListing> tree;
  // A folder put in place whole that existed: the live folder's permission
  // bits as the apply found it (0: not known), which the restored folder
  // takes and a rollback gives back.
  std::uint32_t folder_mode = 0;
};

// The journal of a plan with folders put in place whole; a journal of
// version 1 (an earlier build's) was written for a plan of files only.
inline constexpr std::uint32_t kApplyJournalVersion = 2;

// Written as `version`, `restore_id`, `target_existed` and, for this
// version, `folder_modes` (one number a target: the `folder_mode` of its
// artifact; absent from an earlier build's journal).
struct ApplyJournal {
  std::uint32_t version = kApplyJournalVersion;
  std::string restore_id;
  std::vector<bool> target_existed;
  std::vector<std::uint32_t> folder_modes;
};

enum class ArtifactKind { Migrating, Rollback };

Result<PendingRestoreManifest> read_pending_restore_manifest(const std::filesystem::path& staging);
// `journal_version`: the plan the journal of that version was written for.
Result<std::vector<RestoreTarget>> plan_pending_restore_targets(
    const std::filesystem::path& home, const std::filesystem::path& staging,
    const PendingRestoreManifest& manifest, std::uint32_t journal_version = kApplyJournalVersion);
// The plan the found journal was written for: this build's for a journal
// of its version. A journal of version 1 comes from an earlier build's apply
// (the file-by-file plan) or from one that ran the folder plan but wrote
// that number: the folder plan where its moves show on disk (a payload
// folder gone from the payload, or one of its artifacts present) and its
// targets are as many as the journal's flags, or where only its count
// matches.
Result<std::vector<RestoreTarget>> plan_for_apply_journal(const std::filesystem::path& home,
                                                          const std::filesystem::path& staging,
                                                          const PendingRestoreManifest& manifest,
                                                          const ApplyJournal& journal);
Result<void> check_restore_target_path(const RestoreTarget& target);
std::filesystem::path restore_artifact_path(const std::filesystem::path& target,
                                            std::string_view restore_id, std::size_t index,
                                            ArtifactKind kind);
std::vector<RestoreArtifact> list_restore_artifacts(
    const std::vector<RestoreTarget>& targets, std::string_view restore_id,
    const std::vector<bool>& existed, const std::vector<std::uint32_t>& folder_modes = {});

// `apply-journal.json` is at most kMaxApplyJournalBytes
// (core/pending_restore/restore_limits.hpp): its writer refuses a longer
// one (Validation "Pending restore apply journal would be larger than {n}
// bytes") and its reader does not read one (Io, EFBIG).
std::string apply_journal_json(const ApplyJournal& journal);
Result<ApplyJournal> read_apply_journal(const std::filesystem::path& path);
Result<void> rollback_pending_restore(const std::vector<RestoreArtifact>& artifacts);

}  // namespace tarsk::core::pending_restore
