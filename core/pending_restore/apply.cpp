#include "core/pending_restore/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/read_file.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/file_store.hpp"
#include "core/pending_restore/recovery.hpp"
#include "core/pending_restore/replaced_home.hpp"
#include "core/pending_restore/restore_database.hpp"
#include "core/pending_restore/restore_files.hpp"
#include "core/pending_restore/restore_limits.hpp"
#include "core/pending_restore/staging.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kApplyTarget = "tarsk_core::pending_restore::apply";
constexpr const char* kSideSuffixes[] = {"-wal", "-shm", "-journal"};

CoreError apply_gw(std::string message) { return CoreError::gateway(std::move(message)); }
CoreError apply_val(std::string message) { return CoreError::validation(std::move(message)); }

// `folder` and its missing parents made; the failure in `ec`.
void make_folders(const fs::path& folder, std::error_code& ec) {
  if (restore_step("mkdir", folder) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return;
  }
  fs::create_directories(folder, ec);
}

// A path's components as the path library splits them: the root first when
// there is one, empty components and "." after the start dropped.
std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> parts;
  if (path.has_root_directory()) parts.emplace_back("/");
  bool first = true;
  for (const auto& part : path.relative_path()) {
    const std::string& text = part.native();
    if (text.empty() || (text == "." && !first)) {
      first = false;
      continue;
    }
    first = false;
    parts.push_back(text);
  }
  return parts;
}

bool is_plain_name(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part != "/";
}

// Whether each of a manifest path's '/'-separated segments is a plain name.
bool is_plain_path(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return false;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (!is_plain_name(segment) || segment.find('\0') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

// A manifest path's '/'-separated segments when each is a plain name.
std::optional<std::vector<std::string>> plain_segments(std::string_view path) {
  if (!is_plain_path(path)) return std::nullopt;
  std::vector<std::string> segments;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

// The path with its links resolved, or the path itself when it cannot be.
fs::path canonical_or_same(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  fs::path canonical = resolved;
  ::free(resolved);
  return canonical;
}

// The payload's fingerprint as staging wrote it, when it can be read.
std::optional<std::string> staged_fingerprint(const fs::path& staging) {
  const fs::path file = staging / kPayloadFingerprintName;
  if (!is_plain_file_at(file)) return std::nullopt;
  auto text = read_restore_record(file, kPayloadFingerprintBytes);
  if (!text || text->size() != kPayloadFingerprintBytes) return std::nullopt;
  return std::move(*text);
}

// Whether the payload is, file by file, what staging listed, flushed and
// fingerprinted: the manifest's paths and sizes, and nothing about any file
// changed since.
// `early`: the fingerprint taken as the apply began, taken again when it
// differs (an earlier attempt's folders may have come back since).
bool payload_unchanged_since_staging(const fs::path& staging, const std::vector<PayloadFile>& files,
                                     const Result<PayloadFingerprint>& early) {
  const auto stored = staged_fingerprint(staging);
  if (!stored) return false;
  const auto matches = [&](const Result<PayloadFingerprint>& now) {
    if (!now || now->digest != *stored || now->files.size() != files.size()) return false;
    for (std::size_t i = 0; i < files.size(); ++i)
      if (now->files[i].path != files[i].path || now->files[i].size != files[i].size) return false;
    return true;
  };
  return matches(early) || matches(payload_fingerprint(staging / "payload"));
}

// Whether the payload is as staging left it (else it is read again).
Result<bool> verify_restore_payload(const fs::path& staging, const std::vector<PayloadFile>& files,
                                    const Result<PayloadFingerprint>& early) {
  // Staging read every file against its digest and flushed it; a payload
  // untouched since needs neither again. Anything else, such as an apply
  // run again after a stop (the files have been linked since), reads it
  // all.
  if (payload_unchanged_since_staging(staging, files, early)) return true;
  // Flushed as it is read: the files are then linked into place.
  auto listed = list_restore_payload(staging / "payload", PayloadListing::Flushed);
  if (!listed) return std::unexpected(listed.error());
  if (*listed != files)
    return std::unexpected(apply_val("Pending restore payload no longer matches its manifest"));
  return false;
}

CoreError remove_migrating_artifacts(const std::vector<RestoreArtifact>& artifacts,
                                     CoreError failure) {
  std::string notes;
  for (const auto& artifact : artifacts) {
    if (!artifact.migrating) continue;
    if (auto removed = artifact.tree ? withdraw_tree(*artifact.source, *artifact.migrating)
                                     : remove_file_if_present(*artifact.migrating);
        !removed) {
      if (!notes.empty()) notes += "; ";
      notes += artifact.migrating->string() + ": " + removed.error().message();
    }
  }
  if (notes.empty()) return failure;
  return apply_gw("Pending restore preparation failed: " + failure.display() +
                  "; staging cleanup failed: " + notes);
}

// A folder's staging: the live folder checked to make way for the
// restored one, and the payload's folder moved beside it (copied where it
// is on another volume).
Result<RestoreArtifact> stage_restore_tree(std::string_view restore_id, const RestoreTarget& target,
                                           std::size_t index) {
  TRY(check_restore_target_path(target));
  struct stat st {};
  const bool present = ::lstat(target.target.c_str(), &st) == 0;
  if (present && !S_ISDIR(st.st_mode))
    return std::unexpected(
        apply_val("Restore target is not a directory: " + target.target.string()));
  std::error_code ec;
  make_folders(target.target.parent_path(), ec);
  if (ec)
    return std::unexpected(apply_gw("Failed to create restore target directory " +
                                    target.target.parent_path().string() + ": " +
                                    CoreError(ec).message()));
  RestoreArtifact artifact{
      target.target,
      target.source,
      target.root,
      restore_artifact_path(target.target, restore_id, index, ArtifactKind::Rollback),
      restore_artifact_path(target.target, restore_id, index, ArtifactKind::Migrating),
      present,
      target.tree,
      present ? static_cast<std::uint32_t>(st.st_mode & 07777) : 0};
  if (entry_exists(artifact.rollback))
    return std::unexpected(
        apply_val("Unexpected restore rollback artifact: " + artifact.rollback.string()));
  if (present) TRY(unlisted_tree_entries(target.target, *target.tree, true));
  TRY(withdraw_tree(*artifact.source, *artifact.migrating));
  TRY(place_tree(*artifact.source, *artifact.migrating));
  return artifact;
}

// The folders whose flushes make the staged names last are added to
// `flushes`, which the journal's write runs.
Result<std::vector<RestoreArtifact>> stage_restore_targets(
    std::string_view restore_id, const std::vector<RestoreTarget>& targets,
    RestoreFlushes& flushes) {
  std::vector<RestoreArtifact> artifacts;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const RestoreTarget& target = targets[i];
    auto prepared = [&]() -> Result<void> {
      if (target.tree) {
        artifacts.push_back(TRY(stage_restore_tree(restore_id, target, i)));
        return {};
      }
      if (auto safe = check_restore_target_path(target); !safe) return safe;
      fs::path parent = target.target.parent_path();
      if (parent.empty()) parent = ".";
      std::error_code ec;
      make_folders(parent, ec);
      if (ec)
        return std::unexpected(apply_gw("Failed to create restore target directory " +
                                        parent.string() + ": " + CoreError(ec).message()));
      if (path_exists(target.target) && !is_regular_file_at(target.target))
        return std::unexpected(
            apply_val("Restore target is not a file: " + target.target.string()));
      RestoreArtifact artifact{
          target.target,
          target.source,
          target.root,
          restore_artifact_path(target.target, restore_id, i, ArtifactKind::Rollback),
          std::nullopt,
          false,
          nullptr};
      if (entry_exists(artifact.rollback))
        return std::unexpected(
            apply_val("Unexpected restore rollback artifact: " + artifact.rollback.string()));
      if (target.source) {
        artifact.migrating =
            restore_artifact_path(target.target, restore_id, i, ArtifactKind::Migrating);
        if (auto removed = remove_file_if_present(*artifact.migrating); !removed) return removed;
        // The payload and the targets are on one volume as a rule: the
        // file is linked rather than copied (its data was flushed when it
        // was verified; the payload is never written into, see
        // `detach_restored_database`).
        if (auto placed = link_or_copy(*target.source, *artifact.migrating); !placed) return placed;
      }
      artifact.existed = is_regular_file_at(target.target);
      artifacts.push_back(std::move(artifact));
      return {};
    }();
    if (!prepared) return std::unexpected(remove_migrating_artifacts(artifacts, prepared.error()));
  }
  // The staged names reach the disk before the journal can: an apply
  // stopped after it finds each target or its staged file.
  for (const auto& artifact : artifacts) {
    if (artifact.migrating) flushes.folder(artifact.migrating->parent_path());
    if (artifact.tree) flushes.folder(artifact.source->parent_path());
  }
  return artifacts;
}

// The journal's text reaches the disk with what `flushes` holds (what must
// last before the journal can), side by side, and only then its name.
Result<void> write_apply_journal(const fs::path& staging, const ApplyJournal& journal,
                                 RestoreFlushes& flushes) {
  const fs::path path = staging / kJournalName;
  const fs::path temporary = staging / kJournalTemporaryName;
  if (entry_exists(path))
    return std::unexpected(apply_val("Pending restore apply journal already exists"));
  if (auto removed = remove_file_if_present(temporary); !removed) return removed;
  const std::string text = apply_journal_json(journal);
  if (text.size() > kMaxApplyJournalBytes)
    return std::unexpected(apply_val("Pending restore apply journal would be larger than " +
                                     std::to_string(kMaxApplyJournalBytes) + " bytes"));
  if (auto written = write_new_file(temporary, text); !written) return written;
  flushes.file(temporary);
  if (auto flushed = flushes.run(); !flushed) return flushed;
  if (restore_step("rename", temporary) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0)
    return std::unexpected(step_failure("rename " + temporary.string() + " to", path, errno));
  return sync_folder(staging);
}

// The live file or folder moved to its rollback name, still what was
// planned; or, where none was, none there now. The restored one then in
// its place.
Result<void> swap_restore_target(const RestoreArtifact& artifact) {
  if (artifact.existed) {
    struct stat st {};
    const bool as_planned = artifact.tree
                                ? ::lstat(artifact.target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                                : is_regular_file_at(artifact.target);
    if (!as_planned)
      return std::unexpected(
          apply_val("Restore target changed before publication: " + artifact.target.string()));
    if (restore_step("rename", artifact.target) != 0 ||
        ::rename(artifact.target.c_str(), artifact.rollback.c_str()) != 0)
      return std::unexpected(apply_gw("Failed to preserve restore target " +
                                      artifact.target.string() + ": " + os_error_text(errno)));
  } else if (entry_exists(artifact.target)) {
    return std::unexpected(
        apply_val("Restore target appeared during publication: " + artifact.target.string()));
  }
  if (artifact.migrating && (restore_step("rename", *artifact.migrating) != 0 ||
                             ::rename(artifact.migrating->c_str(), artifact.target.c_str()) != 0))
    return std::unexpected(apply_gw("Failed to publish restore target " + artifact.target.string() +
                                    ": " + os_error_text(errno)));
  return {};
}

// A folder's publication: the live folder aside, the restored one in its
// place, and what the live one held that the restore does not name moved
// into it.
Result<void> publish_restore_tree(const RestoreArtifact& artifact, std::set<fs::path>& folders) {
  TRY(swap_restore_target(artifact));
  folders.insert(artifact.target.parent_path());
  if (!artifact.existed) return {};
  const auto kept = TRY(unlisted_tree_entries(artifact.rollback, *artifact.tree, false));
  // The folders the moves pass through keep their times: the restored ones
  // those the bundle gave them, the replaced ones (the kept home's) their
  // own.
  std::map<fs::path, struct stat> times;
  const auto note_times = [&times](const fs::path& folder) {
    struct stat st {};
    if (!times.contains(folder) && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      times.emplace(folder, st);
  };
  if (!kept.empty()) {
    note_times(artifact.rollback);
    note_times(artifact.target);
  }
  for (const auto& entry : kept) {
    note_times((artifact.rollback / entry).parent_path());
    note_times((artifact.target / entry).parent_path());
  }
  // A read-only folder of the user's is opened for the moves and closed
  // again before its permissions pass to the restored one.
  OpenedFolders opened;
  for (const auto& entry : kept) {
    const fs::path from = artifact.rollback / entry;
    const fs::path to = artifact.target / entry;
    if (auto moved = rename_no_replace_opening(from, to, opened); !moved) {
      (void)opened.close();
      return std::unexpected(apply_gw("Failed to keep " + to.string() +
                                      " in the restored folder: " + moved.error().message()));
    }
    folders.insert(from.parent_path());
    folders.insert(to.parent_path());
  }
  TRY(opened.close());
  // The folders keep the permissions the live ones had (the folder itself
  // those the journal recorded).
  std::vector<std::string> kept_folders{""};
  kept_folders.insert(kept_folders.end(), artifact.tree->folders.begin(),
                      artifact.tree->folders.end());
  for (const auto& folder : kept_folders) {
    struct stat st {};
    const fs::path was = folder.empty() ? artifact.rollback : artifact.rollback / folder;
    const fs::path now = folder.empty() ? artifact.target : artifact.target / folder;
    if (::lstat(was.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (folder.empty() && artifact.folder_mode != 0) st.st_mode = artifact.folder_mode;
    if (restore_step("chmod", now) != 0 || ::chmod(now.c_str(), st.st_mode & 07777) != 0)
      return std::unexpected(apply_gw("Failed to keep the permissions of " + now.string() + ": " +
                                      os_error_text(errno)));
  }
  for (const auto& [folder, st] : times) {
    const struct timespec both[2] = {st.st_atim, st.st_mtim};
    if (restore_step("chmod", folder) != 0 ||
        ::utimensat(AT_FDCWD, folder.c_str(), both, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(
          apply_gw("Failed to keep the times of " + folder.string() + ": " + os_error_text(errno)));
  }
  return {};
}

// The folders whose flushes make the renames last are added to `flushes`,
// which the committed marker's write runs.
Result<void> publish_restore_targets(const std::vector<RestoreArtifact>& artifacts,
                                     RestoreFlushes& flushes) {
  std::set<fs::path> folders;
  for (const auto& artifact : artifacts) {
    if (auto safe = check_restore_target_path(
            {artifact.target, artifact.source, artifact.root, artifact.tree});
        !safe)
      return safe;
    if (artifact.tree) {
      TRY(publish_restore_tree(artifact, folders));
      continue;
    }
    TRY(swap_restore_target(artifact));
    fs::path parent = artifact.target.parent_path();
    folders.insert(parent.empty() ? fs::path(".") : parent);
  }
  // The renames reach the disk before the marker can.
  for (const auto& folder : folders) flushes.folder(folder);
  return {};
}

// Gives the restored database a file of its own, where it is still the
// payload's (linked into place), before anything writes into it: the
// payload stays what its manifest lists, so that an apply stopped from here
// on can run again.
Result<void> detach_restored_database(const fs::path& database, std::string_view restore_id) {
  struct stat st {};
  if (::stat(database.c_str(), &st) != 0)
    return std::unexpected(step_failure("look at", database, errno));
  if (st.st_nlink <= 1) return {};
  const fs::path own =
      database.parent_path() / ("." + database.filename().string() + ".tarsk-restore-" +
                                std::string(restore_id) + ".detached");
  if (auto removed = remove_file_if_present(own); !removed) return removed;
  if (auto copied = copy_file_synced(database, own); !copied) return copied;
  if (restore_step("rename", own) != 0 || ::rename(own.c_str(), database.c_str()) != 0) {
    const int error = errno;
    (void)remove_file_if_present(own);
    return std::unexpected(step_failure("rename " + own.string() + " to", database, error));
  }
  return {};
}

// `as_staged`: the database is the file staging wrote and checked last,
// untouched since (by the payload's fingerprint).
Result<void> finalize_restored_database(const fs::path& home,
                                        const PendingRestoreManifest& manifest, bool as_staged) {
  // Staging recorded the decision and checked the database last; these are
  // those very bytes.
  if (as_staged) return {};
  const fs::path database = home / "tarsk.db";
  // Staging has recorded the decision already; a restore staged before it
  // did is recorded here.
  auto says = [&]() -> Result<bool> {
    auto conn = open_restore_database(database, true);
    if (!conn) return std::unexpected(conn.error());
    return documents_root_row_says(*conn, manifest.documents_root_override);
  }();
  if (!says) return std::unexpected(says.error());
  if (!*says)
    if (auto detached = detach_restored_database(database, manifest.restore_id); !detached)
      return detached;
  auto conn = open_restore_database(database, true);
  if (!conn) return std::unexpected(conn.error());
  if (!*says && restore_step("write", database) != 0)
    return std::unexpected(step_failure("write", database, errno));
  if (!*says)
    if (auto recorded = record_documents_root_decision(*conn, manifest.documents_root_override);
        !recorded)
      return recorded;
  auto rows = restore_quick_check(*conn);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty())
    return std::unexpected(apply_val("Restored database quick_check returned no result"));
  if (rows->front() != "ok")
    return std::unexpected(apply_val("Restored database quick_check failed: " + rows->front()));
  if (rows->size() > 1)
    return std::unexpected(
        apply_val("Restored database quick_check returned unexpected extra rows"));
  return {};
}

// The restored database and its side files, added to `flushes`.
Result<void> flush_restored_database_files(const fs::path& home, RestoreFlushes& flushes) {
  const fs::path database = home / "tarsk.db";
  std::vector<fs::path> files{database};
  for (const char* suffix : kSideSuffixes) files.emplace_back(database.string() + suffix);
  for (const auto& file : files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(step_failure("look at", file, errno));
    }
    if (!S_ISREG(st.st_mode))
      return std::unexpected(apply_val("Restored SQLite artifact is not a file: " + file.string()));
    flushes.file(file);
  }
  return {};
}

// What the clean-up needs of the plan `targets` (the apply's, from the
// manifest's paths), as the committed marker keeps it; empty where that
// cannot be said in the marker's terms or would pass its bound (the
// clean-up then plans from the manifest).
std::string committed_plan_text(const fs::path& staging, const PendingRestoreManifest& manifest,
                                const std::vector<RestoreTarget>& targets) {
  CommittedPlan plan{manifest.restore_id, manifest.documents_root, {}, {}};
  const std::string payload = (staging / "payload").string() + "/";
  const fs::path root = manifest.documents_root;
  for (const RestoreTarget& target : targets) {
    if (target.tree) {
      const std::string folder = target.target.filename().string();
      if (target.target != root / folder) return {};
      plan.folders.push_back(folder);
    } else if (target.source) {
      const std::string& source = target.source->native();
      if (!source.starts_with(payload)) return {};
      plan.files.push_back(source.substr(payload.size()));
    }
  }
  std::string text = committed_plan_json(plan);
  if (text.size() > kMaxCommittedMarkerBytes) return {};
  return text;
}

// The marker's file, holding `plan`, reaches the disk with what `flushes`
// holds (every published file, the database), side by side, and only then
// its name.
Result<void> write_committed_marker(const fs::path& staging, std::string_view plan,
                                    RestoreFlushes& flushes) {
  const fs::path marker = staging / kMarkerName;
  const fs::path temporary = staging / kMarkerTemporaryName;
  if (entry_exists(marker))
    return std::unexpected(apply_val("Pending restore committed marker already exists"));
  if (auto removed = remove_file_if_present(temporary); !removed) return removed;
  if (auto written = write_new_file(temporary, plan); !written) return written;
  flushes.file(temporary);
  if (auto flushed = flushes.run(); !flushed) return flushed;
  if (restore_step("rename", temporary) != 0 || ::rename(temporary.c_str(), marker.c_str()) != 0)
    return std::unexpected(step_failure("rename " + temporary.string() + " to", marker, errno));
  return sync_folder(staging);
}

// The replaced home as kept, removed again unless the restore went
// through.
class KeptHomeGuard {
 public:
  explicit KeptHomeGuard(const std::optional<ReplacedHome>& kept) : kept_(kept) {}
  KeptHomeGuard(const KeptHomeGuard&) = delete;
  KeptHomeGuard& operator=(const KeptHomeGuard&) = delete;
  ~KeptHomeGuard() {
    if (kept_) discard_replaced_home(*kept_);
  }
  void keep() { kept_.reset(); }

 private:
  std::optional<ReplacedHome> kept_;
};

}  // namespace

// What the apply reads before it moves anything (see `PendingRestoreReads`).
struct ReadEarly {
  Result<PendingRestoreManifest> manifest;
  std::optional<Result<std::vector<RestoreTarget>>> targets;
};

struct PendingRestoreReads::State {
  fs::path home;
  bool journaled = false;
  std::future<Result<PayloadFingerprint>> fingerprint;
  std::future<ReadEarly> read;
  // Where no journal is, nothing live has moved.
  std::optional<std::future<LiveHomeRecords>> live;
};

namespace {

// `work` on a thread of its own, or where none can be had, when its result
// is asked for.
template <typename Work>
auto begin_read(Work work) {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, work);
  }
}

std::unique_ptr<PendingRestoreReads::State> start_pending_restore_reads(const fs::path& home) {
  auto state = std::make_unique<PendingRestoreReads::State>();
  const fs::path staging = home / ".pending-restore";
  state->home = home;
  state->journaled = path_exists(staging / kJournalName);
  state->fingerprint = begin_read([staging] { return payload_fingerprint(staging / "payload"); });
  state->read = begin_read([home, staging, journaled = state->journaled] {
    ReadEarly read{read_pending_restore_manifest(staging), std::nullopt};
    if (journaled || !read.manifest) return read;
    read.targets = plan_pending_restore_targets(home, staging, *read.manifest);
    return read;
  });
  if (!state->journaled) state->live = begin_read([home] { return read_live_home_records(home); });
  return state;
}

// The documents root a staged restore names, checked against the home that
// starts, as staging chose it: the root that home's live database names, or
// the platform default. A home copied or moved with a restore staged (its
// manifest naming the documents root of where it was) restores into this
// home's default root when the restore followed the default (it names no
// root of its own: its manifest is then rewritten, before anything moves,
// so that a start stopped after this one goes on there), and is refused
// when it names a root of another home's (Validation, kept for the user).
struct RootDecision {
  bool refused = false;
  std::string error;
};

Result<RootDecision> check_documents_root_of_this_home(const fs::path& staging,
                                                       PendingRestoreManifest& manifest,
                                                       const fs::path& default_root,
                                                       const std::optional<LiveHomeRecords>& live) {
  const fs::path staged = manifest.documents_root;
  const fs::path platform = canonical_documents_root(default_root);
  fs::path in_use = platform;
  if (live && live->documents_root_override &&
      fs::path(*live->documents_root_override).is_absolute())
    in_use = canonical_documents_root(*live->documents_root_override);
  if (staged == platform || staged == in_use) return RootDecision{};
  if (manifest.documents_root_override)
    return RootDecision{true, "This restore was staged for the documents folder " +
                                  staged.string() + ", which is not this home's (" +
                                  in_use.string() +
                                  "): it was not applied, and what it would restore is kept in"};
  base::log::warn(
      kApplyTarget, "{}",
      base::log::log_line("The staged restore named the documents folder of another home; it "
                          "restores into this home's",
                          {{"staged", staged.string()}, {"documents_root", platform.string()}}));
  manifest.documents_root = platform.string();
  const fs::path file = staging / "manifest.json";
  const fs::path temporary = staging / "manifest.json.migrating";
  TRY(remove_file_if_present(temporary));
  TRY(write_new_file_synced(temporary, pending_restore_manifest_json(manifest)));
  if (restore_step("rename", temporary) != 0 || ::rename(temporary.c_str(), file.c_str()) != 0)
    return std::unexpected(step_failure("rename " + temporary.string() + " to", file, errno));
  TRY(sync_folder(staging));
  return RootDecision{};
}

struct Attempted {
  std::chrono::nanoseconds mixed{0};
  std::optional<std::string> replaced_home_backup_id;
  bool clean_up_pending = false;
};

// One attempt; success means the restore is live, with how long live files
// were mixed in this start. `restore_id` is set once the manifest is read.
// `refused`: the restore was refused for another home's documents root
// (its staging is then kept for the user).
Result<Attempted> attempt_apply(const fs::path& home, const fs::path& staging,
                                const ApplyOptions& options, std::optional<std::string>& restore_id,
                                bool& refused) {
  struct stat st {};
  if (::stat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(apply_val("Pending restore path is not a directory"));
  const fs::path journal_path = staging / kJournalName;
  const bool journaled = path_exists(journal_path);
  // What the apply reads before it moves anything, begun ahead of it where
  // start-up could (for this home, with no journal come or gone since),
  // else now. Anything that moves in the payload after the fingerprint,
  // such as the rollback of an earlier attempt, only makes it differ, and
  // it is taken again.
  std::unique_ptr<PendingRestoreReads::State> reads =
      options.early_reads != nullptr ? options.early_reads->take() : nullptr;
  if (reads == nullptr || reads->home != home || reads->journaled != journaled)
    reads = start_pending_restore_reads(home);
  ReadEarly read = reads->read.get();
  auto& manifest = read.manifest;
  if (!manifest) return std::unexpected(manifest.error());
  restore_id = manifest->restore_id;
  std::optional<LiveHomeRecords> live;
  if (reads->live) live = reads->live->get();
  // Before anything moves (with a journal, an earlier start of this home
  // has checked it).
  if (!journaled && options.default_documents_root) {
    const std::string staged_root = manifest->documents_root;
    const RootDecision decided = TRY(check_documents_root_of_this_home(
        staging, *manifest, *options.default_documents_root, live));
    if (decided.refused) {
      refused = true;
      return std::unexpected(apply_val(decided.error));
    }
    if (manifest->documents_root != staged_root) read.targets.reset();
  }
  std::optional<ApplyJournal> found;
  if (journaled) found = TRY(read_apply_journal(journal_path));
  auto targets = found          ? plan_for_apply_journal(home, staging, *manifest, *found)
                 : read.targets ? std::move(*read.targets)
                                : plan_pending_restore_targets(home, staging, *manifest);
  if (!targets) return std::unexpected(targets.error());

  if (!found) {
    if (path_exists(staging / kMarkerName))
      return std::unexpected(apply_val("Pending restore has a committed marker without a journal"));
    if (auto removed = remove_file_if_present(staging / kJournalTemporaryName); !removed)
      return std::unexpected(removed.error());
    if (auto removed = remove_file_if_present(staging / kMarkerTemporaryName); !removed)
      return std::unexpected(removed.error());
    // An attempt stopped before its journal moved the payload's folders
    // beside their targets: they go back.
    for (std::size_t i = 0; i < targets->size(); ++i) {
      const RestoreTarget& target = (*targets)[i];
      if (target.tree)
        TRY(withdraw_tree(*target.source, restore_artifact_path(target.target, manifest->restore_id,
                                                                i, ArtifactKind::Migrating)));
    }
  } else {
    if (auto consistent = check_apply_journal(*found, manifest->restore_id, targets->size());
        !consistent)
      return std::unexpected(consistent.error());
    const auto artifacts = list_restore_artifacts(*targets, manifest->restore_id,
                                                  found->target_existed, found->folder_modes);
    if (path_exists(staging / kMarkerName)) {
      Attempted attempted;
      if (options.clean_up_later) {
        attempted.clean_up_pending = true;
      } else {
        cleanup_restore_artifacts(staging, artifacts, manifest->restore_id);
      }
      return attempted;
    }
    if (auto rolled = rollback_pending_restore(artifacts); !rolled)
      return std::unexpected(rolled.error());
    if (auto cleared = clear_recovered_journal(staging); !cleared)
      return std::unexpected(cleared.error());
    if (auto removed = remove_file_if_present(staging / kMarkerTemporaryName); !removed)
      return std::unexpected(removed.error());
    // Rolled back from an earlier build's journal: this build's plan.
    if (found->version != kApplyJournalVersion) {
      targets = plan_pending_restore_targets(home, staging, *manifest);
      if (!targets) return std::unexpected(targets.error());
    }
  }

  // What must last before the journal: the staged names, the journal's
  // text; flushed together.
  RestoreFlushes before_journal;
  // What must last before the marker: the kept home, the renames, the
  // database, the marker's file; flushed together.
  RestoreFlushes before_marker;
  // The kept home first, while the payload's fingerprint may still be
  // taken beside it: it moves nothing of the payload, and a payload that
  // then fails its check leaves it to be removed.
  auto replaced = keep_replaced_home(
      home, *manifest, *targets,
      options.default_documents_root.value_or(fs::path(manifest->documents_root)), &before_marker,
      live ? &*live : nullptr);
  if (!replaced) return std::unexpected(replaced.error());
  KeptHomeGuard replaced_file(*replaced);
  Result<PayloadFingerprint> early = reads->fingerprint.get();
  const bool as_staged = TRY(verify_restore_payload(staging, manifest->files, early));
  auto artifacts = stage_restore_targets(manifest->restore_id, *targets, before_journal);
  if (!artifacts) return std::unexpected(artifacts.error());
  ApplyJournal journal{kApplyJournalVersion, manifest->restore_id, {}, {}};
  for (const auto& artifact : *artifacts) {
    journal.target_existed.push_back(artifact.existed);
    journal.folder_modes.push_back(artifact.folder_mode);
  }
  if (auto written = write_apply_journal(staging, journal, before_journal); !written)
    return std::unexpected(remove_migrating_artifacts(*artifacts, written.error()));

  const auto first_move = std::chrono::steady_clock::now();
  Result<void> done = publish_restore_targets(*artifacts, before_marker);
  if (done) done = finalize_restored_database(home, *manifest, as_staged);
  if (done) done = flush_restored_database_files(home, before_marker);
  if (done)
    done = write_committed_marker(staging, committed_plan_text(staging, *manifest, *targets),
                                  before_marker);
  if (!done) return std::unexpected(rollback_and_clear_journal(staging, *artifacts, done.error()));
  replaced_file.keep();
  const auto mixed = std::chrono::steady_clock::now() - first_move;
  Attempted attempted;
  if (options.clean_up_later) {
    attempted.clean_up_pending = true;
  } else {
    cleanup_restore_artifacts(staging, *artifacts, manifest->restore_id);
  }
  attempted.mixed = std::chrono::duration_cast<std::chrono::nanoseconds>(mixed);
  if (*replaced) attempted.replaced_home_backup_id = (*replaced)->backup_id;
  // The program's start goes on while the lists are freed.
  if (options.early_reads != nullptr)
    options.early_reads->freed_aside().free(
        std::make_tuple(std::move(reads), std::move(early), std::move(read), std::move(found),
                        std::move(targets), std::move(live), std::move(artifacts)));
  return attempted;
}

}  // namespace

Result<PendingRestoreManifest> read_pending_restore_manifest(const fs::path& staging) {
  const fs::path file = staging / "manifest.json";
  const auto text = read_restore_record(file, kMaxManifestBytes);
  if (!text)
    return std::unexpected(apply_gw("Failed to read pending restore manifest: " +
                                    step_failure("read", file, text.error()).message()));
  auto manifest = parse_pending_restore_manifest(*text);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->version != 1)
    return std::unexpected(apply_val("Unsupported pending restore manifest version: " +
                                     std::to_string(manifest->version)));
  const std::string& id = manifest->restore_id;
  const bool id_ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
  if (!id_ok) return std::unexpected(apply_val("Pending restore id is invalid"));
  const fs::path root = manifest->documents_root;
  const auto root_parts = path_components(root);
  if (!root.is_absolute() ||
      std::any_of(root_parts.begin(), root_parts.end(),
                  [](const std::string& p) { return p == ".." || p == "."; }))
    return std::unexpected(
        apply_val("Pending restore documents root must be absolute and normalized"));
  if (manifest->documents_root_override &&
      *manifest->documents_root_override != manifest->documents_root)
    return std::unexpected(apply_val("Pending restore documents root decision is inconsistent"));
  std::unordered_set<std::string_view> seen;
  bool has_database = false;
  for (const auto& file : manifest->files) {
    if (!is_plain_path(file.path))
      return std::unexpected(apply_val("Unsafe pending restore payload path: " + file.path));
    if (!seen.insert(file.path).second)
      return std::unexpected(
          apply_val("Pending restore manifest contains duplicate path: " + file.path));
    has_database = has_database || file.path == "tarsk.db";
  }
  if (!has_database)
    return std::unexpected(apply_val("Pending restore manifest does not contain tarsk.db"));
  return std::move(*manifest);
}

namespace {

// The plan from what the manifest (or the committed marker) says of the
// payload: the documents folders put in place whole, each with what it
// holds (relative to it), and every other payload file by its path.
Result<std::vector<RestoreTarget>> plan_restore_targets(
    const fs::path& home, const fs::path& staging, const fs::path& documents_root,
    std::map<std::string, std::vector<std::string>> folders,
    const std::vector<std::string_view>& others) {
  const fs::path workspace = home / "workspace";
  const auto home_parts = path_components(canonical_or_same(home));
  const auto root_parts = path_components(documents_root);
  const bool root_holds_home = root_parts.size() <= home_parts.size() &&
                               std::equal(root_parts.begin(), root_parts.end(), home_parts.begin());
  std::vector<RestoreTarget> documents, workspace_files;
  std::optional<RestoreTarget> key;
  for (const std::string_view path : others) {
    const auto segments = plain_segments(path).value_or(std::vector<std::string>{});
    const fs::path source = staging / "payload" / path;
    if (path == "tarsk.db") continue;
    if (path == "master.key") {
      key = RestoreTarget{home / "master.key", source, std::nullopt, nullptr};
      continue;
    }
    if (segments.size() >= 2 && (segments[0] == "documents" || segments[0] == "workspace")) {
      const bool is_documents = segments[0] == "documents";
      // A documents root that holds the home folder gets back only its
      // stored-file folders: anything else would land on the program's own
      // files.
      if (is_documents && root_holds_home && segments[1] != "images" && segments[1] != "files" &&
          segments[1] != "backups")
        continue;
      fs::path target = is_documents ? documents_root : workspace;
      for (std::size_t i = 1; i < segments.size(); ++i) target /= segments[i];
      (is_documents ? documents : workspace_files)
          .push_back({target, source, is_documents ? documents_root : workspace, nullptr});
      continue;
    }
    return std::unexpected(
        apply_val("Unsupported pending restore payload path: " + std::string(path)));
  }
  for (auto& [folder, files] : folders) {
    if (root_holds_home && folder != "images" && folder != "files" && folder != "backups") continue;
    documents.push_back({documents_root / folder, staging / "payload" / "documents" / folder,
                         documents_root,
                         std::make_shared<const TreeListing>(tree_listing(std::move(files)))});
  }
  const auto by_components = [](const RestoreTarget& a, const RestoreTarget& b) {
    return path_components(a.target) < path_components(b.target);
  };
  std::sort(documents.begin(), documents.end(), by_components);
  std::sort(workspace_files.begin(), workspace_files.end(), by_components);
  std::vector<RestoreTarget> plan = std::move(documents);
  plan.insert(plan.end(), workspace_files.begin(), workspace_files.end());
  if (key) plan.push_back(*key);
  const fs::path database = home / "tarsk.db";
  for (const char* suffix : kSideSuffixes)
    plan.push_back({database.string() + suffix, std::nullopt, std::nullopt, nullptr});
  plan.push_back({database, staging / "payload" / "tarsk.db", std::nullopt, nullptr});

  std::set<std::vector<std::string>> seen;
  for (const auto& target : plan) {
    if (auto safe = check_restore_target_path(target); !safe) return std::unexpected(safe.error());
    if (!seen.insert(path_components(target.target)).second)
      return std::unexpected(
          apply_val("Pending restore contains conflicting target: " + target.target.string()));
  }
  // Nothing else lands inside a folder put in place whole.
  for (const auto& tree : plan) {
    if (!tree.tree) continue;
    const auto inside = path_components(tree.target);
    for (const auto& target : plan) {
      const auto parts = path_components(target.target);
      if (&target != &tree && parts.size() > inside.size() &&
          std::equal(inside.begin(), inside.end(), parts.begin()))
        return std::unexpected(
            apply_val("Pending restore contains conflicting target: " + target.target.string()));
    }
  }
  return plan;
}

}  // namespace

Result<std::vector<RestoreTarget>> plan_pending_restore_targets(
    const fs::path& home, const fs::path& staging, const PendingRestoreManifest& manifest,
    std::uint32_t journal_version) {
  // Each folder of the documents root the payload brings is put in place
  // whole (what it holds, relative to it).
  const bool trees = journal_version >= 2;
  std::map<std::string, std::vector<std::string>> folders;
  std::vector<std::string_view> others;
  for (const auto& file : manifest.files) {
    // A file of a documents folder, the common case by far, needs no more
    // than its folder's name (the manifest's paths are plain already).
    if (trees && file.path.starts_with("documents/")) {
      const std::string_view rest = std::string_view(file.path).substr(10);
      const std::size_t slash = rest.find('/');
      if (slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size()) {
        folders[std::string(rest.substr(0, slash))].emplace_back(rest.substr(slash + 1));
        continue;
      }
    }
    others.push_back(file.path);
  }
  return plan_restore_targets(home, staging, manifest.documents_root, std::move(folders), others);
}

namespace {

// The plan a committed marker keeps (`committed_plan_text`), checked as the
// manifest's: each folder one plain name, each file's path planned as the
// manifest's would be.
Result<std::vector<RestoreTarget>> plan_committed_restore(const fs::path& home,
                                                          const fs::path& staging,
                                                          const CommittedPlan& plan) {
  std::map<std::string, std::vector<std::string>> folders;
  for (const std::string& folder : plan.folders) {
    const auto segments = plain_segments(folder);
    if (!segments || segments->size() != 1 || !folders.try_emplace(folder).second)
      return std::unexpected(
          apply_val("Pending restore committed plan names a folder badly: " + folder));
  }
  const std::vector<std::string_view> others(plan.files.begin(), plan.files.end());
  return plan_restore_targets(home, staging, plan.documents_root, std::move(folders), others);
}

}  // namespace

Result<std::vector<RestoreTarget>> plan_for_apply_journal(const fs::path& home,
                                                          const fs::path& staging,
                                                          const PendingRestoreManifest& manifest,
                                                          const ApplyJournal& journal) {
  auto folders = plan_pending_restore_targets(home, staging, manifest);
  if (!folders || journal.version == kApplyJournalVersion) return folders;
  auto files = plan_pending_restore_targets(home, staging, manifest, 1);
  if (!files) return folders;
  const std::size_t flags = journal.target_existed.size();
  // The folder plan moves each folder's payload out of the payload, beside
  // its target first, then into place, the live folder aside; the file plan
  // only ever links or copies the payload's files.
  bool moved = false;
  for (std::size_t i = 0; i < folders->size() && !moved; ++i) {
    const RestoreTarget& target = (*folders)[i];
    moved = target.tree && (!entry_exists(*target.source) ||
                            entry_exists(restore_artifact_path(target.target, manifest.restore_id,
                                                               i, ArtifactKind::Migrating)) ||
                            entry_exists(restore_artifact_path(target.target, manifest.restore_id,
                                                               i, ArtifactKind::Rollback)));
  }
  if (folders->size() == flags && (moved || files->size() != flags)) return folders;
  return files;
}

Result<void> check_restore_target_path(const RestoreTarget& target) {
  if (!target.root) return {};
  const fs::path& root = *target.root;
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode))
      return std::unexpected(
          apply_val("Pending restore target root is a symlink: " + root.string()));
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(
          apply_val("Pending restore target root is not a directory: " + root.string()));
  } else if (errno != ENOENT) {
    return std::unexpected(apply_gw("Failed to inspect pending restore target root " +
                                    root.string() + ": " + os_error_text(errno)));
  }
  const auto root_parts = path_components(root);
  const auto target_parts = path_components(target.target);
  if (target_parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), target_parts.begin()))
    return std::unexpected(apply_val("Pending restore target " + target.target.string() +
                                     " escapes " + root.string() + ": prefix not found"));
  for (std::size_t i = root_parts.size(); i < target_parts.size(); ++i)
    if (!is_plain_name(target_parts[i]))
      return std::unexpected(
          apply_val("Pending restore target is unsafe: " + target.target.string()));
  fs::path prefix = root;
  for (std::size_t i = root_parts.size(); i < target_parts.size(); ++i) {
    prefix /= target_parts[i];
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(apply_gw("Failed to inspect pending restore target " +
                                      prefix.string() + ": " + os_error_text(errno)));
    }
    if (S_ISLNK(st.st_mode))
      return std::unexpected(
          apply_val("Pending restore target traverses a symlink: " + prefix.string()));
    if (i + 1 < target_parts.size() && !S_ISDIR(st.st_mode))
      return std::unexpected(
          apply_val("Pending restore target parent is not a directory: " + prefix.string()));
  }
  return {};
}

fs::path restore_artifact_path(const fs::path& target, std::string_view restore_id,
                               std::size_t index, ArtifactKind kind) {
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !base::unicode::validate_utf8(name))
    name = "restore-target";
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  return parent /
         ("." + name + ".tarsk-restore-" + std::string(restore_id) + "-" + std::to_string(index) +
          "." + (kind == ArtifactKind::Migrating ? "migrating" : "rollback"));
}

std::vector<RestoreArtifact> list_restore_artifacts(
    const std::vector<RestoreTarget>& targets, std::string_view restore_id,
    const std::vector<bool>& existed, const std::vector<std::uint32_t>& folder_modes) {
  std::vector<RestoreArtifact> artifacts;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& target = targets[i];
    RestoreArtifact artifact{
        target.target, target.source,
        target.root,   restore_artifact_path(target.target, restore_id, i, ArtifactKind::Rollback),
        std::nullopt,  i < existed.size() && existed[i],
        target.tree};
    if (target.source)
      artifact.migrating =
          restore_artifact_path(target.target, restore_id, i, ArtifactKind::Migrating);
    if (target.tree && i < folder_modes.size()) artifact.folder_mode = folder_modes[i] & 07777;
    artifacts.push_back(std::move(artifact));
  }
  return artifacts;
}

std::string apply_journal_json(const ApplyJournal& journal) {
  auto out = base::json::JsonTextWriter::indented(2);
  out.begin_object();
  out.key("version");
  out.number_unsigned(journal.version);
  out.key("restore_id");
  out.string(journal.restore_id);
  out.key("target_existed");
  out.begin_array();
  for (const bool flag : journal.target_existed) out.boolean(flag);
  out.end_array();
  if (journal.version >= 2) {
    out.key("folder_modes");
    out.begin_array();
    for (std::size_t i = 0; i < journal.target_existed.size(); ++i)
      out.number_unsigned(i < journal.folder_modes.size() ? journal.folder_modes[i] : 0);
    out.end_array();
  }
  out.end_object();
  return out.take();
}

PendingRestoreReads::PendingRestoreReads(const fs::path& home)
    : state_(start_pending_restore_reads(home)) {}

PendingRestoreReads::~PendingRestoreReads() = default;

std::unique_ptr<PendingRestoreReads::State> PendingRestoreReads::take() {
  return std::move(state_);
}

bool pending_restore_staged(const fs::path& home) { return path_exists(home / ".pending-restore"); }

bool pending_restore_awaits_its_start(const fs::path& home) {
  return pending_restore_staged(home) && !entry_exists(home / ".pending-restore" / kMarkerName);
}

void finish_applied_restore(const fs::path& home, const std::optional<ToldReplacedHome>& told) {
  const fs::path staging = home / ".pending-restore";
  if (!path_exists(staging / kMarkerName)) return;
  auto artifacts = [&]() -> Result<std::pair<std::string, std::vector<RestoreArtifact>>> {
    const auto journal = TRY(read_apply_journal(staging / kJournalName));
    // The plan as the marker keeps it, where it does (this build's apply):
    // the manifest's list of every payload file is not read again.
    if (journal.version == kApplyJournalVersion)
      if (const auto plan = read_committed_plan(staging / kMarkerName);
          plan && plan->restore_id == journal.restore_id)
        if (auto targets = plan_committed_restore(home, staging, *plan);
            targets && check_apply_journal(journal, plan->restore_id, targets->size()))
          return std::pair{plan->restore_id,
                           list_restore_artifacts(*targets, plan->restore_id,
                                                  journal.target_existed, journal.folder_modes)};
    const auto manifest = TRY(read_pending_restore_manifest(staging));
    const auto targets = TRY(plan_for_apply_journal(home, staging, manifest, journal));
    TRY(check_apply_journal(journal, manifest.restore_id, targets.size()));
    return std::pair{manifest.restore_id,
                     list_restore_artifacts(targets, manifest.restore_id, journal.target_existed,
                                            journal.folder_modes)};
  }();
  if (!artifacts) {
    base::log::warn(
        kApplyTarget, "{}",
        base::log::log_line("pending restore committed but cleanup will be retried",
                            {{"path", staging.string()}, {"error", artifacts.error().display()}}));
    return;
  }
  cleanup_restore_artifacts(staging, artifacts->second, artifacts->first,
                            told && told->restore_id == artifacts->first
                                ? std::optional<std::string>(told->backup_id)
                                : std::nullopt);
}

std::expected<PendingRestoreOutcome, std::string> apply_pending_restore(
    const fs::path& home, const ApplyOptions& options) {
  const fs::path staging = home / ".pending-restore";
  // What an earlier start's clean-up could not finish deleting.
  discard_removed_staging(removed_staging_path(staging));
  if (!path_exists(staging)) return PendingRestoreOutcome{};
  std::optional<std::string> restore_id;
  bool refused = false;
  auto attempted = attempt_apply(home, staging, options, restore_id, refused);
  PendingRestoreOutcome outcome;
  outcome.restore_id = restore_id;
  // A restore found committed by an earlier start names the kept home that
  // start made.
  const auto kept_id = [&]() -> std::optional<std::string> {
    return restore_id ? kept_replaced_home_backup_id(home, *restore_id) : std::nullopt;
  };
  if (attempted) {
    outcome.kind = PendingRestoreOutcome::Kind::Applied;
    outcome.live_files_mixed = attempted->mixed;
    outcome.clean_up_pending = attempted->clean_up_pending;
    outcome.replaced_home_backup_id =
        attempted->replaced_home_backup_id ? attempted->replaced_home_backup_id : kept_id();
    return outcome;
  }
  const CoreError& failure = attempted.error();
  // A manifest that could not be read the first time may name its restore
  // now, for the outcome.
  if (!restore_id)
    if (auto manifest = read_pending_restore_manifest(staging)) restore_id = manifest->restore_id;
  auto recovered = recover_failed_apply(home, staging);
  if (!recovered)
    return std::unexpected(
        apply_gw("Pending restore failed: " + failure.display() +
                 "; safe rollback could not be confirmed: " + recovered.error().display())
            .display());
  if (*recovered) {
    outcome.kind = PendingRestoreOutcome::Kind::Applied;
    outcome.replaced_home_backup_id = kept_id();
    return outcome;
  }
  // A kept home of this restore is not wanted (one an earlier attempt
  // began, stopped before it could last).
  if (restore_id) discard_replaced_home(home, *restore_id);
  auto quarantined = quarantine_pending_restore(home, staging, failure, restore_id, refused);
  if (quarantined) quarantined->restore_id = restore_id;
  return quarantined;
}

}  // namespace tarsk::core::pending_restore
