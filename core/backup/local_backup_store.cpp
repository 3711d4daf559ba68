/*
 * Makes local backups, records them in the backup_manifests table, and lists, prunes and re-homes
 * those rows. write_local_backup_file takes a pooled connection, writes a ZIP bundle or a JSON
 * export under a name that appears only once the content is flushed, then sizes and hashes the
 * file and inserts its row. For restores, write_replaced_home_backup packs a home and returns a
 * row, and two functions write such rows into the restored database. Rows keep file paths in
 * portable form and a home_id, by which the pruning and adopting functions select them.
 */
#include "core/backup/local_backup_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/json/writer.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "base/version.hpp"
#include "core/backup/backup_temporaries.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/json_export.hpp"
#include "core/entity/backup_manifests.hpp"
#include "core/file_store.hpp"
#include "core/path_vars.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/storage_paths.hpp"
#include "core/stored_file_lock.hpp"
#include "migration/migrator.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalBackupPrefix = "tarsk-backup-";

BackupManifest from_row(BackupManifestRow row) {
  BackupManifest manifest;
  manifest.id = std::move(row.id);
  manifest.version = std::move(row.version);
  manifest.created_at = std::move(row.created_at);
  manifest.encrypted = row.encrypted != 0;
  manifest.checksum = std::move(row.checksum);
  manifest.object_counts_json = std::move(row.object_counts_json);
  manifest.source_app_version = std::move(row.source_app_version);
  // The row holds the portable form made by make_portable_path; a manifest carries the expanded
  // path, which can be opened as it is.
  if (row.file_path) manifest.file_path = expand_path_vars(*row.file_path);
  manifest.file_size = row.file_size;
  manifest.home_id = std::move(row.home_id);
  return manifest;
}

CoreError manifest_not_found(std::string_view id) {
  return CoreError::not_found("BackupManifest " + std::string(id));
}

std::string store_error_text(int error) {
  return CoreError(std::error_code(error, std::system_category())).message();
}

CoreError store_gateway(std::string_view what, const std::string& error) {
  return CoreError::gateway(std::string(what) + ": " + error);
}

bool has_affixes(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The length test stops prefix and suffix from sharing characters: "aba" with "ab" and "ba"
  // passes both other tests but has 3 characters, not 4.
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

// The rows of one table; a failed count is 0.
std::uint64_t count_rows(base::sqlite::Connection& conn, std::string_view table) {
  // The name is joined into the SQL as it stands, since a table name cannot be a bound parameter;
  // the caller here passes fixed names.
  auto stmt = conn.prepare("SELECT COUNT(*) AS n FROM " + std::string(table));
  if (!stmt) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  auto n = stmt->get_int64("n");
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

}  // namespace

std::string backup_object_counts(base::sqlite::Connection& conn) {
  base::json::JsonTextWriter out;
  out.begin_object();
  for (std::string_view table : {"conversations", "messages", "providers"}) {
    out.key(table);
    out.number_unsigned(count_rows(conn, table));
  }
  out.end_object();
  return out.take();
}

Result<void> vacuum_database_into(base::sqlite::Connection& conn, const fs::path& copy) {
  // The path's own bytes, each quote doubled inside the SQL string literal.
  std::string literal;
  for (char c : copy.native()) {
    literal += c;
    if (c == '\'') literal += '\'';
  }
  // SQLite writes a consistent, compacted copy. The statement fails inside an open transaction or
  // when the target is an existing non-empty file, so `copy` must be a fresh name.
  if (auto copied = conn.execute("VACUUM INTO '" + literal + "'"); !copied)
    return std::unexpected(CoreError::gateway("VACUUM INTO failed: " + copied.error().message));
  return {};
}

namespace {

// Flushes a file or folder to stable storage; the errno of a failure.
int sync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // errno is saved before close, which may overwrite it.
  const int status = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return status;
}

CoreError backup_stop() { return CoreError::gateway(std::string(kBackupStoppedMessage)); }

// Flushes a bundle written under its temporary name and renames it over
// `final_path` in `folder` (a stop first ends it), then flushes the folder.
Result<void> publish_bundle(const fs::path& bundle_temp, const fs::path& final_path,
                            const fs::path& folder, const std::stop_token& stop) {
  // The content is flushed before the rename; the other way round, a crash could leave the final
  // name on an incomplete file.
  if (const int error = sync_path(bundle_temp); error != 0)
    return std::unexpected(
        store_gateway("Failed to sync SQLite backup bundle", store_error_text(error)));
  // Last point at which a stop counts: after the rename the backup exists under its final name.
  if (stop.stop_requested()) return std::unexpected(backup_stop());
  // rename replaces the name in one step but works only within one file system, hence temporaries
  // begun in the backup folder itself.
  if (::rename(bundle_temp.c_str(), final_path.c_str()) != 0)
    return std::unexpected(
        store_gateway("Failed to publish SQLite backup bundle", store_error_text(errno)));
  // The new name reaches the disk too; a failure here cannot be undone and
  // leaves the bundle as durable as the file system makes it anyway.
  (void)base::sync_folder(folder);
  return {};
}

// What a backup's row records of its file in place.
struct BackupFileRecord {
  std::int64_t size = 0;  // 0 when it cannot be read
  std::string checksum;
};

// The record of the file at `path`.
Result<BackupFileRecord> record_backup_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        store_gateway("Failed to read file for checksum", store_error_text(errno)));
  struct stat st {};
  // Size and checksum come from the same descriptor, so both describe one file even if the name is
  // replaced meanwhile. A failed fstat gives size 0, while a failed hash is an error.
  const bool sized = ::fstat(fd, &st) == 0;
  auto checksum = sha256_file(fd);
  if (!checksum)
    return std::unexpected(
        store_gateway("Failed to read file for checksum", checksum.error().message()));
  return BackupFileRecord{sized ? static_cast<std::int64_t>(st.st_size) : std::int64_t{0},
                          std::move(*checksum)};
}

// The sqlite branch: the bundle in place at `final_path`.
Result<void> write_sqlite_bundle(base::sqlite::Connection& conn, const fs::path& folder,
                                 const fs::path& final_path, const fs::path& documents_root,
                                 const std::string& object_counts, const std::stop_token& stop) {
  // Held until this function returns, so across the sweep, the database copy, the media list and
  // the packing: the list and the files it names have to match while they are packed.
  const StoredFileLockGuard lock = acquire_stored_file_lock();
  // What killed writers left here (the runs under way keep theirs locked).
  sweep_backup_temporaries(folder);

  // Claimed after the sweep. It must outlive publish_bundle, because the database copy and the
  // bundle are its files until then.
  const BackupTemporaries temporaries = TRY(BackupTemporaries::begin(folder));
  const fs::path database_copy = temporaries.database_copy();
  const fs::path bundle_temp = temporaries.bundle();
  if (stop.stop_requested()) return std::unexpected(backup_stop());

  TRY(vacuum_database_into(conn, database_copy));

  // Read from the live database, not from the copy; the lock taken above covers both reads.
  const auto files = TRY(list_stored_files(conn));
  auto media = TRY(media_entries_from_stored_files(files));
  std::stable_sort(
      media.begin(), media.end(),
      [](const BackupMediaEntry& a, const BackupMediaEntry& b) { return a.path < b.path; });

  BackupBundleRequest request;
  request.bundle_path = bundle_temp;
  request.database_path = database_copy;
  request.documents_root = documents_root;
  request.media = std::move(media);
  request.object_counts = object_counts;
  request.stop = stop;
  TRY(write_backup_zip(request));
  return publish_bundle(bundle_temp, final_path, folder, stop);
}

// A JSON export on its way to its final name: an unnamed file in the
// backup folder (O_TMPFILE), linked under the final name once it is whole
// and on disk, so that a killed export leaves nothing at all; where the file
// system has no unnamed files, a temporary of a run of its own
// (core/backup/backup_temporaries.hpp) renamed into place. Every failure:
// Gateway "Failed to write backup file: {error}" (or the temporaries' own).
class ExportFile {
 public:
  static Result<ExportFile> create(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) return ExportFile(fd);
    if (is_read_only_error(errno)) return std::unexpected(read_only_backup_folder(folder));
    // These three codes mean that unnamed files are not available here and lead to the named
    // temporary; other errors end the export.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return std::unexpected(failed(errno));
    BackupTemporaries claim = TRY(BackupTemporaries::begin(folder));
    // O_EXCL with O_CREAT insists on a new file, and an existing symbolic link under that name
    // makes the open fail too.
    fd = ::open(claim.export_file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0600);
    if (fd < 0) return std::unexpected(failed(errno));
    return ExportFile(fd, std::move(claim));
  }
  // Taking the descriptor and leaving -1 makes the source's destructor skip close, so it is closed
  // only once.
  ExportFile(ExportFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), claim_(std::move(other.claim_)) {}
  ExportFile& operator=(ExportFile&&) = delete;
  // The temporary goes with the claim (after a publication its name is
  // gone already).
  ~ExportFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> write(std::string_view text) {
    while (!text.empty()) {
      // A write may take only part of the text: if 600 of 1000 bytes are accepted, the loop goes
      // on with the remaining 400. EINTR means nothing was written, so the same range is tried
      // again.
      const ssize_t done = ::write(fd_, text.data(), text.size());
      if (done < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(failed(errno));
      }
      text.remove_prefix(static_cast<std::size_t>(done));
    }
    return {};
  }

  Result<void> publish(const fs::path& final_path) {
    if (::fsync(fd_) != 0) return std::unexpected(failed(errno));
    if (!claim_) {
      // An unnamed file gets its name by linking through its /proc entry, with AT_SYMLINK_FOLLOW
      // to reach the file behind that link. Unlike the rename below, linkat fails if the final
      // name exists.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, final_path.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return std::unexpected(failed(errno));
    } else if (::rename(claim_->export_file().c_str(), final_path.c_str()) != 0) {
      return std::unexpected(failed(errno));
    }
    (void)base::sync_folder(final_path.parent_path());
    return {};
  }

 private:
  explicit ExportFile(int fd, std::optional<BackupTemporaries> claim = std::nullopt)
      : fd_(fd), claim_(std::move(claim)) {}
  static CoreError failed(int error) {
    return store_gateway("Failed to write backup file", store_error_text(error));
  }

  int fd_;
  // The named temporary, on a file system without unnamed files.
  std::optional<BackupTemporaries> claim_;
};

// The JSON branch: the export in place at `final_path`.
Result<void> write_json_export_file(base::sqlite::Connection& conn, const fs::path& folder,
                                    const fs::path& final_path) {
  // A failed export returns before publish, and the destructor then closes the descriptor, on
  // which an unnamed file vanishes. `write` refers to `file`, so it must not be kept beyond this
  // function.
  ExportFile file = TRY(ExportFile::create(folder));
  const ExportWrite write = [&file](std::string_view text) { return file.write(text); };
  TRY(write_json_export(conn, write));
  return file.publish(final_path);
}

// Whether the file a row names is there (a regular file, links followed).
bool backup_file_exists(const BackupManifestRow& row) {
  if (!row.file_path) return false;
  struct stat info {};
  return ::stat(expand_path_vars(*row.file_path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A local backup's file name, when `path` names one.
bool names_local_backup(const fs::path& path) {
  return is_local_backup_file_name(path.filename().string());
}

// Whether the file a restored database's row names is the backup the row
// records (see keep_backups_in_restored_database).
bool restored_row_is_its_backup(const BackupManifestRow& row,
                                const std::vector<BackupManifestRow>& kept) {
  if (!row.file_path) return false;
  const std::string path = expand_path_vars(*row.file_path);
  // A path already known from `kept` is settled by comparing recorded values, with no hashing. The
  // first match decides, even if a later row has the same path.
  for (const BackupManifestRow& own : kept)
    if (own.file_path && expand_path_vars(*own.file_path) == path)
      return own.checksum == row.checksum && own.file_size == row.file_size;
  // For an unknown path the cheap checks come first: a row of 500 bytes against a file of 480 is
  // refused without reading it. A recorded size of 0 proves nothing, as it also stands for a size
  // that could not be read.
  if (row.file_size <= 0) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != row.file_size)
    return false;
  auto digest = sha256_file(fs::path(path));
  return digest && *digest == row.checksum;
}

// A restored database of an earlier version has no `home_id` column yet;
// its migration, at the next start, finds it there.
Result<void> ensure_home_column(base::sqlite::Connection& restored) {
  migration::SchemaManager schema(restored);
  TRY(schema.add_column_if_missing("backup_manifests", migration::backup_home_id_column()));
  return {};
}

}  // namespace

fs::path resolve_backup_dir(const std::optional<std::string>& configured, const fs::path& base) {
  // An empty setting counts as not set, so it does not turn into an empty path.
  if (configured && !configured->empty()) return fs::path(*configured);
  return base / kBackupsBucket;
}

Result<void> create_backup_dir(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(
        store_gateway("Failed to create backup directory", CoreError(ec).message()));
  }
  return {};
}

Result<BackupManifest> create_local_backup(const DbPool& db, std::string_view format,
                                           const fs::path& folder, std::stop_token stop) {
  const fs::path root = TRY(documents_root());
  return write_local_backup_file(db, format, folder, root, std::move(stop));
}

Result<BackupManifest> write_local_backup_file(const DbPool& db, std::string_view format,
                                               const fs::path& folder,
                                               const fs::path& documents_root,
                                               std::stop_token stop) {
  // Checked before the folder, the connection or a file is touched, so an unknown format leaves
  // nothing behind.
  if (format != "sqlite" && format != "json") {
    return std::unexpected(CoreError::validation("Unknown backup format \"" + std::string(format) +
                                                 "\": the formats are \"sqlite\" and \"json\""));
  }
  TRY(create_backup_dir(folder));
  const std::string id = new_uuid();
  const fs::path final_path =
      folder / local_backup_file_name(id, format, base::time::now_unix_seconds());

  // The connection comes before the stored-file lock, never while holding it.
  auto lease = TRY(db.acquire());
  base::sqlite::Connection& conn = *lease;
  // Taken once, before the copy, and used for the bundle and the row alike; rows added by others
  // while the backup runs can make the content differ from these counts.
  const std::string object_counts = backup_object_counts(conn);

  if (format == "sqlite") {
    TRY(write_sqlite_bundle(conn, folder, final_path, documents_root, object_counts, stop));
  } else {
    TRY(write_json_export_file(conn, folder, final_path));
  }

  // Reads the published file back, so the row describes what is under the final name.
  BackupFileRecord file = TRY(record_backup_file(final_path));

  // created_at is not set here, so the manifest is read back at the end instead of being built
  // from this row.
  entity::Active<BackupManifestRow> row;
  row.set(&BackupManifestRow::id, id)
      .set(&BackupManifestRow::version, std::string(format))
      .set(&BackupManifestRow::encrypted, 0)
      .set(&BackupManifestRow::checksum, std::move(file.checksum))
      .set(&BackupManifestRow::object_counts_json, object_counts)
      .set(&BackupManifestRow::source_app_version, std::string(base::kPackageVersion))
      .set(&BackupManifestRow::file_path,
           std::optional<std::string>(make_portable_path(final_path.string())))
      .set(&BackupManifestRow::file_size, file.size)
      .set(&BackupManifestRow::home_id, this_home_id());
  // A file without a row would not be listed or pruned, so a failed insert removes it again.
  if (auto inserted = entity::insert(conn, row); !inserted) {
    ::unlink(final_path.c_str());
    return std::unexpected(inserted.error());
  }
  return get_backup_manifest(conn, id);
}

Result<std::vector<BackupMediaEntry>> media_entries_from_stored_files(
    const std::vector<StoredFile>& files) {
  std::vector<BackupMediaEntry> entries;
  entries.reserve(files.size());
  for (const StoredFile& file : files) {
    // Checked before the cast: -1 as an unsigned 64-bit number would be 18446744073709551615. One
    // such row fails the whole list.
    if (file.size_bytes < 0) {
      return std::unexpected(
          CoreError::validation("Stored-file size is invalid for backup: " + file.id));
    }
    entries.push_back({file.storage_path, file.hash, static_cast<std::uint64_t>(file.size_bytes)});
  }
  return entries;
}

bool is_local_backup_file_name(std::string_view name) {
  return has_affixes(name, kLocalBackupPrefix, ".zip") ||
         has_affixes(name, kLocalBackupPrefix, ".json");
}

Result<std::vector<BackupManifest>> list_backup_manifests(base::sqlite::Connection& conn) {
  // Stamps count whole seconds: of two backups made in one second, the one
  // written later is the newer.
  auto rows = TRY(entity::find<BackupManifestRow>()
                      .order_by(entity::col(&BackupManifestRow::created_at) + " DESC")
                      .order_by("rowid DESC")
                      .all(conn));
  std::vector<BackupManifest> manifests;
  manifests.reserve(rows.size());
  for (auto& row : rows) manifests.push_back(from_row(std::move(row)));
  return manifests;
}

Result<BackupManifest> get_backup_manifest(base::sqlite::Connection& conn, std::string_view id) {
  const std::string key(id);
  auto row = TRY(entity::find_by_id<BackupManifestRow>(conn, key));
  if (!row) return std::unexpected(manifest_not_found(id));
  return from_row(std::move(*row));
}

Result<void> delete_backup_entry(base::sqlite::Connection& conn, std::string_view id) {
  // Reads the row first, for its path and so that an unknown id fails before a file is touched.
  // The file goes before the row: if the process ends in between, the row remains and the delete
  // can be repeated.
  const BackupManifest manifest = TRY(get_backup_manifest(conn, id));
  if (manifest.file_path) {
    std::error_code ec;
    const fs::path file(*manifest.file_path);
    // Only a backup file of ours: a row can name anything (a restored
    // database came from elsewhere), and a link is not followed.
    if (fs::is_regular_file(fs::symlink_status(file, ec)) && names_local_backup(file))
      fs::remove(file, ec);  // a file left behind is not an error
  }
  const std::string key(id);
  if (TRY(entity::delete_by_id<BackupManifestRow>(conn, key)) == 0) {
    return std::unexpected(manifest_not_found(id));
  }
  return {};
}

Result<std::vector<BackupManifestRow>> backup_rows_with_files(base::sqlite::Connection& conn) {
  auto rows = TRY(entity::find<BackupManifestRow>().all(conn));
  std::erase_if(rows, [](const BackupManifestRow& row) { return !backup_file_exists(row); });
  return rows;
}

Result<void> keep_backups_in_restored_database(base::sqlite::Connection& restored,
                                               const std::vector<BackupManifestRow>& kept) {
  // Must run before rows are read or written here through BackupManifestRow, which has a home_id
  // member.
  TRY(ensure_home_column(restored));
  const auto rows = TRY(entity::find<BackupManifestRow>().all(restored));
  std::vector<std::string> gone;
  std::vector<std::string> homeless;  // stay, recorded as a home not known
  // With restored rows b1 and b2 and kept rows b2 and b3, b1 is judged by its file, b2 is
  // rewritten only if it differs, and b3 is added.
  for (const BackupManifestRow& row : rows) {
    const bool replaced = std::any_of(
        kept.begin(), kept.end(), [&](const BackupManifestRow& own) { return own.id == row.id; });
    // A restored row with the id of a kept one is neither checked nor deleted; the kept row
    // replaces it below if they differ.
    if (replaced) continue;
    if (!restored_row_is_its_backup(row, kept)) {
      gone.push_back(row.id);
    } else if (!row.home_id) {
      homeless.push_back(row.id);
    }
  }
  std::vector<const BackupManifestRow*> added;
  for (const BackupManifestRow& row : kept) {
    const bool same = std::any_of(rows.begin(), rows.end(),
                                  [&](const BackupManifestRow& had) { return had == row; });
    if (!same) added.push_back(&row);
  }
  if (gone.empty() && homeless.empty() && added.empty()) return {};
  auto transaction = TRY(base::sqlite::Transaction::begin_immediate(restored));
  for (const std::string& id : gone) TRY(entity::delete_by_id<BackupManifestRow>(restored, id));
  for (const std::string& id : homeless) {
    // A value other than NULL keeps the row out of claim_unowned_backups, which matches NULL only.
    auto stmt = TRY(restored.prepare("UPDATE backup_manifests SET home_id = '' WHERE id = ?1"));
    TRY(stmt.bind(1, id));
    TRY(stmt.run());
  }
  for (const BackupManifestRow* row : added) TRY(entity::replace_whole(restored, *row));
  TRY(transaction.commit());
  return {};
}

Result<void> record_backup_in_restored_database(base::sqlite::Connection& restored,
                                                const BackupManifestRow& row) {
  TRY(ensure_home_column(restored));
  auto transaction = TRY(base::sqlite::Transaction::begin_immediate(restored));
  TRY(entity::replace_whole(restored, row));
  TRY(transaction.commit());
  return {};
}

std::string replaced_home_backup_file_name(std::string_view restore_id) {
  // For restore id "r1" the name is tarsk-backup-before-restore-r1.zip. Prefix and ending satisfy
  // is_local_backup_file_name, without which delete_backup_entry would leave the file in place.
  return std::string(kLocalBackupPrefix) + "before-restore-" + std::string(restore_id) + ".zip";
}

Result<BackupManifestRow> write_replaced_home_backup(const ReplacedHomeBackup& request) {
  TRY(create_backup_dir(request.folder));
  const fs::path final_path = request.folder / replaced_home_backup_file_name(request.restore_id);
  const BackupTemporaries temporaries = TRY(BackupTemporaries::begin(request.folder));
  const fs::path bundle_temp = temporaries.bundle();

  BackupBundleRequest bundle;
  bundle.bundle_path = bundle_temp;
  bundle.database_path = request.database;
  bundle.documents_root = request.documents_root;
  bundle.documents_folder = request.documents_folder;
  bundle.object_counts = "{}";
  bundle.master_key_path = request.master_key_path;
  bundle.workspace_folder = request.workspace_folder;
  bundle.media_check = MediaCheck::LeaveOutUnusable;
  bundle.stored = true;
  // Opened read-only, as this is the database being packed. A failure to open, list or convert is
  // passed over and the bundle is still written; one negative file size empties the whole media
  // list, since the conversion is all or nothing.
  if (auto opened = base::sqlite::Connection::open(request.database,
                                                   base::sqlite::Connection::Mode::ReadOnly)) {
    bundle.object_counts = backup_object_counts(*opened);
    if (auto files = list_stored_files(*opened))
      if (auto media = media_entries_from_stored_files(*files)) bundle.media = std::move(*media);
  }
  // Its checksum is read back from the file as the write goes.
  BackupFileRecord file;
  file.checksum = TRY(write_backup_zip_with_checksum(bundle));
  struct stat st {};
  // Measured under the temporary name, since the rename does not change the content. A failure
  // leaves the size at 0.
  if (::stat(bundle_temp.c_str(), &st) == 0) file.size = static_cast<std::int64_t>(st.st_size);
  // An empty stop token never reports a stop, so this backup cannot be stopped between flush and
  // rename.
  TRY(publish_bundle(bundle_temp, final_path, request.folder, {}));

  // The row is returned, not inserted, so the backup stays unrecorded until the caller stores it.
  BackupManifestRow row;
  row.id = request.backup_id;
  row.version = std::string(backup_format::kSqlite);
  row.created_at = request.created_at;
  row.checksum = std::move(file.checksum);
  row.object_counts_json = bundle.object_counts;
  row.source_app_version = std::string(base::kPackageVersion);
  row.file_path = make_portable_path(final_path.string());
  row.file_size = file.size;
  row.home_id = this_home_id();
  return row;
}

Result<std::uint32_t> prune_local_backups(base::sqlite::Connection& conn, std::uint32_t keep,
                                          const std::optional<std::string>& home_id,
                                          std::string_view made) {
  // 0 means no limit here, not that no backup stays.
  if (keep == 0) return 0u;
  auto backups = TRY(list_backup_manifests(conn));
  // Optionals compare as wholes: an absent home_id selects only rows whose home_id is NULL.
  std::erase_if(backups, [&](const BackupManifest& backup) { return backup.home_id != home_id; });
  const bool spared =
      !made.empty() && std::any_of(backups.begin(), backups.end(),
                                   [&](const BackupManifest& backup) { return backup.id == made; });
  // `made` takes one of the places in advance. With keep 3, five backups and `made` among them,
  // the count starts at 1, the two newest others bring it to 3 and two are deleted.
  std::uint32_t kept = spared ? 1 : 0;
  std::uint32_t deleted = 0;
  for (const BackupManifest& backup : backups) {
    if (spared && backup.id == made) continue;
    if (++kept <= keep) continue;
    // The list is newest first, so the surplus reached here is the oldest. An error ends the loop
    // with the earlier deletions done.
    TRY(delete_backup_entry(conn, backup.id));
    ++deleted;
  }
  return deleted;
}

Result<void> claim_unowned_backups(base::sqlite::Connection& conn, std::string_view home_id) {
  auto stmt = TRY(conn.prepare("UPDATE backup_manifests SET home_id = ?1 WHERE home_id IS NULL"));
  TRY(stmt.bind(1, home_id));
  TRY(stmt.run());
  return {};
}

Result<std::size_t> adopt_inherited_backups(base::sqlite::Connection& conn,
                                            std::string_view home_id) {
  // Rows with NULL are left to claim_unowned_backups, and rows already under this home are
  // excluded so that the returned count has only real changes.
  auto stmt = TRY(conn.prepare(
      "UPDATE backup_manifests SET home_id = ?1 WHERE home_id IS NOT NULL AND home_id != ?1"));
  TRY(stmt.bind(1, home_id));
  TRY(stmt.run());
  return static_cast<std::size_t>(conn.changes());
}

Result<std::size_t> adopt_backups_of(base::sqlite::Connection& conn,
                                     const std::vector<std::string>& former_ids,
                                     std::string_view home_id) {
  std::size_t adopted = 0;
  for (const std::string& former : former_ids) {
    // Skipped because setting a row to the value it has still counts as a change in SQLite and
    // would inflate the result.
    if (former == home_id) continue;
    auto stmt = TRY(conn.prepare("UPDATE backup_manifests SET home_id = ?1 WHERE home_id = ?2"));
    TRY(stmt.bind(1, home_id));
    TRY(stmt.bind(2, former));
    TRY(stmt.run());
    // changes() speaks of the latest statement only, so it is added up after each run.
    adopted += static_cast<std::size_t>(conn.changes());
  }
  return adopted;
}

}  // namespace tarsk::core
