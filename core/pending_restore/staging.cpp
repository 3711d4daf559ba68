#include "core/pending_restore/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>
#include <unordered_map>

#include "base/json/parse.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/result.hpp"
#include "base/sync/parallel_for.hpp"
#include "base/unicode.hpp"
#include "core/backup/bundle_verifier.hpp"
#include "core/backup/file_stamps.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/backup/remote_upload_record.hpp"
#include "core/backup/restore_space.hpp"
#include "core/file_store.hpp"
#include "core/pending_restore/bundle_copy.hpp"
#include "core/pending_restore/derived_indexes.hpp"
#include "core/pending_restore/restore_database.hpp"
#include "core/pending_restore/restore_files.hpp"
#include "core/pending_restore/restore_limits.hpp"
#include "core/pending_restore/schema_check.hpp"
#include "migration/migrator.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingTarget = "tarsk_core::pending_restore";

CoreError gw(std::string message) { return CoreError::gateway(std::move(message)); }
CoreError val(std::string message) { return CoreError::validation(std::move(message)); }

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::string_view trim_text(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(start, end - start + 1);
}

// Removes the temporary folder when staging fails.
class StagingFolderGuard {
 public:
  explicit StagingFolderGuard(fs::path folder) : folder_(std::move(folder)) {}
  ~StagingFolderGuard() {
    if (!kept_) {
      std::error_code ec;
      fs::remove_all(folder_, ec);
    }
  }
  void keep() { kept_ = true; }

 private:
  fs::path folder_;
  bool kept_ = false;
};

Result<void> require_master_key_length(const fs::path& key) {
  struct stat st {};
  if (::stat(key.c_str(), &st) != 0) return std::unexpected(step_failure("look at", key, errno));
  if (st.st_size != 32)
    return std::unexpected(val("Pending restore master.key must be exactly 32 bytes, got " +
                               std::to_string(st.st_size)));
  return {};
}

// Refuses a database the program could not start on: not SQLite, damaged,
// without the migration ledger, or with migrations this build lacks.
Result<void> require_quick_check(base::sqlite::Connection& conn, std::string_view table = {}) {
  auto checked = restore_quick_check(conn, table);
  if (!checked) return std::unexpected(checked.error());
  if (checked->size() != 1 || checked->front() != "ok") {
    std::string text;
    for (const auto& line : *checked) text += (text.empty() ? "" : "; ") + line;
    return std::unexpected(val("Pending restore database quick_check failed: " + text));
  }
  return {};
}

Result<void> require_quick_check_of(const fs::path& database) {
  auto conn = open_restore_database(database, false);
  if (!conn) return std::unexpected(conn.error());
  return require_quick_check(*conn);
}

Result<void> require_tarsk_ledger(const fs::path& database) {
  auto conn = open_restore_database(database, false);
  if (!conn) return std::unexpected(conn.error());
  auto has_ledger = restore_table_exists(*conn, migration::kLedgerTable);
  if (!has_ledger) return std::unexpected(has_ledger.error());
  if (!*has_ledger) return std::unexpected(val("Pending restore database is not a Tarsk database"));
  auto names = migration::applied_migration_names(*conn);
  if (!names)
    return std::unexpected(gw("read pending restore statement: " + names.error().message));
  if (names->empty())
    return std::unexpected(val("Pending restore database is not a Tarsk database"));
  for (const auto& name : *names)
    if (migration::find_migration(name) == nullptr)
      return std::unexpected(
          val("Pending restore database was written by a newer version of Tarsk"));
  return {};
}

// `work` on a thread of its own (on this one, when `get` is called, if no
// thread can be started).
template <typename Work>
auto beside(const Work& work) {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, work);
  }
}

// The file's data flushed to disk. Io.
Result<void> flush_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(step_failure("open to flush", path, errno));
  const int error = ::fdatasync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (error != 0) return std::unexpected(step_failure("flush", path, error));
  return {};
}

// The size and digest of the file at `path` (`name` in the payload), with
// what fstat said of it once read, when it did not change while it was
// read (none otherwise, or when it cannot be read: the listing reads it).
std::optional<ExtractedFile> digest_unchanged_file(const fs::path& path, std::string name) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ExtractedFile file;
  file.path = std::move(name);
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Read through a second descriptor, which the digest closes; this one
  // says what the file was once read.
  const int reading = ::dup(fd);
  auto digest = reading < 0 ? Result<std::string>(std::unexpected(
                                  CoreError(std::error_code(errno, std::generic_category()))))
                            : sha256_file(reading);  // closes `reading`
  const bool same = ::fstat(fd, &file.written) == 0 && same_file_state(before, file.written);
  ::close(fd);
  if (!digest || !same) return std::nullopt;
  file.sha256 = std::move(*digest);
  file.size = static_cast<std::uint64_t>(file.written.st_size);
  return file;
}

// Whether the file at `path` is still in the state `seen` says.
bool is_unchanged(const fs::path& path, const struct stat& seen) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && same_file_state(now, seen);
}

// The payload files the verifier wrote flushed on a few threads while the
// database is checked (the database among them: staging writes only a few
// of its pages after, which its last flush then writes): the first failure.
Result<void> flush_extracted_files(const fs::path& payload,
                                   const std::vector<ExtractedFile>& extracted) {
  std::vector<std::optional<CoreError>> errors(extracted.size());
  constexpr std::size_t kFlushThreads = 4;
  base::sync::parallel_for(extracted.size(), kFlushThreads, [&](std::size_t i) {
    if (auto flushed = flush_file(payload / extracted[i].path); !flushed)
      errors[i] = std::move(flushed).error();
  });
  for (auto& error : errors)
    if (error) return std::unexpected(std::move(*error));
  return {};
}

// The staged database's backup list brought up to the backups that exist,
// and its record of remote bundles to the context's.
Result<void> keep_backup_list(base::sqlite::Connection& conn, const StagingContext& context) {
  TRY(keep_remote_uploads_in_restored_database(conn, context.kept_uploads));
  auto has_list = restore_table_exists(conn, "backup_manifests");
  if (!has_list) return std::unexpected(has_list.error());
  if (!*has_list) return {};
  return keep_backups_in_restored_database(conn, context.kept_backups);
}

Result<std::optional<std::string>> read_stored_override(const fs::path& database) {
  auto conn = open_restore_database(database, false);
  if (!conn) return std::unexpected(conn.error());
  return read_stored_setting(*conn, "documents_root_override");
}

// The staged database records the documents root decided for it, as the
// apply would: the apply then finds nothing to write into it.
Result<void> record_staged_documents_root(base::sqlite::Connection& conn,
                                          const RestoredDocumentsRoot& root) {
  const auto decided = root.documents_root_override
                           ? std::optional<std::string>(root.documents_root_override->string())
                           : std::nullopt;
  return record_documents_root_decision(conn, decided);
}

// The remote backup runs the restore cut short, written into the staged
// database as running ("{service}_sync_running": their start and no
// process of the next start's), so that the next start records each as
// failed as it records any run an earlier process ended.
Result<void> record_cut_backup_runs(base::sqlite::Connection& conn,
                                    const std::vector<CutBackupRun>& cut) {
  if (cut.empty()) return {};
  auto has_settings = restore_table_exists(conn, "settings");
  if (!has_settings) return std::unexpected(has_settings.error());
  if (!*has_settings) return {};
  for (const CutBackupRun& run : cut) {
    // The key's name from the two services' own.
    if (run.service != "webdav" && run.service != "s3") continue;
    TRY(execute_restore_statement(
        conn,
        "INSERT INTO settings (key, value) VALUES ('" + run.service +
            "_sync_running', ?1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        run.started_at + " cut-by-restore"));
  }
  return {};
}

// The staged database opened for staging's writes, in the write-ahead log
// the program opens it with (core/db.cpp), so that the first start after
// the restore does not rewrite its header through a rollback journal (and
// its flushes) before it can answer. The switch writes the header's page;
// what staging writes after it stays in the log, the database's file as it
// was past that page, until the connection checkpoints it (or, the last
// one, closes): whether the log is in use.
Result<bool> open_write_ahead(const fs::path& database,
                              std::optional<base::sqlite::Connection>& writer) {
  writer = TRY(open_staged_database_for_writing(database));
  bool logged = false;
  {
    auto mode = TRY(prepare_restore_statement(*writer, "PRAGMA journal_mode=WAL"));
    if (TRY(step_restore_statement(mode)) == RestoreStep::Row) {
      const auto text = TRY(read_restore_text(mode));
      logged = text == std::optional<std::string>("wal");
    }
  }
  TRY(exec_restore_sql(*writer, "PRAGMA wal_autocheckpoint=0"));
  return logged;
}

// The whole log written into the database's file by `writer`, while the
// checks read it (their snapshots hold all of it): whether all of it was.
bool checkpointed(base::sqlite::Connection& writer) {
  auto stmt = prepare_restore_statement(writer, "PRAGMA wal_checkpoint(PASSIVE)");
  if (!stmt) return false;
  const auto step = step_restore_statement(*stmt);
  if (!step || *step != RestoreStep::Row) return false;
  sqlite3_stmt* row = stmt->handle();
  return sqlite3_column_int(row, 0) == 0 &&
         sqlite3_column_int(row, 1) == sqlite3_column_int(row, 2);
}

bool is_symlink_mode(mode_t mode) { return S_ISLNK(mode); }

Result<void> walk_payload(const fs::path& folder, std::vector<std::string>& prefix,
                          std::vector<std::vector<std::string>>& found) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr)
    return std::unexpected(
        gw("Failed to inspect pending restore payload: " + os_error_text(errno)));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0)
    return std::unexpected(
        gw("Failed to inspect pending restore payload: " + os_error_text(read_error)));
  for (const auto& name : names) {
    const fs::path path = folder / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return std::unexpected(
          gw("Failed to inspect pending restore entry: " + os_error_text(errno)));
    if (is_symlink_mode(st.st_mode))
      return std::unexpected(
          val("Pending restore payload cannot contain symlinks: " + path.string()));
    prefix.push_back(name);
    if (S_ISDIR(st.st_mode)) {
      if (auto walked = walk_payload(path, prefix, found); !walked) return walked;
    } else {
      found.push_back(prefix);
    }
    prefix.pop_back();
  }
  return {};
}

// Every file under the payload folder, sorted component by component: its
// manifest path ('/'-separated) and its path on disk.
Result<std::vector<std::pair<std::string, fs::path>>> payload_entries(const fs::path& payload) {
  std::vector<std::vector<std::string>> found;
  std::vector<std::string> prefix;
  TRY(walk_payload(payload, prefix, found));
  std::sort(found.begin(), found.end());
  std::vector<std::pair<std::string, fs::path>> entries;
  entries.reserve(found.size());
  for (const auto& parts : found) {
    std::string rel;
    fs::path path = payload;
    for (const auto& part : parts) {
      if (!rel.empty()) rel += '/';
      rel += part;
      path /= part;
    }
    if (rel.empty()) return std::unexpected(val("Unsafe pending restore payload path: " + rel));
    entries.emplace_back(std::move(rel), std::move(path));
  }
  return entries;
}

// The size and SHA-256 of one payload file (never through a link), its
// data flushed to disk first when `flush`.
Result<void> hash_payload_file(const fs::path& path, bool flush, PayloadFile& file) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(step_failure("open to hash", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (flush && ::fdatasync(fd) != 0)) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(step_failure(flush ? "flush" : "look at", path, error));
  }
  file.sha256 = TRY(sha256_file(fd));  // closes it
  file.size = static_cast<std::uint64_t>(st.st_size);
  return {};
}

// Hashes the files at `wanted` indexes (every file when empty) on a few
// threads, the largest first, so that a home of one large database and many
// small files takes about as long as its database alone. Each file's
// failure lands at its own index.
void hash_in_parallel(const std::vector<fs::path>& paths, bool flush,
                      std::vector<PayloadFile>& files,
                      std::vector<std::optional<CoreError>>& errors,
                      const std::vector<std::size_t>& wanted = {}) {
  std::vector<std::pair<std::uint64_t, std::size_t>> order;
  const auto add = [&](std::size_t i) {
    struct stat st {};
    const auto size = ::lstat(paths[i].c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size)
                                                          : std::uint64_t{0};
    order.emplace_back(size, i);
  };
  if (wanted.empty()) {
    for (std::size_t i = 0; i < paths.size(); ++i) add(i);
  } else {
    for (const std::size_t i : wanted) add(i);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  constexpr std::size_t kHashThreads = 4;
  base::sync::parallel_for(order.size(), kHashThreads, [&](std::size_t at) {
    const std::size_t i = order[at].second;
    try {
      if (auto hashed = hash_payload_file(paths[i], flush, files[i]); !hashed)
        errors[i] = std::move(hashed).error();
    } catch (const std::exception& e) {
      errors[i] = gw(std::string("Failed to read pending restore payload: ") + e.what());
    }
  });
}

// Whether the staged database can be written into through the write-ahead
// log while its digest still reads it: its header gives its size, the
// file's, in pages of at most kDatabaseHeadBytes, and it has no vacuum at
// each commit (which moves pages), so that the switch to the log writes its
// first page alone and no commit cuts the file.
bool writes_leave_past_head(const fs::path& database) {
  unsigned char h[100];
  const int fd = ::open(database.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool read = ::fstat(fd, &st) == 0 && ::pread(fd, h, sizeof h, 0) == sizeof h;
  ::close(fd);
  if (!read || std::memcmp(h, "SQLite format 3", 16) != 0) return false;
  const auto be16 = [&](std::size_t at) { return std::uint32_t{h[at]} << 8 | h[at + 1]; };
  const auto be32 = [&](std::size_t at) { return be16(at) << 16 | be16(at + 2); };
  const std::uint64_t page = be16(16) == 1 ? 65536 : be16(16);
  const bool page_size = page >= 512 && page <= kDatabaseHeadBytes && (page & (page - 1)) == 0;
  const bool size_kept = be32(24) == be32(92) && be32(28) != 0 &&
                         page * be32(28) == static_cast<std::uint64_t>(st.st_size);
  const bool no_vacuum_at_commit = be32(52) == 0 || be32(64) != 0;
  return page_size && size_kept && no_vacuum_at_commit && (h[18] == 1 || h[18] == 2) &&
         (h[19] == 1 || h[19] == 2);
}

// The staged database made the one the program starts on: checked (see
// the header) and written to (the write-ahead log, the backup list, the cut
// backup runs, the documents root decided), with the digest of what it
// then holds. `verified` gives the bundle's outcome, its database's digest
// taken beside: its failure counts before any of the database's. The
// ledger's and the schema's checks take a few milliseconds; the writes
// follow them (into the log, the file's bytes past its first page left as
// inflated while `verified` has not returned; where they could not be,
// `verified` is waited for first), and the checks that read the whole file
// (`PRAGMA quick_check` and the derived indexes', on threads of their own)
// then run on the database as written, beside the bundle's outcome, and
// once it passed the log's checkpoint into the file, its digest and its
// flush. Their failures count first, in the order the checks one after the
// other would meet them: quick_check's, the ledger's, the schema's, the
// derived indexes'; then a damaged full-text index is rebuilt (the listing
// then reads the database again: the digest no longer says what it holds),
// and only then does a failure of the writes count.
struct StagedDatabase {
  RestoredDocumentsRoot root;
  std::optional<ExtractedFile> digest;
};

Result<StagedDatabase> stage_database(const fs::path& database, const fs::path& scratch,
                                      const fs::path& fallback_documents_root,
                                      const StagingContext& context,
                                      const std::function<Result<void>()>& verified) {
  const bool checked_first = !writes_leave_past_head(database);
  if (checked_first) TRY(verified());
  const Result<void> sound = [&]() -> Result<void> {
    TRY(require_tarsk_ledger(database));
    return require_current_schema(database, scratch);
  }();
  std::optional<base::sqlite::Connection> writer;
  std::optional<Result<RestoredDocumentsRoot>> written;
  if (sound) {
    std::optional<RestoredDocumentsRoot> root;
    const Result<bool> opened = [&]() -> Result<bool> {
      root = TRY(read_restored_documents_root(database, fallback_documents_root,
                                              context.current_documents_root));
      return open_write_ahead(database, writer);
    }();
    // Without the log, the writes would change the file under its digest.
    if (opened && !*opened && !checked_first) TRY(verified());
    if (!opened) {
      written = std::unexpected(opened.error());
    } else {
      written = [&]() -> Result<RestoredDocumentsRoot> {
        TRY(keep_backup_list(*writer, context));
        TRY(record_cut_backup_runs(*writer, context.cut_backup_runs));
        TRY(record_staged_documents_root(*writer, *root));
        return std::move(*root);
      }();
    }
  }
  const bool as_written = written && *written;
  auto quick = beside([&database] { return require_quick_check_of(database); });
  std::optional<std::future<Result<DerivedIndexFindings>>> derived;
  if (sound) derived = beside([&database] { return check_derived_indexes(database); });
  std::optional<std::future<std::optional<ExtractedFile>>> digested;
  std::optional<std::future<Result<void>>> synced;
  const auto settled = [&] {
    quick.wait();
    if (derived) derived->wait();
  };
  if (auto bundle = verified(); !bundle) {
    settled();
    return std::unexpected(bundle.error());
  }
  // The file holds what was written once the log is in it; else the last
  // close puts it there, and the listing reads it after.
  if (as_written && writer && checkpointed(*writer)) {
    digested = beside([&database] { return digest_unchanged_file(database, "tarsk.db"); });
    synced = beside([&database] { return flush_file(database); });
  }
  std::optional<Result<DerivedIndexFindings>> findings;
  if (derived) findings = derived->get();
  const Result<void> checked = quick.get();
  if (digested) digested->wait();
  if (synced) synced->wait();
  writer.reset();
  if (!checked) return std::unexpected(checked.error());
  if (!sound || !*findings) return std::unexpected(!sound ? sound.error() : findings->error());
  StagedDatabase staged;
  if (digested) staged.digest = digested->get();
  Result<void> flushed = synced ? synced->get() : Result<void>();
  TRY(repair_derived_indexes(database, **findings));
  if (!as_written) return std::unexpected(written->error());
  TRY(flushed);
  // A rebuilt index was written after the flush; without a digest, the log
  // went into the file as the writer closed.
  if (!staged.digest || !is_unchanged(database, staged.digest->written)) TRY(flush_file(database));
  staged.root = std::move(**written);
  return staged;
}

}  // namespace

std::optional<std::string> stored_path_setting(std::string_view stored) {
  const std::string_view trimmed = trim_text(stored);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = base::json::parse(trimmed);
  if (!parsed) return std::string(trimmed);
  if (parsed->is_string()) {
    const auto& text = parsed->get_ref<const std::string&>();
    if (is_blank(text)) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> read_stored_setting(base::sqlite::Connection& conn,
                                                       std::string_view key) {
  auto has_settings = restore_table_exists(conn, "settings");
  if (!has_settings) return std::unexpected(has_settings.error());
  if (!*has_settings) return std::optional<std::string>();
  auto stmt = prepare_restore_statement(conn, "SELECT value FROM settings WHERE key = ?1 LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = bind_restore_text(*stmt, key); !bound) return std::unexpected(bound.error());
  auto step = step_restore_statement(*stmt);
  if (!step) return std::unexpected(step.error());
  if (*step != RestoreStep::Row) return std::optional<std::string>();
  return read_restore_text(*stmt);
}

Result<bool> documents_root_row_says(base::sqlite::Connection& conn,
                                     const std::optional<std::string>& root) {
  auto has_settings = restore_table_exists(conn, "settings");
  if (!has_settings) return std::unexpected(has_settings.error());
  if (!*has_settings) {
    if (root)
      return std::unexpected(
          val("Restored database cannot persist its documents root because settings is missing"));
    return true;
  }
  auto stored = read_stored_setting(conn, "documents_root_override");
  if (!stored) return std::unexpected(stored.error());
  const std::optional<std::string> named = *stored ? stored_path_setting(**stored) : std::nullopt;
  return named == root;
}

Result<void> record_documents_root_decision(base::sqlite::Connection& conn,
                                            const std::optional<std::string>& root) {
  auto says = documents_root_row_says(conn, root);
  if (!says) return std::unexpected(says.error());
  if (*says) return {};
  if (auto begun = exec_restore_sql(conn, "BEGIN IMMEDIATE"); !begun) return begun;
  auto changed =
      root ? execute_restore_statement(
                 conn,
                 "INSERT INTO settings (key, value) VALUES ('documents_root_override', ?1) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 *root)
           : exec_restore_sql(conn, "DELETE FROM settings WHERE key = 'documents_root_override'");
  if (!changed) {
    if (auto rolled = exec_restore_sql(conn, "ROLLBACK"); !rolled)
      return std::unexpected(
          gw("Failed to update restored documents root: " + changed.error().display() +
             "; SQLite rollback failed: " + rolled.error().display()));
    return changed;
  }
  return exec_restore_sql(conn, "COMMIT");
}

Result<bool> is_zip_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(step_failure("open", path, errno));
  unsigned char head[4] = {};
  ssize_t n;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(step_failure("read", path, error));
  if (n < 4) return false;
  return head[0] == 'P' && head[1] == 'K' &&
         ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6) ||
          (head[2] == 7 && head[3] == 8));
}

Result<fs::path> check_documents_root_path(const fs::path& candidate) {
  // Components with "." dropped after the start and empty ones skipped.
  fs::path normalized = candidate.root_path();
  bool first = true;
  for (const auto& part : candidate.relative_path()) {
    const std::string& text = part.native();
    if (text == ".." || (first && text == "."))
      return std::unexpected(
          val("Pending restore documents root is not normalized: " + candidate.string()));
    first = false;
    if (text.empty() || text == ".") continue;
    normalized /= part;
  }
  if (candidate.relative_path().empty() && candidate.root_path().empty())
    return std::unexpected(
        val("Pending restore documents root has no existing ancestor: " + candidate.string()));
  std::vector<fs::path> missing;
  fs::path level = normalized;
  for (;;) {
    struct stat st {};
    if (::lstat(level.c_str(), &st) == 0) break;
    if (errno != ENOENT)
      return std::unexpected(gw("Failed to inspect pending restore documents root " +
                                level.string() + ": " + os_error_text(errno)));
    if (!level.has_relative_path())
      return std::unexpected(
          val("Pending restore documents root has no existing ancestor: " + candidate.string()));
    missing.push_back(level.filename());
    level = level.parent_path();
    if (level.empty())
      return std::unexpected(
          val("Pending restore documents root has no existing ancestor: " + candidate.string()));
  }
  char* resolved = ::realpath(level.c_str(), nullptr);
  if (resolved == nullptr)
    return std::unexpected(gw("Failed to canonicalize pending restore documents root ancestor " +
                              level.string() + ": " + os_error_text(errno)));
  fs::path canonical = resolved;
  ::free(resolved);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(
        val("Pending restore documents root ancestor is not a directory: " + canonical.string()));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) canonical /= *it;
  return canonical;
}

fs::path canonical_documents_root(const fs::path& root) {
  if (auto canonical = check_documents_root_path(root)) return *canonical;
  fs::path normal;
  for (const auto& part : root.lexically_normal())
    if (!part.empty() && part != ".") normal /= part;
  return normal;
}

Result<RestoredDocumentsRoot> read_restored_documents_root(
    const fs::path& database, const fs::path& fallback_root,
    const std::optional<fs::path>& current_root) {
  auto stored = read_stored_override(database);
  if (!stored) return std::unexpected(stored.error());
  const std::optional<std::string> candidate =
      *stored ? stored_path_setting(**stored) : std::nullopt;
  if (!candidate) {
    auto root = check_documents_root_path(fallback_root);
    if (!root) return std::unexpected(root.error());
    return RestoredDocumentsRoot{*root, std::nullopt};
  }
  const fs::path current = current_root.value_or(fallback_root);
  auto fallback = check_documents_root_path(fallback_root);
  if (!fallback) return std::unexpected(fallback.error());
  // The bundle's override is taken only when it names a root of this
  // computer's: the one in use or the platform default.
  const fs::path path = *candidate;
  if (path.is_absolute()) {
    if (auto wanted = check_documents_root_path(path)) {
      auto in_use = check_documents_root_path(current);
      if (*wanted == *fallback || (in_use && *wanted == *in_use)) {
        if (!base::unicode::validate_utf8(wanted->native()))
          return std::unexpected(val("Restored documents root override is not valid UTF-8"));
        return RestoredDocumentsRoot{*wanted, *wanted};
      }
    }
  }
  base::log::warn(kStagingTarget, "{}",
                  base::log::log_line(
                      "Restored documents root override is not this computer's "
                      "documents root; keeping the current one",
                      {{"restored_override", *candidate}, {"documents_root", current.string()}}));
  auto root = check_documents_root_path(current);
  if (!root) return std::unexpected(root.error());
  if (*root == *fallback) return RestoredDocumentsRoot{*root, std::nullopt};
  if (!base::unicode::validate_utf8(root->native()))
    return std::unexpected(val("Restored documents root override is not valid UTF-8"));
  return RestoredDocumentsRoot{*root, *root};
}

namespace {

struct StatSeen {
  std::string path;      // relative, '/'-separated
  int folder = -1;       // the open folder it is in
  std::size_t name = 0;  // where its name starts in `path`
  struct stat st {};
};

// The folders a walk opened, closed when it ends.
struct OpenFolders {
  std::vector<int> fds;
  OpenFolders() = default;
  OpenFolders(const OpenFolders&) = delete;
  OpenFolders& operator=(const OpenFolders&) = delete;
  ~OpenFolders() {
    for (const int fd : fds) ::close(fd);
  }
};

// Every entry under the open folder `folder` (kept in `open` until the
// walk ends), added to `found` in the listing's order: the folder's
// entries are taken sorted by name (bytes), which walked depth first is
// the order of paths compared component by component. Its folders (by
// the type the folder lists them with, or lstat where it does not say)
// are walked at once, its other entries left for `stat_found_files`.
Result<void> walk_payload(int folder, const std::string& prefix, std::vector<StatSeen>& found,
                          OpenFolders& open) {
  open.fds.push_back(folder);
  const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    const int error = errno;
    if (listing >= 0) ::close(listing);
    return std::unexpected(
        gw("Failed to inspect pending restore payload: " + os_error_text(error)));
  }
  // Each name with the type the folder says it has, the names in one
  // block of text (a folder of images holds thousands).
  struct Entry {
    std::size_t at = 0;
    std::size_t length = 0;
    unsigned char type = DT_UNKNOWN;
  };
  std::string names;
  std::vector<Entry> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      entries.push_back({names.size(), name.size(), entry->d_type});
      names.append(name);
    }
    errno = 0;
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0)
    return std::unexpected(
        gw("Failed to inspect pending restore payload: " + os_error_text(read_error)));
  const auto name_of = [&names](const Entry& entry) {
    return std::string_view(names).substr(entry.at, entry.length);
  };
  std::sort(entries.begin(), entries.end(),
            [&](const Entry& a, const Entry& b) { return name_of(a) < name_of(b); });
  found.reserve(found.size() + entries.size());
  for (Entry& entry : entries) {
    const std::string_view name = name_of(entry);
    unsigned char& type = entry.type;
    std::string path;
    path.reserve(prefix.size() + 1 + name.size());
    if (!prefix.empty()) path.append(prefix).push_back('/');
    path.append(name);
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(folder, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(
            gw("Failed to inspect pending restore entry: " + os_error_text(errno)));
      type = S_ISDIR(st.st_mode) ? DT_DIR : is_symlink_mode(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_LNK)
      return std::unexpected(val("Pending restore payload cannot contain symlinks: " + path));
    if (type != DT_DIR) {
      const std::size_t at = path.size() - name.size();
      found.push_back({std::move(path), folder, at, {}});
      continue;
    }
    const int inner = ::openat(folder, std::string(name).c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) {
      if (errno == ELOOP)
        return std::unexpected(val("Pending restore payload cannot contain symlinks: " + path));
      return std::unexpected(
          gw("Failed to inspect pending restore payload: " + os_error_text(errno)));
    }
    TRY(walk_payload(inner, path, found, open));
  }
  return {};
}

// What lstat says of each file found, relative to the folder it is in,
// read on a few threads (a payload of images holds thousands, and each
// call costs microseconds); the first failure in the walk's order. A
// folder where the walk saw a file (one replaced meanwhile) is a failure
// too.
Result<void> stat_found_files(std::vector<StatSeen>& found) {
  constexpr std::size_t kSlice = 256;
  std::vector<std::optional<CoreError>> failures(found.size());
  base::sync::parallel_for((found.size() + kSlice - 1) / kSlice, 4, [&](std::size_t slice) {
    const std::size_t end = std::min(found.size(), (slice + 1) * kSlice);
    for (std::size_t i = slice * kSlice; i < end; ++i) {
      StatSeen& file = found[i];
      if (::fstatat(file.folder, file.path.c_str() + file.name, &file.st, AT_SYMLINK_NOFOLLOW) != 0)
        failures[i] = gw("Failed to inspect pending restore entry: " + os_error_text(errno));
      else if (is_symlink_mode(file.st.st_mode))
        failures[i] = val("Pending restore payload cannot contain symlinks: " + file.path);
      else if (S_ISDIR(file.st.st_mode))
        failures[i] = gw("Failed to inspect pending restore entry: " + file.path +
                         " changed while it was read");
    }
  });
  for (auto& failure : failures)
    if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace

Result<PayloadFingerprint> payload_fingerprint(const fs::path& payload) {
  const int root = ::open(payload.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0)
    return std::unexpected(
        gw("Failed to inspect pending restore payload: " + os_error_text(errno)));
  std::vector<StatSeen> seen;
  {
    OpenFolders open;
    TRY(walk_payload(root, "", seen, open));
    TRY(stat_found_files(seen));
  }
  Sha256 digest;
  PayloadFingerprint fingerprint;
  fingerprint.files.reserve(seen.size());
  fingerprint.states.reserve(seen.size());
  std::string record;
  for (auto& file : seen) {
    const struct stat& st = file.st;
    record.assign(file.path);
    record.push_back('\0');
    for (const std::int64_t value :
         {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_mode), static_cast<std::int64_t>(st.st_nlink),
          static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec),
          static_cast<std::int64_t>(st.st_ctim.tv_sec),
          static_cast<std::int64_t>(st.st_ctim.tv_nsec)})
      record.append(reinterpret_cast<const char*>(&value), sizeof value);
    digest.update(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
    fingerprint.files.push_back({std::move(file.path), {}, static_cast<std::uint64_t>(st.st_size)});
    fingerprint.states.push_back(st);
  }
  fingerprint.digest = digest.hex();
  return fingerprint;
}

Result<std::vector<PayloadFile>> list_restore_payload(const fs::path& payload,
                                                      PayloadListing listing) {
  auto entries = TRY(payload_entries(payload));
  std::vector<PayloadFile> files;
  std::vector<fs::path> paths;
  files.reserve(entries.size());
  paths.reserve(entries.size());
  for (auto& [rel, path] : entries) {
    files.push_back({std::move(rel), {}, 0});
    paths.push_back(std::move(path));
  }
  std::vector<std::optional<CoreError>> errors(files.size());
  hash_in_parallel(paths, listing == PayloadListing::Flushed, files, errors);
  for (auto& error : errors)
    if (error) return std::unexpected(std::move(*error));
  return files;
}

namespace {

// The payload listed as `list_restore_payload` lists it, flushed, from the
// fingerprint just taken: a file the verifier wrote that is still the file
// it wrote (by what lstat said of it then and now) takes the digest taken
// as it was written, and was flushed by `flush_extracted_files`; every
// other file (the database, when staging wrote to it) is read and flushed
// now.
Result<std::vector<PayloadFile>> list_staged_payload(const fs::path& payload,
                                                     const PayloadFingerprint& fingerprint,
                                                     const std::vector<ExtractedFile>& extracted) {
  std::unordered_map<std::string_view, const ExtractedFile*> written;
  for (const ExtractedFile& file : extracted) written.emplace(file.path, &file);
  std::vector<PayloadFile> files = fingerprint.files;
  std::vector<fs::path> paths(files.size());
  std::vector<std::size_t> to_read;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto found = written.find(files[i].path);
    if (found != written.end() && same_file_state(found->second->written, fingerprint.states[i])) {
      files[i].sha256 = found->second->sha256;
      continue;
    }
    paths[i] = payload / files[i].path;
    to_read.push_back(i);
  }
  std::vector<std::optional<CoreError>> errors(files.size());
  if (!to_read.empty()) hash_in_parallel(paths, true, files, errors, to_read);
  for (auto& error : errors)
    if (error) return std::unexpected(std::move(*error));
  return files;
}

}  // namespace

Result<std::string> stage_pending_restore(const fs::path& source, const fs::path& home,
                                          const fs::path& fallback_documents_root,
                                          const StagingContext& context) {
  struct stat source_stat {};
  if (::stat(source.c_str(), &source_stat) != 0 || !S_ISREG(source_stat.st_mode))
    return std::unexpected(CoreError::not_found("Restore source not found: " + source.string()));
  const auto& expected = context.expected_source;
  if (!expected && source_stat.st_size == 0)
    return std::unexpected(val("Restore source is empty: " + source.string()));
  if (!fallback_documents_root.is_absolute())
    return std::unexpected(val("Pending restore documents root must be absolute"));
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec)
    return std::unexpected(
        gw("Failed to create restore config directory: " + CoreError(ec).message()));
  const fs::path published = home / ".pending-restore";
  struct stat st {};
  if (::stat(published.c_str(), &st) == 0) {
    // One that a start has applied waits only for its clean-up (and the
    // backup of the data it replaced), which runs once the program answers.
    if (::lstat((published / "committed").c_str(), &st) == 0)
      return std::unexpected(val(std::string(kPreviousRestoreFinishing)));
    return std::unexpected(val("A pending restore is already queued"));
  }

  const std::string restore_id = new_uuid();
  const fs::path staging = home / (".pending-restore." + restore_id + ".migrating");
  if (::mkdir(staging.c_str(), 0700) != 0)
    return std::unexpected(gw("Failed to create pending restore staging: " + os_error_text(errno)));
  StagingFolderGuard guard(staging);
  const fs::path payload = staging / "payload";
  if (::mkdir(payload.c_str(), 0700) != 0)
    return std::unexpected(gw("Failed to create pending restore payload: " + os_error_text(errno)));

  const auto source_size = static_cast<std::uint64_t>(source_stat.st_size);
  // With a record to check it against, the source is copied and the copy
  // checked: what is checked is then what is restored. The source is read
  // once: a bundle is verified and extracted from the copy as the copy is
  // made (core/pending_restore/bundle_copy.hpp), and what that found counts
  // only once the copy has passed its checks, which come first.
  fs::path taken = source;
  std::optional<Result<VerifiedBundle>> verified;
  if (expected) {
    TRY(require_restore_space(staging, source_size + kRestoreSpareBytes));
    taken = staging / "source";
    auto copy = TRY(BundleCopy::start(source, taken));
    if (copy->wait_for(0, 4) == 4) {
      auto zip = is_zip_file(taken);
      if (zip && *zip) verified = verify_backup_bundle_beside(taken, payload, copy.get());
    }
    const CopiedFile copied = TRY(copy->finish());
    if (expected->size > 0 && copied.size != static_cast<std::uint64_t>(expected->size))
      return std::unexpected(val("Backup file " + source.string() + " is " +
                                 std::to_string(copied.size) + " bytes, but its record says " +
                                 std::to_string(expected->size)));
    if (copied.sha256 != expected->sha256)
      return std::unexpected(
          val("Backup file " + source.string() + " does not match its recorded checksum"));
    if (copied.size == 0)
      return std::unexpected(val("Restore source is empty: " + source.string()));
  }

  auto zip = verified ? Result<bool>(true) : is_zip_file(taken);
  if (!zip) return std::unexpected(zip.error());
  std::optional<VerifiedBundle> bundle;
  std::vector<ExtractedFile> extracted;
  if (*zip) {
    bundle =
        verified ? TRY(std::move(*verified)) : TRY(verify_backup_bundle_beside(taken, payload));
    extracted = bundle->take_files();
  }
  // What the bundle's entries record of their files beyond the verifier's
  // stamp (times in full, owners, attributes, holes, folders' times),
  // given back once its stored files are checked, and the payload's
  // checks. For a bundle these run beside the database's staging, and
  // their failure counts after the bundle's database checksum's, before
  // any of the database's.
  const auto unpack = [&]() -> Result<void> {
    if (*zip) {
      TRY(bundle->check_stored_files(extracted));
      TRY(give_back_bundle_records(taken, payload, extracted));
      if (taken != source) TRY(remove_file_if_present(taken));
    } else if (taken != source) {
      // The checked copy is the database; the start-up apply copies it once more.
      TRY(require_restore_space(staging, source_size + kRestoreSpareBytes));
      if (::rename(taken.c_str(), (payload / "tarsk.db").c_str()) != 0)
        return std::unexpected(
            step_failure("rename " + taken.string() + " to", payload / "tarsk.db", errno));
    } else {
      TRY(require_restore_space(staging, restore_space_needed(source_size)));
      TRY(copy_file_synced(source, payload / "tarsk.db"));
    }
    if (path_exists(payload / "master.key"))
      if (auto key = require_master_key_length(payload / "master.key"); !key)
        return std::unexpected(key.error());
    if (!is_regular_file_at(payload / "tarsk.db"))
      return std::unexpected(val("Pending restore payload does not contain tarsk.db"));
    return {};
  };
  std::optional<std::future<Result<void>>> unpacking;
  if (*zip)
    unpacking = beside(unpack);
  else
    TRY(unpack());
  std::optional<Result<void>> unpacked;
  const auto bundle_outcome = [&]() -> Result<void> {
    if (!bundle) return {};
    TRY(bundle->finish(extracted));
    if (!unpacked) unpacked = unpacking->get();
    return *unpacked;
  };

  // The other files reach the disk while the database is checked.
  auto flushed = beside([&] { return flush_extracted_files(payload, extracted); });
  auto staged = TRY(stage_database(payload / "tarsk.db", staging, fallback_documents_root, context,
                                   bundle_outcome));
  const RestoredDocumentsRoot* root = &staged.root;
  // Reading a database in WAL mode leaves its (empty) side files; a bundle
  // never brings them, so they are not part of the payload.
  for (const char* side : {"tarsk.db-wal", "tarsk.db-shm"})
    TRY(remove_file_if_present(payload / side));
  // What the apply compares before it reads the payload again, taken
  // before the files are read: a change from here on shows in it.
  const PayloadFingerprint fingerprint = TRY(payload_fingerprint(payload));
  TRY(flushed.get());
  // The flush above read the verifier's list; the database's digest is the
  // one taken as staging left it.
  if (staged.digest) {
    std::erase_if(extracted, [](const ExtractedFile& file) { return file.path == "tarsk.db"; });
    extracted.push_back(std::move(*staged.digest));
  }
  auto files = list_staged_payload(payload, fingerprint, extracted);
  if (!files) return std::unexpected(files.error());
  TRY(write_new_file_synced(staging / kPayloadFingerprintName, fingerprint.digest));
  if (!base::unicode::validate_utf8(root->documents_root.native()))
    return std::unexpected(val("Pending restore documents root is not valid UTF-8"));

  PendingRestoreManifest manifest;
  manifest.restore_id = restore_id;
  manifest.documents_root = root->documents_root.string();
  if (root->documents_root_override)
    manifest.documents_root_override = root->documents_root_override->string();
  manifest.files = std::move(*files);
  const std::string manifest_text = pending_restore_manifest_json(manifest);
  if (manifest_text.size() > kMaxManifestBytes)
    return std::unexpected(val("Pending restore manifest would be larger than " +
                               std::to_string(kMaxManifestBytes) + " bytes (" +
                               std::to_string(manifest.files.size()) + " files)"));
  TRY(write_new_file_synced(staging / "manifest.json", manifest_text));
  TRY(sync_folder(staging));
  if (auto renamed = rename_no_replace(staging, published); !renamed)
    return std::unexpected(gw("Failed to publish pending restore: " + renamed.error().message()));
  guard.keep();
  // The rename reaches the disk with the home folder's entries; a failure
  // here leaves a complete pending restore, so it is not one of staging's.
  (void)sync_folder(home);
  return restore_id;
}

}  // namespace tarsk::core::pending_restore
