#pragma once

// Restore staging: a backup source (a bundle, or a bare database file)
// becomes `.pending-restore` in the home folder, a verified payload and its
// manifest, published with one rename that never replaces, for the next
// start to apply before the database opens. Nothing live changes here.
//
// The folder is built as `.pending-restore.{restore id}.migrating` (created
// exclusively) and removed with everything in it on every failure. An empty
// source is refused (Validation "Restore source is empty: {source}"). When
// the context names what the source must be (a local backup's row), the
// source is first copied into the folder and the copy checked, its size
// (when the record has one) and then its SHA-256: Validation "Backup file
// {source} is {n} bytes, but its record says {size}", "Backup file {source}
// does not match its recorded checksum"; everything after reads that copy,
// never the source again. A bundle goes through `verify_backup_bundle`; any
// other source is copied as the database. A staged `master.key` must be 32
// bytes. Before each copy, and before a bundle is extracted, the home's
// volume must have the room the restore needs
// (core/backup/restore_space.hpp: Gateway "Not enough free space to
// restore: {needed} needed, {free} free").
//
// The staged database must be one the program can start on: it opens as
// SQLite (else the labelled "prepare pending restore statement: …"),
// `PRAGMA quick_check(1)` says "ok" (Validation "Pending restore database
// quick_check failed: {text}"), it holds the migration ledger with at least
// one row (Validation "Pending restore database is not a Tarsk database"),
// the ledger names no migration this build lacks (Validation "Pending
// restore database was written by a newer version of Tarsk"), and, migrated
// to this build's version, its schema is this build's
// (core/pending_restore/schema_check.hpp: Validation "Backup database schema
// does not match this version of Tarsk: {difference}"). Its full-text and
// vector indexes are then checked, a damaged full-text index rebuilt from
// its content table (core/pending_restore/derived_indexes.hpp: Validation
// "Backup database index {name} is damaged and cannot be rebuilt:
// {problem}" for one that cannot be).
//
// The documents root stays the user's: the staged database's
// `documents_root_override` setting is taken only when it is the documents
// root in use or the fallback (the platform default) root; any other value
// keeps the root in use, with the warning "Restored documents root override
// is not this computer's documents root; keeping the current one". Without
// an override the fallback root applies.
//
// The staged database's backup list keeps the backups that still exist:
// the rows the context hands over (the running program's rows whose file
// exists) are written in, replacing a row of the same id, and the database's
// own rows stay only for files that are the backups they record
// (`keep_backups_in_restored_database`); its record of remote bundles gets
// the context's (`keep_remote_uploads_in_restored_database`), so that the
// restored home carries both homes' history on. Its `documents_root_override` row
// is made to say the root decided (`record_documents_root_decision`), so
// that the apply has nothing to write into it. The database is changed only
// when there is something to change. These writes come right after the
// ledger's and the schema's checks, which take a few milliseconds; the
// checks that read the whole file (quick_check and the indexes') then run
// on the database as written, beside its digest and its flush, and their
// failures count before those of the writes, in the order the checks one
// after the other would meet them. The payload is then listed with every
// file flushed (a file the bundle's verifier wrote, or the database staging
// wrote, that nothing changed since takes the digest taken as it was
// written), and its fingerprint (`payload_fingerprint`) written beside the
// manifest.
//
// With a record, the source is read once: the copy is made on a thread of
// its own (core/pending_restore/bundle_copy.hpp) while the bundle is
// verified and extracted from it, and what the verifier found counts only
// once the copy has passed its checks, which come first.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"

#include "core/entity/backup_manifests.hpp"
#include "core/entity/remote_backup_uploads.hpp"
#include "core/error.hpp"
#include "core/pending_restore/restore_manifest.hpp"

namespace tarsk::core::pending_restore {

// What a source must be: the size (0 or less: not recorded) and SHA-256 its
// record gives.
struct ExpectedSource {
  std::int64_t size = 0;
  std::string sha256;
};

// A remote backup run ("webdav", "s3") that the restore cut short, and when
// it started (RFC 3339).
struct CutBackupRun {
  std::string service;
  std::string started_at;
};

// What the running program tells staging about itself.
struct StagingContext {
  // The documents root in use; none: the fallback root is the one in use.
  std::optional<std::filesystem::path> current_documents_root;
  // Backup rows the restored database keeps (placeholder paths as stored).
  std::vector<BackupManifestRow> kept_backups;
  // The running home's record of the remote bundles it sent, and the
  // remote bundle restored (core/backup/remote_upload_record.hpp), which
  // the restored database's record gets.
  std::vector<RemoteBackupUploadRow> kept_uploads;
  // What the source must be, when a record says so.
  std::optional<ExpectedSource> expected_source;
  // The remote backup runs the restore stopped: the staged database says
  // they were running when the program ended, so that the next start
  // records them failed.
  std::vector<CutBackupRun> cut_backup_runs;
};

// The id of the staged restore (the name of its manifest's `restore_id`).
Result<std::string> stage_pending_restore(const std::filesystem::path& source,
                                          const std::filesystem::path& home,
                                          const std::filesystem::path& fallback_documents_root,
                                          const StagingContext& context = {});

// A path setting as the settings table stores it (JSON text of a string, or
// the plain text itself), trimmed: none when it is empty, blank, or JSON of
// anything but a non-blank string.
std::optional<std::string> stored_path_setting(std::string_view stored);

// The stored text of one settings row of a database opened outside the pool
// (core/pending_restore/restore_database.hpp): none without the row or the
// table. The failures of that access.
Result<std::optional<std::string>> read_stored_setting(base::sqlite::Connection& conn,
                                                       std::string_view key);

// Whether the `documents_root_override` row of a restored database
// (opened outside the pool) says what was decided: `root`'s text in any
// stored form, or, for no root, no row or a null or blank value. Validation
// "Restored database cannot persist its documents root because settings is
// missing" for a root and no settings table; else the failures of that
// access.
Result<bool> documents_root_row_says(base::sqlite::Connection& conn,
                                     const std::optional<std::string>& root);

// Makes the row say it, when it does not: one transaction that writes the
// root's text unchanged, or deletes the row for no root. The failures above,
// the statement's, or Gateway "Failed to update restored documents root:
// {error}; SQLite rollback failed: {error}".
Result<void> record_documents_root_decision(base::sqlite::Connection& conn,
                                            const std::optional<std::string>& root);

// Whether the file begins with a ZIP signature (one read of 4 bytes). Io.
Result<bool> is_zip_file(const std::filesystem::path& path);

struct RestoredDocumentsRoot {
  std::filesystem::path documents_root;
  std::optional<std::filesystem::path> documents_root_override;
};

// `current_root` none: the fallback root is the one in use.
Result<RestoredDocumentsRoot> read_restored_documents_root(
    const std::filesystem::path& database, const std::filesystem::path& fallback_root,
    const std::optional<std::filesystem::path>& current_root = std::nullopt);

// The candidate made canonical up to its nearest existing ancestor, the
// missing levels appended. The folders are not created.
Result<std::filesystem::path> check_documents_root_path(const std::filesystem::path& candidate);

// Staging's refusal while the restore a start applied still cleans up
// (Validation).
inline constexpr std::string_view kPreviousRestoreFinishing =
    "The previous restore is still finishing (its clean-up and the backup of the data it "
    "replaced); try again once it has";

// The one spelling of a documents root that a restore compares and plans
// with, however it was reached (a link on the way, a trailing slash, "."
// levels): `check_documents_root_path`'s, or, where that fails, the path
// with "." and empty levels dropped.
std::filesystem::path canonical_documents_root(const std::filesystem::path& root);

// Every regular file under the payload folder, sorted component by
// component (bytes), with its size and digest (the files are read on a few
// threads). Links are refused. `Flushed`: each file's data is also flushed
// to disk, as staging leaves the payload, so that the start-up apply can
// link the files into place instead of copying them.
enum class PayloadListing { Read, Flushed };
Result<std::vector<PayloadFile>> list_restore_payload(
    const std::filesystem::path& payload, PayloadListing listing = PayloadListing::Read);

// What staging saw of the payload's files, as one digest (SHA-256, 64
// lower-case hexadecimal digits) of each file's path, device, inode, mode,
// link count, size and its modification and change times: any change since
// (a write, a new link, a file replaced, added or removed) changes it, and
// the change time is the system's to set. Staging writes it, once the files
// are listed and flushed, to `kPayloadFingerprintName` in the staging
// folder; the apply reads the payload again only when the two differ. The
// failures of reading the folder and of `lstat` (Io).
struct PayloadFingerprint {
  std::vector<PayloadFile> files;   // in listing order, without digests
  std::vector<struct stat> states;  // what lstat said of each, in that order
  std::string digest;
};
Result<PayloadFingerprint> payload_fingerprint(const std::filesystem::path& payload);
inline constexpr std::string_view kPayloadFingerprintName = "payload-fingerprint";

}  // namespace tarsk::core::pending_restore
