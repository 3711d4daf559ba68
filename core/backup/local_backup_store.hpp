#pragma once

// Local backups: files in one backup folder, each recorded by a row of
// `backup_manifests`. This store resolves and creates the folder, writes a
// backup (a "sqlite" bundle, core/backup/backup_bundle.hpp, or a "json"
// export, core/backup/json_export.hpp) and its
// row, lists and reads the rows, deletes a backup and prunes the oldest.
//
// Names in the backup folder:
//   tarsk-backup-{local %Y%m%d_%H%M%S}-{8 hex digits of the id}.zip | .json
// A bundle's database snapshot and the bundle being written are temporaries
// of a run of its own in the folder's ".tarsk-temporaries"
// (core/backup/backup_temporaries.hpp), the bundle renamed into place when
// whole; a writer that was killed leaves them, and the start-up sweep and
// the next bundle written into the folder remove them (never those of a run
// under way). A JSON export has no name until it is whole (on a file system
// without unnamed files: a temporary of the same kind, which a killed
// export leaves for the same sweep).
//
// A backup exists once its row exists: the file is put in place first
// (renamed from its temporary name, then the folder flushed), the row is
// inserted after it. A crash between the two leaves a file without a row,
// which nothing here lists or removes.
//
// Reading expands the path placeholders the row was written with. Listing,
// deletion and pruning take no lock: two deletions of one backup meet as
// NotFound.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/backup/backup_bundle.hpp"
#include "core/db.hpp"
#include "core/entity/backup_manifests.hpp"
#include "core/error.hpp"
#include "core/types/stored_file.hpp"

namespace tarsk::core {

// One local backup as the reading operations return it.
struct BackupManifest {
  std::string id;
  std::string version;     // the format text: "sqlite" or "json"
  std::string created_at;  // "%Y-%m-%d %H:%M:%S" UTC
  bool encrypted = false;
  std::string checksum;
  std::string object_counts_json;
  std::string source_app_version;
  // Absolute path of the backup file (placeholders expanded), when recorded.
  std::optional<std::string> file_path;
  std::int64_t file_size = 0;
  // The home that wrote it (core/backup/home_identity.hpp), as recorded.
  std::optional<std::string> home_id;

  bool operator==(const BackupManifest&) const = default;
};

// The configured folder when it is set and not empty (used as it stands:
// not trimmed, not required to be absolute), else "backups" under `base`.
std::filesystem::path resolve_backup_dir(const std::optional<std::string>& configured,
                                         const std::filesystem::path& base);

// Creates the folder with its missing parents; an existing folder is fine.
// Gateway "Failed to create backup directory: {error}".
Result<void> create_backup_dir(const std::filesystem::path& folder);

// `write_local_backup_file` into `folder` with the documents root of this
// moment. Format "sqlite" writes a bundle, "json" a JSON export (the row's
// `version` is the format); any other text is refused, since no restore
// would take what it wrote.
Result<BackupManifest> create_local_backup(const DbPool& db, std::string_view format,
                                           const std::filesystem::path& folder,
                                           std::stop_token stop = {});

// Writes one backup and its row; returns the row as read back. In order:
// the folder is created; an id and the file name are made; the rows of
// conversations, messages and providers are counted ({"conversations":n,
// "messages":n,"providers":n}, a failed count is 0); the file is written;
// its size (0 when unreadable) and SHA-256 are taken; the row is inserted,
// recording this home's id (`this_home_id`), and on failure the file is
// removed again.
//
// A bundle: with a connection taken first, under the stored-file lock, the
// folder's stale temporary files are removed, the database is copied with
// `VACUUM INTO` to the temporary database name, the stored files are
// listed, the bundle is written to the temporary bundle name, flushed to
// disk and renamed to the final name, the folder is flushed; both temporary
// files are removed on every path. A JSON export, without the lock, is
// written as its rows are read into an unnamed file in the folder, which
// gets the final name once it is whole and on disk.
//
// A stop (the token) before the bundle is in place ends the call with
// Gateway "Backup stopped", leaving nothing behind; after that the backup
// is completed.
//
// Failures (Gateway unless said): Validation "Unknown backup format
// \"{format}\": the formats are \"sqlite\" and \"json\"" (before anything is
// written), the temporaries' "Backup folder is read-only: {folder}",
// "Failed to create backup directory:
// {error}", "VACUUM INTO
// failed: {database error}", the database error (stored files, tables, the
// row), Validation "Stored-file size is invalid for backup: {id}", the
// bundle writer's errors, "Failed to sync SQLite backup bundle: {error}",
// "Failed to publish SQLite backup bundle: {error}", "Failed to write backup
// file: {error}", "Failed to read file for checksum: {error}".
Result<BackupManifest> write_local_backup_file(const DbPool& db, std::string_view format,
                                               const std::filesystem::path& folder,
                                               const std::filesystem::path& documents_root,
                                               std::stop_token stop = {});

// The media entries of the stored-file records, in the same order (path,
// hash, size). A negative size fails the whole conversion with Validation
// "Stored-file size is invalid for backup: {id}".
Result<std::vector<BackupMediaEntry>> media_entries_from_stored_files(
    const std::vector<StoredFile>& files);

// The object counts of a backup: {"conversations":n,"messages":n,
// "providers":n}, compact, each the table's row count (0 when the count
// fails).
std::string backup_object_counts(base::sqlite::Connection& conn);

// Copies the database with "VACUUM INTO '{path}'" (the path's bytes, each
// quote doubled). Gateway "VACUUM INTO failed: {database error}".
Result<void> vacuum_database_into(base::sqlite::Connection& conn,
                                  const std::filesystem::path& copy);

// Whether a file name is one this store gives its backups:
// "tarsk-backup-" … ".zip" or ".json".
bool is_local_backup_file_name(std::string_view name);

// Every row, newest `created_at` first; of rows of the same second, the one
// written later first. Database errors only.
Result<std::vector<BackupManifest>> list_backup_manifests(base::sqlite::Connection& conn);

// NotFound "BackupManifest {id}" without a row.
Result<BackupManifest> get_backup_manifest(base::sqlite::Connection& conn, std::string_view id);

// Removes the backup file, then the row. The file goes only when it is a
// regular file (not a link) with a local backup's name; any other path the
// row names (a restored database can name any file) is left alone and only
// the row goes. A failed removal is ignored. NotFound "BackupManifest {id}"
// when there is no row, before or at the deletion.
Result<void> delete_backup_entry(base::sqlite::Connection& conn, std::string_view id);

// The rows (as stored, placeholder paths kept) of the backups whose file
// still exists: a row without a path names no file and is left out.
Result<std::vector<BackupManifestRow>> backup_rows_with_files(base::sqlite::Connection& conn);

// Brings the backup list of a restored database (a connection of its own,
// outside the pool) up to the backups that exist now, in one transaction:
// every row of `kept` (the running program's own rows) is written in,
// replacing a row of the same id, and each other row the restored database
// brings stays only when its file is the backup it records, so that a
// bundle's rows can never make a deletion or a prune remove a file that is
// not that backup: a row naming the file of a row of `kept` stays when it
// records the same size and checksum; any other row when its file is a
// regular file of the recorded size (a size of 0 or less records none, and
// such a row goes) whose SHA-256 is the recorded checksum. A row the
// database brings that stays is the restored home's history, which this
// home carries on; it keeps the home it records, or, without one, gets ""
// (a home not known). A database
// of an earlier version gets the `home_id` column first. Nothing is written
// when nothing would change. Database errors only.
Result<void> keep_backups_in_restored_database(base::sqlite::Connection& restored,
                                               const std::vector<BackupManifestRow>& kept);

// Adds one backup's row to a restored database (a connection of its own),
// replacing a row of the same id (the `home_id` column added first to a
// database of an earlier version). Database errors only.
Result<void> record_backup_in_restored_database(base::sqlite::Connection& restored,
                                                const BackupManifestRow& row);

// The backup of the home a restore replaced, written once the restored
// home runs from the files the apply kept of the replaced one
// (core/pending_restore/replaced_home.hpp). Nothing else uses those files.
struct ReplacedHomeBackup {
  std::filesystem::path database;  // the kept database file
  std::filesystem::path folder;    // the backup folder
  std::filesystem::path documents_root;
  // The kept documents, bundled whole (the replaced files that are not
  // stored files too); none: only the stored files the database names.
  std::optional<std::filesystem::path> documents_folder;
  std::string restore_id;
  std::string backup_id;   // the row's id, named when the restore was applied
  std::string created_at;  // the row's created_at (the time of the restore)
  std::optional<std::filesystem::path> master_key_path;
  std::optional<std::filesystem::path> workspace_folder;
};

// "tarsk-backup-before-restore-{restore id}.zip": one name per staged
// restore, so that an attempt the process did not finish is replaced by the
// next attempt, never kept beside it.
std::string replaced_home_backup_file_name(std::string_view restore_id);

// Writes the "sqlite" bundle of the replaced home into the folder (created
// when missing), its entries stored rather than deflated so that it costs
// about a copy, and returns its row, to be recorded in the live database.
// The database is bundled as its file stands (the apply folded its WAL in);
// its stored files are read from it, and those missing or not matching
// their record are left out of its media list (MediaCheck::LeaveOutUnusable);
// the documents folder whole when given, the master key and the workspace
// folder when given. The bundle is written under the
// temporary bundle name, flushed and renamed over the final name; the
// temporary goes on every path. Failures: those of `create_backup_dir`, of
// the bundle writer, "Failed to sync SQLite backup bundle: {error}",
// "Failed to publish SQLite backup bundle: {error}", "Failed to read file
// for checksum: {error}".
Result<BackupManifestRow> write_replaced_home_backup(const ReplacedHomeBackup& request);

// Deletes every backup of the home `home_id` (the rows that record it)
// after the newest `keep` (list order, newest of the surplus first) and
// returns how many went; `made` (the backup just written) is always kept
// and counted, whatever the clock said when it was made. The rows of
// another home (a copy's history from before the copy, the restored home's
// history a restore brought, "" for a home not known) are that home's, and
// are never pruned here; another home's backups in a shared folder are not
// in the record at all. The first failure stops and is returned, deletions
// before it stay. `keep` 0 deletes nothing (a keep count of 0 means the
// count is not limited, never "delete them all").
Result<std::uint32_t> prune_local_backups(base::sqlite::Connection& conn, std::uint32_t keep,
                                          const std::optional<std::string>& home_id,
                                          std::string_view made = {});

// Records `home_id` in every row of another home (what a copy or a restore
// brought): `adopt_former_backups`. How many rows; database errors only.
Result<std::size_t> adopt_inherited_backups(base::sqlite::Connection& conn,
                                            std::string_view home_id);

// Records `home_id` in every row without a home: the rows written before
// homes had ids, which this home's database held. Rows a restore brought
// never lack one (see keep_backups_in_restored_database). Database errors
// only.
Result<void> claim_unowned_backups(base::sqlite::Connection& conn, std::string_view home_id);

// Records `home_id` in every row that one of `former_ids` wrote (a former
// id of this home's, core/backup/home_identity.hpp). How many rows;
// database errors only.
Result<std::size_t> adopt_backups_of(base::sqlite::Connection& conn,
                                     const std::vector<std::string>& former_ids,
                                     std::string_view home_id);

}  // namespace tarsk::core
