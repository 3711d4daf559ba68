/*
 * Brings the provider, event flag and cwd recorded for Codex sessions in line with the configured
 * provider, across rollout files, the SQLite threads table and the global state file. It first
 * scans and probes the database lock, then optionally backs up, and only then changes anything.
 * File changes run inside the open database transaction, which is committed last, so a failure in
 * them can still roll the rows back. A progress record tells the entry point which files to put
 * back after an error.
 */
#include "core/repo/codex_session_visibility/repair.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <ctime>

#include "base/atomic_file.hpp"
#include "base/json/value.hpp"
#include "base/time.hpp"
#include "base/write_all.hpp"
#include "core/repo/codex_session_visibility/state_db.hpp"
#include "core/repo/codex_session_visibility/workspace_roots.hpp"

namespace tarsk::core::codex {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRestoreTempName = "tarsk-session-visibility-restore.tmp";
constexpr std::size_t kCopyBlock = 8 * 1024;

// Call it right after the failing call, before anything else can overwrite errno.
std::error_code last_errno() { return {errno, std::system_category()}; }

// Writes `first_line`, `line_break` and then the bytes of `source` from
// `offset` on over `path`, through the staging file `staging`.
std::expected<void, std::error_code> replace_first_line(const fs::path& path,
                                                        const fs::path& staging,
                                                        std::string_view first_line,
                                                        std::string_view line_break,
                                                        std::size_t offset) {
  const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return std::unexpected(last_errno());
  // Closes the source on each way out. It runs after the return value is built, so close cannot
  // disturb the error code taken from errno.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{source};
  struct stat info {};
  if (::fstat(source, &info) != 0) return std::unexpected(last_errno());
  // Writes the new head, then copies the tail. For a file "a\r\nb" the offset is 3, so only "b"
  // follows the new first line and its break. pread takes an explicit position, so the copy does
  // not depend on the descriptor's own file offset.
  auto fill = [&](int fd) -> std::expected<void, std::error_code> {
    if (auto head = base::write_all(fd, std::string(first_line) + std::string(line_break)); !head)
      return head;
    char block[kCopyBlock];
    for (auto at = static_cast<off_t>(offset);;) {
      const ssize_t n = ::pread(source, block, sizeof block, at);
      if (n < 0) {
        // A signal interrupted the read before data arrived; the same position is tried again.
        if (errno == EINTR) continue;
        return std::unexpected(last_errno());
      }
      // Zero means end of file, so the loop runs to the current end rather than to a size measured
      // earlier.
      if (n == 0) return {};
      if (auto part = base::write_all(fd, std::string_view(block, static_cast<std::size_t>(n)));
          !part)
        return part;
      at += n;
    }
  };
  // The mask keeps the permission, set-id and sticky bits of the old file and drops the file type
  // bits.
  auto replaced = base::replace_file_through(path, staging, info.st_mode & 07777, fill);
  if (!replaced) return std::unexpected(replaced.error().error);
  return {};
}

// Counts updates, not distinct rows: a thread with a wrong provider, flag and cwd adds one to each
// counter.
struct RepairCounts {
  std::uint64_t provider_rows = 0;
  std::uint64_t user_event_rows = 0;
  std::uint64_t cwd_rows = 0;
  bool sqlite_present = false;
};

// What the repair changed so far, for the undo.
struct RepairProgress {
  // Holds just the files that were actually replaced, in the order of the work.
  std::vector<CodexSessionRewrite> changed;
  bool state_written = false;
  std::uint64_t workspace_roots = 0;
};

// Results go into `progress` rather than the return value, because the caller needs them most when
// a step fails. If the global state update fails, the rollout files already rewritten are still
// listed there.
Result<void> rewrite_files_and_state(const fs::path& home, const CodexSessionScan& scan,
                                     RepairProgress& progress) {
  TRY(rewrite_session_files(scan.rewrites, progress.changed));
  progress.workspace_roots =
      TRY(update_codex_global_state_file(home, scan.session_cwds, progress.state_written));
  return {};
}

// Runs inside the caller's transaction and neither commits nor rolls back. The provider column is
// required, while has_user_event and cwd are updated only if the table has them.
Result<RepairCounts> update_threads(base::sqlite::Connection& db, const std::string& target,
                                    const CodexSessionScan& scan) {
  RepairCounts counts;
  const auto columns = TRY(state_db_columns(db));
  // COALESCE turns NULL into ''. Without it, NULL <> 'any' is NULL in SQL and rows lacking a
  // provider would be skipped. The WHERE clause also keeps matching rows out of the count, since
  // SQLite counts a row as changed even when the new value is the same.
  counts.provider_rows = TRY(state_db_execute(
      db, "UPDATE threads SET model_provider = ? WHERE COALESCE(model_provider, '') <> ?",
      {target, target}));
  if (columns.contains("has_user_event")) {
    // An id without a row in threads matches nothing and adds 0.
    for (const auto& id : scan.user_event_ids) {
      counts.user_event_rows += TRY(state_db_execute(
          db,
          "UPDATE threads SET has_user_event = 1 WHERE id = ? AND COALESCE(has_user_event, 0) <> 1",
          {id}));
    }
  }
  if (columns.contains("cwd")) {
    for (const auto& [id, cwd] : scan.session_cwds) {
      // The cwd is bound twice, as the new value and as the value to compare with, with the id
      // between them.
      counts.cwd_rows += TRY(
          state_db_execute(db, "UPDATE threads SET cwd = ? WHERE id = ? AND COALESCE(cwd, '') <> ?",
                           {cwd, id, cwd}));
    }
  }
  return counts;
}

Result<RepairCounts> repair_codex_state_db(const fs::path& home, const std::string& target,
                                           const CodexSessionScan& scan, RepairProgress& progress) {
  const fs::path db_path = home / std::string(kStateDbName);
  struct stat info {};
  // Without a database there is no transaction to hold, so the files are changed directly and the
  // default counts report it as absent.
  if (::stat(db_path.c_str(), &info) != 0) {
    TRY(rewrite_files_and_state(home, scan, progress));
    return RepairCounts{};
  }
  auto db = TRY(open_state_db(db_path));
  // Takes the write lock at once instead of at the first UPDATE, so other writers are kept out
  // before any file is touched.
  TRY(state_db_exec(db, "BEGIN IMMEDIATE"));
  // The lambda is called on the spot so that an error returned by TRY ends up in `changed` instead
  // of leaving the function, which gives the ROLLBACK below its chance.
  auto changed = [&]() -> Result<RepairCounts> {
    RepairCounts counts = TRY(update_threads(db, target, scan));
    TRY(rewrite_files_and_state(home, scan, progress));
    return counts;
  }();
  if (!changed) {
    (void)state_db_exec(db, "ROLLBACK");
    return std::unexpected(changed.error());
  }
  // Comes after the file changes. If it fails, the error reaches the entry point, which then
  // restores the files.
  TRY(state_db_exec(db, "COMMIT"));
  changed->sqlite_present = true;
  return changed;
}

// Takes the write lock and gives it back at once, so a busy database is noticed before a backup or
// change is made. repair_codex_state_db takes the lock anew for the real work.
Result<void> check_state_db_unlocked(const fs::path& home) {
  const fs::path db_path = home / std::string(kStateDbName);
  struct stat info {};
  if (::stat(db_path.c_str(), &info) != 0) return {};
  auto db = TRY(open_state_db(db_path));
  TRY(state_db_exec(db, "BEGIN IMMEDIATE"));
  TRY(state_db_exec(db, "ROLLBACK"));
  return {};
}

}  // namespace

Json CodexSessionVisibilityRepair::to_json() const {
  Json out = Json::object();
  out["targetProvider"] = target_provider;
  out["changedSessionFiles"] = changed_session_files;
  out["skippedLockedSessionFiles"] = skipped_locked_session_files;
  // A sum of updates, so it can exceed the number of rows in the table.
  out["sqliteRowsUpdated"] =
      sqlite_provider_rows_updated + sqlite_user_event_rows_updated + sqlite_cwd_rows_updated;
  out["sqliteProviderRowsUpdated"] = sqlite_provider_rows_updated;
  out["sqliteUserEventRowsUpdated"] = sqlite_user_event_rows_updated;
  out["sqliteCwdRowsUpdated"] = sqlite_cwd_rows_updated;
  out["sqlitePresent"] = sqlite_present;
  out["updatedWorkspaceRoots"] = updated_workspace_roots;
  out["backupDir"] = base::json::optional_json(backup_dir);
  out["encryptedContentWarning"] = base::json::optional_json(encrypted_content_warning);
  return out;
}

// Builds a UTC name that sorts by time. For 1'700'000'000'123'456'789 ns the milliseconds are
// 1'700'000'000'123 and the result is "20231114-221320-123". Two calls within the same millisecond
// give the same name.
std::string repair_backup_folder_name(std::int64_t now_nanos) {
  const std::int64_t millis = now_nanos / 1'000'000;
  const auto seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis % 1000);
}

// A missing source is success, which lets callers list optional files. An existing destination is
// overwritten, and missing parent folders are created.
Result<void> copy_if_exists(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  const fs::file_status status = fs::status(source, ec);
  if (ec || !fs::exists(status)) return {};
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(CoreError(ec));
  }
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(CoreError(ec));
  return {};
}

// Must run before the repair changes anything, since it copies the files as they are now. Rollouts
// keep their path relative to the home, so live and archived sessions land in separate folders.
Result<fs::path> backup_codex_session_state(const fs::path& home,
                                            const std::vector<CodexSessionRewrite>& rewrites,
                                            std::int64_t now_nanos) {
  const fs::path folder =
      home / "backups_state" / std::string(kRepairNamespace) / repair_backup_folder_name(now_nanos);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(CoreError(ec));
  for (const auto& rewrite : rewrites)
    TRY(copy_if_exists(rewrite.path, folder / rewrite.relative_path));
  for (const std::string_view name : {kStateDbName, kGlobalStateName, kGlobalStateBackupName})
    TRY(copy_if_exists(home / std::string(name), folder / std::string(name)));

  Json metadata = Json::object();
  metadata["version"] = 1;
  metadata["namespace"] = kRepairNamespace;
  metadata["createdAt"] = base::time::format_rfc3339_utc(now_nanos);
  metadata["changedSessionFiles"] = rewrites.size();
  // Written after the copies, so its presence shows that they all succeeded. Mode 0600 limits it
  // to the owner.
  if (auto written =
          base::write_file_atomically(folder / "metadata.json", base::json::pretty(metadata), 0600);
      !written)
    return std::unexpected(CoreError(written.error()));
  return folder;
}

// Stops at the first error. `changed` then holds the files replaced so far, which is what
// restore_session_files needs.
Result<void> rewrite_session_files(const std::vector<CodexSessionRewrite>& rewrites,
                                   std::vector<CodexSessionRewrite>& changed) {
  for (const auto& rewrite : rewrites) {
    const RolloutFirstLine now = TRY(read_rollout_first_line(rewrite.path));
    // Changed since the scan (Codex went on writing it): left alone.
    if (now.line != rewrite.scanned_first_line || now.rest_offset != rewrite.rest_offset) continue;
    // The staging file lies beside the rollout, and its name does not start with "rollout-", so a
    // scan does not take it for a session.
    const fs::path staging =
        rewrite.path.parent_path() /
        fmt::format("{}-{}.tmp", kRepairNamespace, base::time::now_unix_millis());
    auto replaced = replace_first_line(rewrite.path, staging, rewrite.rewritten_first_line,
                                       rewrite.line_break, rewrite.rest_offset);
    if (!replaced) return std::unexpected(CoreError(replaced.error()));
    // The replacement would otherwise carry the time of the repair; the time noted by the scan is
    // put back.
    restore_file_modified_time(rewrite.path, rewrite.modified_time);
    changed.push_back(rewrite);
  }
  return {};
}

// Best effort: a failure on one file does not stop the others, and none is reported.
void restore_session_files(const std::vector<CodexSessionRewrite>& changed) {
  for (const auto& entry : changed) {
    // The first line is read again because its length changed. Going from "openai" to "any" moved
    // the rest 3 bytes forward, so the scanned offset would cut into it. Lines appended since the
    // rewrite are kept.
    if (auto now = read_rollout_first_line(entry.path)) {
      (void)replace_first_line(entry.path, entry.path.parent_path() / std::string(kRestoreTempName),
                               entry.scanned_first_line, entry.line_break, now->rest_offset);
    }
    restore_file_modified_time(entry.path, entry.modified_time);
  }
}

// An absent time, 0 and -1 leave the file's time as it is.
void restore_file_modified_time(const fs::path& path, std::optional<std::int64_t> modified_time) {
  if (!modified_time || *modified_time == 0 || *modified_time == -1) return;
  timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(*modified_time / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(*modified_time % 1'000'000'000);
  // Division truncates toward zero, but tv_nsec must lie between 0 and 999'999'999. For
  // -1'500'000'000 the parts are -1 s and -500'000'000 ns, which become -2 s and 500'000'000 ns.
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1'000'000'000;
    times[1].tv_sec -= 1;
  }
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Everything up to the lock probe only gathers facts, so an error there needs no undo.
Result<CodexSessionVisibilityRepair> repair_codex_session_visibility(bool create_backup) {
  const fs::path home = TRY(codex_home_dir());
  TRY(ensure_codex_home(home));
  const std::string target = TRY(read_codex_target_provider(home));
  const CodexSessionScan scan = TRY(scan_codex_session_files(home, target));
  TRY(check_state_db_unlocked(home));

  CodexSessionVisibilityRepair result;
  result.target_provider = target;
  result.changed_session_files = scan.rewrites.size();
  result.encrypted_content_warning = encrypted_content_warning(scan.encrypted_counts, target);
  if (create_backup) {
    const fs::path folder =
        TRY(backup_codex_session_state(home, scan.rewrites, base::time::now_unix_nanos()));
    result.backup_dir = folder.string();
  }
  // Taken even when no backup is wanted, because the undo below relies on this copy and not on the
  // backup folder.
  const GlobalStateCopy state_before = TRY(copy_codex_global_state(home));

  RepairProgress progress;
  auto counts = repair_codex_state_db(home, target, scan, progress);
  // The thread rows are already rolled back by the callee, or were never committed. Here only the
  // files remain, and the global state is put back only if it was written.
  if (!counts) {
    restore_session_files(progress.changed);
    if (progress.state_written) restore_codex_global_state(home, state_before);
    return std::unexpected(counts.error());
  }
  result.sqlite_provider_rows_updated = counts->provider_rows;
  result.sqlite_user_event_rows_updated = counts->user_event_rows;
  result.sqlite_cwd_rows_updated = counts->cwd_rows;
  result.sqlite_present = counts->sqlite_present;
  result.updated_workspace_roots = progress.workspace_roots;
  return result;
}

}  // namespace tarsk::core::codex
