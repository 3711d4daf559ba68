/*
 * Finishes or undoes a restore that stopped or failed part-way, working from what lies on disk:
 * the apply journal, the committed marker, and each target's previous entry (rollback) and staged
 * copy (migrating). recover_failed_apply reads the journal and the manifest, rebuilds the targets
 * and lists their artifacts; a marker then leads to cleanup_restore_artifacts, its absence to
 * rollback_pending_restore. The journal goes only once a rollback has succeeded, so that a stopped
 * or failed one can be run again from the same record. quarantine_pending_restore instead moves a
 * failed staging folder out of the way and reports it. Renames and removals ask restore_step
 * first, and a nonzero answer counts as the failure of that step, its reason read from errno.
 */
#include "core/pending_restore/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/read_file.hpp"
#include "base/time.hpp"
#include "core/pending_restore/replaced_home.hpp"
#include "core/pending_restore/restore_files.hpp"
#include "core/pending_restore/restore_limits.hpp"
#include "core/pending_restore/restore_outcome.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using base::json::ReadResult;

constexpr std::string_view kRecoveryTarget = "tarsk_core::pending_restore";
constexpr std::string_view kCleanupTarget = "tarsk_core::pending_restore::apply";

// The reader in read_apply_journal knows a member by its position here (0 version, 1 restore_id, 3
// folder_modes, the remaining one target_existed), so a change of order must be made in both
// places.
constexpr std::array<base::json::Field, 4> kJournalFields = {{
    {"version", true},
    {"restore_id", true},
    {"target_existed", true},
    {"folder_modes", false},
}};

// Positions matter here too: read_committed_plan switches on them, its default branch taking the
// last, files. The names must stay those committed_plan_json writes.
constexpr std::array<base::json::Field, 5> kCommittedPlanFields = {{
    {"version", true},
    {"restore_id", true},
    {"documents_root", true},
    {"folders", true},
    {"files", true},
}};

CoreError recovery_gw(std::string message) { return CoreError::gateway(std::move(message)); }

// Gathers failures into one line, "a" and then "b" giving "a; b". The callers take an empty string
// to mean that nothing went wrong, so a note must never be empty itself.
void add_note(std::string& notes, const std::string& note) {
  if (!notes.empty()) notes += "; ";
  notes += note;
}

std::string restore_failure_report_json(const std::string& failed_at, const std::string& error,
                                        const std::string& quarantine_path) {
  auto out = base::json::JsonTextWriter::indented(2);
  out.begin_object();
  out.key("version");
  out.number_unsigned(1);
  out.key("failed_at");
  out.string(failed_at);
  out.key("error");
  out.string(error);
  out.key("quarantine_path");
  out.string(quarantine_path);
  out.end_object();
  return out.take();
}

}  // namespace

// Only the form of the journal is checked here: a failed read is told as a failed step, a text
// that does not parse or lacks the shape as Validation. Whether it belongs to this restore is for
// check_apply_journal, which callers must run before they use the flags.
Result<ApplyJournal> read_apply_journal(const fs::path& path) {
  const auto text = read_restore_record(path, kMaxApplyJournalBytes);
  if (!text) return std::unexpected(step_failure("read", path, text.error()));
  auto invalid = [](const std::string& why) {
    return std::unexpected(
        CoreError::validation("Pending restore apply journal is invalid: " + why));
  };
  auto value = base::json::parse(*text);
  if (!value) return invalid(value.error().message);
  ApplyJournal journal;
  const base::json::RecordShape shape{.name = "ApplyJournal", .fields = kJournalFields};
  auto read = base::json::read_record(
      *value, shape, [&](std::size_t field, const Json& member) -> ReadResult<void> {
        if (field == 0) return base::json::assign(journal.version, member, base::json::read_u32);
        if (field == 1)
          return base::json::assign(journal.restore_id, member, base::json::read_string);
        if (field == 3) {
          auto modes = base::json::read_list(member, base::json::read_u32);
          if (!modes) return std::unexpected(std::move(modes).error());
          journal.folder_modes = std::move(*modes);
          return {};
        }
        // Field 2, target_existed: one flag per target, telling whether something stood there
        // before the restore. Their number is compared with the targets only in
        // check_apply_journal.
        auto flags = base::json::read_list(member, base::json::read_bool);
        if (!flags) return std::unexpected(std::move(flags).error());
        journal.target_existed.assign(flags->begin(), flags->end());
        return {};
      });
  if (!read) return invalid(read.error().message);
  return journal;
}

// The version written must be the one read_committed_plan accepts (1); with another, each marker
// written would read back as no plan.
std::string committed_plan_json(const CommittedPlan& plan) {
  auto out = base::json::JsonTextWriter::indented(2);
  out.begin_object();
  out.key("version");
  out.number_unsigned(1);
  out.key("restore_id");
  out.string(plan.restore_id);
  out.key("documents_root");
  out.string(plan.documents_root);
  for (const auto& [key, names] : {std::pair{"folders", &plan.folders}, {"files", &plan.files}}) {
    out.key(key);
    out.begin_array();
    for (const std::string& name : *names) out.string(name);
    out.end_array();
  }
  out.end_object();
  return out.take();
}

// A marker that is unreadable, empty, malformed or of another version gives nullopt, and the
// caller cannot tell these apart. It says nothing on whether the restore committed:
// recover_failed_apply goes by the marker's existence alone.
std::optional<CommittedPlan> read_committed_plan(const fs::path& marker) {
  const auto text = read_restore_record(marker, kMaxCommittedMarkerBytes);
  if (!text || text->empty()) return std::nullopt;
  auto value = base::json::parse(*text);
  if (!value) return std::nullopt;
  CommittedPlan plan;
  std::uint32_t version = 0;
  const base::json::RecordShape shape{.name = "CommittedPlan", .fields = kCommittedPlanFields};
  auto read = base::json::read_record(
      *value, shape, [&](std::size_t field, const Json& member) -> ReadResult<void> {
        switch (field) {
          case 0:
            return base::json::assign(version, member, base::json::read_u32);
          case 1:
            return base::json::assign(plan.restore_id, member, base::json::read_string);
          case 2:
            return base::json::assign(plan.documents_root, member, base::json::read_string);
          case 3:
            return base::json::assign(plan.folders, member, base::json::read_string_list);
          default:
            return base::json::assign(plan.files, member, base::json::read_string_list);
        }
      });
  // The version is judged after the whole record is read, so a record of another version is turned
  // away whichever way its members read.
  if (!read || version != 1) return std::nullopt;
  return plan;
}

// Accepts the first journal version beside the current one. The number of flags must match because
// they are handed on as a list beside the targets: 2 flags for 3 targets would leave one target
// with no word on whether it existed, and a rollback could then delete or miss a user's file.
Result<void> check_apply_journal(const ApplyJournal& journal, std::string_view restore_id,
                                 std::size_t target_count) {
  if ((journal.version != 1 && journal.version != kApplyJournalVersion) ||
      journal.restore_id != restore_id || journal.target_existed.size() != target_count)
    return std::unexpected(CoreError::validation("Pending restore apply journal is inconsistent"));
  return {};
}

namespace {

// A folder put back as it was: what the live folder held that the restore
// does not name moved back into it from the restored folder, the restored
// folder returned to the payload (or removed, a copy), the live folder
// renamed back.
void rollback_tree(const RestoreArtifact& artifact, std::string& notes,
                   std::set<fs::path>& folders) {
  const std::string target = artifact.target.string();
  const bool aside = entry_exists(artifact.rollback);
  // An entry at the target is the restored folder only if the previous one was moved aside or
  // there was none. With existed true and nothing aside, the folder at the target is still the
  // user's own and must not be withdrawn.
  const bool restored_in_place = entry_exists(artifact.target) && (aside || !artifact.existed);
  if (artifact.existed && !aside && !entry_exists(artifact.target))
    add_note(notes, "rollback artifact is missing for " + target);
  if (restored_in_place) {
    if (aside) {
      // Only a folder that was moved aside can have given entries to the restored one, so without
      // it there is nothing to move back and the restored folder is withdrawn whole.
      auto moved_in = unlisted_tree_entries(artifact.target, *artifact.tree, false);
      if (!moved_in) {
        add_note(notes, "read restored folder " + target + ": " + moved_in.error().message());
        // Leaving here, as after a failed move below, skips the withdrawal: the restored folder
        // may still hold the user's entries, which would go with it.
        return;
      }
      // Read-only folders are opened for the moves and closed again.
      OpenedFolders opened;
      for (const auto& entry : *moved_in) {
        const fs::path from = artifact.target / entry;
        const fs::path to = artifact.rollback / entry;
        // An entry that already stands in the folder set aside is not overwritten: the move fails
        // and is noted. Entries moved by an earlier, stopped rollback are no longer in the
        // restored folder, so a second run takes up the rest.
        if (auto moved = rename_no_replace_opening(from, to, opened); !moved) {
          add_note(notes, "move back " + from.string() + ": " + moved.error().message());
          (void)opened.close();
          return;
        }
        // Both ends of the move are remembered, so that the caller flushes the folder that lost
        // the entry and the one that gained it.
        folders.insert(from.parent_path());
        folders.insert(to.parent_path());
      }
      // A failure to close the opened folders is noted but does not stop the rollback, since by
      // now the entries are all back.
      if (auto closed = opened.close(); !closed)
        add_note(notes, "permissions of " + target + ": " + closed.error().message());
    }
    // The target must be free before the previous folder is renamed to it: a rename onto a folder
    // that is not empty fails.
    if (auto withdrawn = withdraw_tree(*artifact.source, artifact.target); !withdrawn) {
      add_note(notes, "withdraw restored folder " + target + ": " + withdrawn.error().message());
      return;
    }
    folders.insert(artifact.source->parent_path());
  }
  if (aside) {
    if (restore_step("rename", artifact.rollback) != 0 ||
        ::rename(artifact.rollback.c_str(), artifact.target.c_str()) != 0)
      add_note(notes, "restore rollback " + target + ": " + os_error_text(errno));
  }
  // The live folder's permissions as the journal recorded them (a stop may
  // have caught it opened for a move).
  struct stat st {};
  // A recorded mode of 0 leaves the permissions alone. The mask 07777 keeps the permission, set-id
  // and sticky bits and drops the file type, so a folder whose st_mode is 040755 compares as 0755.
  // lstat with the folder test keeps chmod from following a symbolic link at the target.
  if (artifact.existed && artifact.folder_mode != 0 && ::lstat(artifact.target.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode) && (st.st_mode & 07777) != artifact.folder_mode) {
    if (restore_step("chmod", artifact.target) != 0 ||
        ::chmod(artifact.target.c_str(), artifact.folder_mode) != 0)
      add_note(notes, "permissions of " + target + ": " + os_error_text(errno));
  }
  folders.insert(artifact.target.parent_path());
  // The staged copy is withdrawn even when the rename above failed: the previous folder does not
  // depend on it.
  if (auto withdrawn = withdraw_tree(*artifact.source, *artifact.migrating); !withdrawn)
    add_note(notes,
             "remove staging " + artifact.migrating->string() + ": " + withdrawn.error().message());
}

}  // namespace

// Puts the targets back last to first, the reverse of their listing. A failure is noted and the
// others are still tried, then all are returned as one Gateway error. It can be run again after a
// stop, since each artifact is judged by what is on disk now and one already put back is left as
// it is.
Result<void> rollback_pending_restore(const std::vector<RestoreArtifact>& artifacts) {
  std::string notes;
  std::set<fs::path> folders;
  for (auto it = artifacts.rbegin(); it != artifacts.rend(); ++it) {
    const RestoreArtifact& artifact = *it;
    if (artifact.tree) {
      rollback_tree(artifact, notes, folders);
      continue;
    }
    const std::string target = artifact.target.string();
    // Read before anything is moved, because it tells the cases apart: a staged copy still waiting
    // means that this file was never published.
    const bool migrating_left = artifact.migrating && path_exists(*artifact.migrating);
    if (!path_exists(artifact.rollback)) {
      if (artifact.existed) {
        // Never moved aside (its staged copy waits, or, for a side file, it
        // is there), or moved back already by a rollback that was stopped:
        // publication moves a previous file aside before anything takes its
        // place, so a file at the target without one aside is the previous
        // one.
        const bool in_place = migrating_left || is_regular_file_at(artifact.target) ||
                              (!artifact.migrating && path_exists(artifact.target));
        if (!in_place) add_note(notes, "rollback artifact is missing for " + target);
      } else {
        struct stat st {};
        // Nothing stood here before the restore, so a regular file at the target with no staged
        // copy left is the one the restore published, and it goes. With the staged copy still
        // waiting, a file at the target came from elsewhere and is kept.
        if (::stat(artifact.target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !migrating_left) {
          if (auto removed = remove_file_if_present(artifact.target); !removed)
            add_note(notes, "remove newly published " + target + ": " + removed.error().message());
          folders.insert(artifact.target.parent_path());
        }
      }
    } else {
      struct stat st {};
      if (::stat(artifact.target.c_str(), &st) == 0) {
        // Something other than a regular file now holds the target. It is not removed, and the
        // previous file stays at its rollback path, where a later run finds it.
        if (!S_ISREG(st.st_mode)) {
          add_note(notes, "replacement target became a directory: " + target);
          continue;
        }
        // If the published file cannot be removed, the previous one stays aside and the staged
        // copy is left too, so the next run sees the same state.
        if (auto removed = remove_file_if_present(artifact.target); !removed) {
          add_note(notes, "remove replacement " + target + ": " + removed.error().message());
          continue;
        }
      }
      if (restore_step("rename", artifact.rollback) != 0 ||
          ::rename(artifact.rollback.c_str(), artifact.target.c_str()) != 0)
        add_note(notes, "restore rollback " + target + ": " + os_error_text(errno));
      folders.insert(artifact.target.parent_path());
    }
    if (migrating_left)
      if (auto removed = remove_file_if_present(*artifact.migrating); !removed)
        add_note(notes, "remove staging " + artifact.migrating->string() + ": " +
                            removed.error().message());
  }
  // The previous files are back on disk before anything else is decided.
  for (const auto& folder : folders) (void)sync_folder(folder.empty() ? fs::path(".") : folder);
  if (!notes.empty()) return std::unexpected(recovery_gw(notes));
  return {};
}

// Unlike rollback_and_clear_journal, this takes a journal that is already gone as a failure, since
// the unlink is made without looking first.
Result<void> clear_recovered_journal(const fs::path& staging) {
  if (restore_step("unlink", staging / kJournalName) != 0 ||
      ::unlink((staging / kJournalName).c_str()) != 0)
    return std::unexpected(
        recovery_gw("Failed to clear recovered restore journal: " + os_error_text(errno)));
  return {};
}

// Always returns an error for the caller to pass on: the failure it was given when the rollback
// and the clearing went well, otherwise a Gateway error that tells both. When the rollback fails
// the journal stays, so that recover_failed_apply can try again.
CoreError rollback_and_clear_journal(const fs::path& staging,
                                     const std::vector<RestoreArtifact>& artifacts,
                                     const CoreError& failure) {
  if (auto rolled = rollback_pending_restore(artifacts); !rolled)
    return recovery_gw("Pending restore failed: " + failure.display() +
                       "; rollback also failed: " + rolled.error().display());
  const fs::path journal = staging / kJournalName;
  // A failure may come before any journal was written, so its absence is no error.
  if (path_exists(journal) &&
      (restore_step("unlink", journal) != 0 || ::unlink(journal.c_str()) != 0))
    return recovery_gw("Pending restore failed: " + failure.display() +
                       "; rollback succeeded but journal cleanup failed: " + os_error_text(errno));
  return failure;
}

// True means that the restore had committed and its clean-up was run, even if that clean-up left
// work for a later try, which it only logs. False means that there was no journal, or that the
// targets were rolled back and the staging folder is still there.
Result<bool> recover_failed_apply(const fs::path& home, const fs::path& staging) {
  const fs::path journal_path = staging / kJournalName;
  if (!path_exists(journal_path)) return false;
  auto manifest = read_pending_restore_manifest(staging);
  if (!manifest) return std::unexpected(manifest.error());
  auto journal = read_apply_journal(journal_path);
  if (!journal) return std::unexpected(journal.error());
  auto targets = plan_for_apply_journal(home, staging, *manifest, *journal);
  if (!targets) return std::unexpected(targets.error());
  // Checked before the flags are used to list the artifacts; the rollback decides by them what to
  // delete.
  if (auto consistent = check_apply_journal(*journal, manifest->restore_id, targets->size());
      !consistent)
    return std::unexpected(consistent.error());
  const auto artifacts = list_restore_artifacts(*targets, manifest->restore_id,
                                                journal->target_existed, journal->folder_modes);
  // The marker is the point of no return: with it the new files stay and the old ones are cleared
  // away, without it the old ones come back. The journal alone does not tell which.
  if (path_exists(staging / kMarkerName)) {
    cleanup_restore_artifacts(staging, artifacts, manifest->restore_id);
    return true;
  }
  // A failed rollback returns with the journal in place, so the next call starts the same recovery
  // again.
  if (auto rolled = rollback_pending_restore(artifacts); !rolled)
    return std::unexpected(rolled.error());
  if (restore_step("unlink", journal_path) != 0 || ::unlink(journal_path.c_str()) != 0)
    return std::unexpected(step_failure("remove", journal_path, errno));
  // Removed after the journal. A stop between the two leaves this file behind, as the next call
  // finds no journal and returns at once.
  if (auto removed = remove_file_if_present(staging / kMarkerTemporaryName); !removed)
    return std::unexpected(removed.error());
  return false;
}

// Sets a failed staging folder aside under a new name in the home and leaves a report beside it.
// The error, a plain string, is returned only when the payload is gone or cannot be moved; a
// report that cannot be written is logged and the outcome still returned.
std::expected<PendingRestoreOutcome, std::string> quarantine_pending_restore(
    const fs::path& home, const fs::path& staging, const CoreError& failure,
    const std::optional<std::string>& restore_id, bool keep_payload) {
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0)
    return std::unexpected(
        recovery_gw("Pending restore failed but its payload disappeared: " + failure.display())
            .display());
  // One id names both the folder and the report, so the two can be matched by name.
  const std::string id = new_uuid();
  const fs::path quarantine =
      home / ((keep_payload ? ".pending-restore.kept-" : ".pending-restore.failed-") + id);
  const fs::path report = home / (".pending-restore-error-" + id + ".json");
  // The outcome is on record before the staging folder leaves, so that a
  // start stopped from here on is known to have failed it.
  // A payload kept for the user is named where the failure says so.
  const std::string error =
      keep_payload ? failure.display() + " " + quarantine.string() : failure.display();
  RestoreOutcomeRecord failed;
  failed.restore_id = restore_id;
  failed.finished_at = base::time::format_rfc3339_utc(base::time::now_unix_nanos());
  failed.error = error;
  failed.report_path = report.string();
  // Run twice when the report fails: first with the report's path, then without it. A record that
  // cannot be written is only logged, as the payload must still be moved aside.
  const auto record_failure = [&] {
    if (auto written = write_restore_outcome(home, failed); !written)
      base::log::error(kRecoveryTarget, "{}",
                       base::log::log_line("Could not keep the restore's outcome",
                                           {{"error", written.error().display()}}));
  };
  record_failure();
  // If this rename fails, the staging folder is still in place although the failed outcome is
  // already on record.
  if (restore_step("rename", staging) != 0 || ::rename(staging.c_str(), quarantine.c_str()) != 0)
    return std::unexpected(
        recovery_gw("Pending restore failed safely (" + error +
                    "), but its payload could not be quarantined: " + os_error_text(errno))
            .display());
  (void)sync_folder(home);

  PendingRestoreOutcome outcome;
  outcome.kind = PendingRestoreOutcome::Kind::FailedSafely;
  outcome.error = error;
  outcome.quarantine_path = quarantine;
  const std::string text = restore_failure_report_json(
      base::time::format_rfc3339_utc(base::time::now_unix_nanos()), error, quarantine.string());
  // A file of that name that was there is not this call's to remove.
  const bool taken = entry_exists(report);
  auto written = write_new_file_synced(report, text);
  if (written) {
    (void)sync_folder(home);
    outcome.report_path = report;
    // Returns before the removal below, which would delete the very folder the error text sends
    // the user to.
    if (keep_payload) return outcome;
    // The failure is on record; the payload it set aside (as large as the
    // backup) goes. What a stop leaves of it, the next start removes.
    if (auto removed = remove_tree_if_present(quarantine); !removed)
      base::log::warn(kRecoveryTarget, "{}",
                      base::log::log_line("Failed to remove the payload of a failed restore",
                                          {{"error", removed.error().display()},
                                           {"quarantine_path", quarantine.string()}}));
  } else {
    // A file this call created but could not finish is not a report.
    if (!taken) (void)remove_file_if_present(report);
    // The payload is not removed on this path, and the log tells where it lies.
    base::log::error(kRecoveryTarget, "{}",
                     base::log::log_line("Failed to persist pending restore failure report",
                                         {{"error", written.error().display()},
                                          {"quarantine_path", quarantine.string()}}));
    // The outcome written earlier names a report that could not be written, so it is written again
    // without the path.
    failed.report_path.reset();
    record_failure();
  }
  return outcome;
}

// Clears up after a committed restore. Two kinds of trouble are kept apart: notes holds what a
// later run can retry, and any of it ends the call before the staging folder leaves; kept_note
// holds what is deliberately left in place, which is told in the outcome but holds nothing up.
// Nothing is returned, so a caller learns of a retry only from the log.
void cleanup_restore_artifacts(const fs::path& staging,
                               const std::vector<RestoreArtifact>& artifacts,
                               std::string_view restore_id,
                               const std::optional<std::string>& known_backup_id) {
  std::string notes;
  const fs::path home = staging.parent_path();
  // The replaced folders' moves into the kept home, flushed together before
  // the kept home stops waiting for them.
  RestoreFlushes moves;
  // What stays where it is rather than be removed unjudged, and what was
  // found wrong on the way: the log and the outcome tell it.
  std::string kept_note;
  const auto keep = [&](const std::string& note) {
    base::log::warn(kCleanupTarget, "{}",
                    base::log::log_line("The restore's clean-up kept what it could not judge",
                                        {{"restore_id", std::string(restore_id)}, {"kept", note}}));
    add_note(kept_note, note);
  };
  std::optional<KeptHomeForCleanUp> kept_home;
  bool told_awaited = false;
  for (const auto& artifact : artifacts) {
    if (artifact.tree) {
      if (entry_exists(artifact.rollback)) {
        // Looked up once, at the first replaced folder still set aside. A restore with none, or a
        // second run after all were moved, does not ask.
        if (!kept_home) kept_home = kept_home_for_clean_up(home, restore_id);
        using State = KeptHomeForCleanUp::State;
        if (kept_home->state == State::Unknown) {
          keep(artifact.rollback.string() + " (the folder the restore replaced at " +
               artifact.target.string() + ") stays where it is: the kept home " +
               kept_home->folder.string() + " cannot be looked at: " + kept_home->problem);
          continue;
        }
        if (kept_home->state == State::None) {
          // Nothing holds a copy of it (no kept home was made, or it is
          // gone): removed, the user's earlier folder would be lost.
          keep(artifact.rollback.string() + " (the folder the restore replaced at " +
               artifact.target.string() + ") stays where it is: no kept home was made for it (" +
               kept_home->folder.string() + " is not there)");
          continue;
        }
        // A state other than Unknown, None and Kept passes this block by, and the replaced folder
        // is removed below.
        if (kept_home->state == State::Kept) {
          // The replaced folder is the kept home's, whatever its list says.
          if (!told_awaited) {
            // Said once per call, at the first folder it concerns; the folders are moved in either
            // case.
            if (!kept_home->awaited) {
              told_awaited = true;
              keep(kept_home->awaited.error().message() +
                   "; every folder the restore replaced goes into the kept home " +
                   kept_home->folder.string());
            } else if (!kept_home->awaited->contains(artifact.target.string())) {
              told_awaited = true;
              keep("the kept home " + kept_home->folder.string() + " did not await " +
                   artifact.target.string() + "; the folder it replaced goes there too");
            }
          }
          // Only the last part of the target's path is used: a target ending in "docs/Reports"
          // goes to "documents/Reports" in the kept home.
          const fs::path into = kept_home->folder / "documents" / artifact.target.filename();
          std::error_code ec;
          if (restore_step("mkdir", into.parent_path()) != 0)
            ec = std::error_code(errno, std::generic_category());
          else
            fs::create_directories(into.parent_path(), ec);
          auto moved = ec ? Result<void>(std::unexpected(
                                step_failure("make the folder", into.parent_path(), ec)))
                          : Result<void>();
          // The kept home itself is flushed as well, since the "documents" folder may just have
          // been made in it.
          moves.folder(into.parent_path().parent_path());
          std::vector<fs::path> left;
          // Success does not mean that everything moved: the entries that stayed behind are listed
          // in left, which must be looked at before the replaced folder may be removed.
          if (moved) moved = move_tree_into(artifact.rollback, into, &moves, &left);
          if (!moved) {
            // Kept for the next start, which moves the rest.
            add_note(notes, artifact.rollback.string() + ": " + moved.error().message());
            continue;
          }
          if (!left.empty()) {
            std::string paths;
            for (const fs::path& entry : left) add_note(paths, entry.string());
            keep(
                "what could not be copied into the kept home, or came or changed after its copy, "
                "stays "
                "where it is: " +
                paths);
            // Only the staged copy goes. The continue that follows keeps the replaced folder, with
            // the entries still in it, from the removal at the end of this branch.
            if (auto removed = remove_tree_if_present(*artifact.migrating); !removed)
              add_note(notes, artifact.migrating->string() + ": " + removed.error().message());
            continue;
          }
        }
      }
      // Reached when the replaced folder was moved whole, was not there, or is not to be kept;
      // what remains at either path can go.
      for (const fs::path& left : {artifact.rollback, *artifact.migrating})
        if (auto removed = remove_tree_if_present(left); !removed)
          add_note(notes, left.string() + ": " + removed.error().message());
      continue;
    }
    if (path_exists(artifact.rollback))
      if (auto removed = remove_file_if_present(artifact.rollback); !removed)
        add_note(notes, artifact.rollback.string() + ": " + removed.error().message());
    if (artifact.migrating && path_exists(*artifact.migrating))
      if (auto removed = remove_file_if_present(*artifact.migrating); !removed)
        add_note(notes, artifact.migrating->string() + ": " + removed.error().message());
  }
  // The flush comes before the kept home is told that its folders arrived. A failed flush adds a
  // note, which holds that word back: otherwise a power loss could leave the kept home marked
  // complete without its files.
  if (auto flushed = moves.run(); !flushed)
    add_note(notes, "flush the kept home: " + flushed.error().message());
  if (notes.empty()) kept_home_trees_arrived(home, restore_id);
  // The staging folder stays with its journal and marker, and that is what brings
  // recover_failed_apply back here for the rest.
  if (!notes.empty()) {
    base::log::warn(
        kCleanupTarget, "{}",
        base::log::log_line("pending restore committed but artifact cleanup will be retried",
                            {{"errors", notes}}));
    return;
  }
  // The staging folder leaves in one rename before its contents are deleted:
  // deleted in place, a stop part-way would leave a staging folder that reads
  // as a broken restore (its journal gone while its marker stays, or its
  // manifest gone), to be quarantined or to stop the next start.
  // The outcome is on record before the staging folder, which tells it
  // too, leaves: a start stopped from here on is known to have applied it.
  RestoreOutcomeRecord applied;
  applied.applied = true;
  applied.restore_id = std::string(restore_id);
  applied.finished_at = base::time::format_rfc3339_utc(base::time::now_unix_nanos());
  // An id the caller already has is taken as it is; otherwise it is read from the kept home, and a
  // failure to read it is told as kept rather than stopping the clean-up.
  if (known_backup_id) {
    applied.before_restore_backup_id = known_backup_id;
  } else if (auto id = read_kept_replaced_home_backup_id(home, restore_id)) {
    applied.before_restore_backup_id = *id;
  } else {
    // Named once its backup is written (which reads it again).
    keep("the backup of the replaced home cannot be named yet: " + id.error().message() +
         "; the kept home " + kept_home_folder_path(home, restore_id).string() +
         " stays until its backup is written");
  }
  if (!kept_note.empty()) applied.kept = kept_note;
  // Without the outcome on disk the staging folder is the only word that the restore was applied,
  // so it is not moved.
  if (auto written = write_restore_outcome(home, applied); !written) {
    base::log::warn(
        kCleanupTarget, "{}",
        base::log::log_line("pending restore committed but cleanup will be retried",
                            {{"path", staging.string()}, {"error", written.error().display()}}));
    return;
  }
  const fs::path removing = removed_staging_path(staging);
  // A folder left under this name by an earlier stop is cleared first, since the rename below
  // would fail on one that is not empty.
  discard_removed_staging(removing);
  if (restore_step("rename", staging) != 0 || ::rename(staging.c_str(), removing.c_str()) != 0) {
    // Saved before the log line is built, as the calls made for it may change errno.
    const std::string error = os_error_text(errno);
    base::log::warn(kCleanupTarget, "{}",
                    base::log::log_line("pending restore committed but cleanup will be retried",
                                        {{"path", staging.string()}, {"error", error}}));
    return;
  }
  (void)sync_folder(staging.parent_path());
  discard_removed_staging(removing);
}

// A sibling of the staging folder, so that the move is a rename within one parent: "staging"
// becomes "staging.removing".
fs::path removed_staging_path(const fs::path& staging) {
  return staging.parent_path() / (staging.filename().string() + ".removing");
}

// Does nothing when the folder is not there, so it can be called at any time. A removal that fails
// is only logged; what is left is tried again by the next call.
void discard_removed_staging(const fs::path& removing) {
  struct stat st {};
  if (::lstat(removing.c_str(), &st) != 0) return;
  if (auto removed = remove_tree_if_present(removing); !removed) {
    base::log::warn(
        kCleanupTarget, "{}",
        base::log::log_line("pending restore committed but cleanup will be retried",
                            {{"path", removing.string()}, {"error", removed.error().display()}}));
    return;
  }
  (void)sync_folder(removing.parent_path());
}

}  // namespace tarsk::core::pending_restore
