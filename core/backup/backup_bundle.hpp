#pragma once

// The backup bundle: one ZIP archive (core/backup/zip_writer.hpp) holding
// everything a restore needs, and its only writer, `write_backup_zip`.
//
// Entries, file entries only, in this order:
//   1. tarsk.db        the database file handed in (a snapshot nothing else
//                      writes to)
//   2. metadata.json   `BackupMetadata` (below)
//   3. master.key      the master key file, when a path is given and exists
//   4. documents/...   the prepared media files in media order, or, in the
//                      whole-folder mode, every file under the documents
//                      folder in walk order
//   5. workspace/...   every file under the workspace folder, in walk order
// Entry names use "/" between components; a name that is not valid UTF-8
// is written with U+FFFD for its bad bytes. `tarsk.db` and `master.key`
// carry the time taken when the archive is started, `metadata.json` a
// second time taken just before it is written; each `documents/` and
// `workspace/` entry is stamped with its file's permission bits and
// modification time (core/backup/zip_writer.hpp `FileStamp`), which a
// restore gives back.
//
// `metadata.json` is two-space indented JSON without a final newline, keys
// in this order: version (2), app_version, created_at (RFC 3339 UTC,
// "+00:00"), platform ("linux"), arch, hostname (`local_hostname`),
// db_checksum (SHA-256 of the tarsk.db bytes), include_documents,
// include_all_documents, include_workspace, object_counts (the caller's
// text as a JSON string), media_files ([{path, sha256, size}] in media
// order). The include flags say what the caller asked for, not what exists.
//
// Files are streamed through the digest and the compressor in blocks; the
// database, the media and the walked files are never held whole. The
// writer does not snapshot the database and takes no lock: callers hand it
// a copy and hold the stored-file lock (core/stored_file_lock.hpp) while it
// runs, so that the media it checks and then stores do not change between
// the two reads.
//
// Every failure is a `CoreError` (Gateway unless said); after a failure
// past media preparation the partial archive stays at the bundle path and
// removing it is the caller's task.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarsk::core {

// One stored file the bundle promises, as the caller's records describe it.
struct BackupMediaEntry {
  std::string path;    // relative storage path: images/ or files/ and a name
  std::string sha256;  // recorded digest, 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  bool operator==(const BackupMediaEntry&) const = default;
};

// A media entry checked against the file it names.
struct PreparedBackupMedia {
  std::string path;
  std::filesystem::path file;  // resolved under the documents root
  std::string sha256;
  std::uint64_t size = 0;
};

// What media preparation does with an entry it cannot take.
enum class MediaCheck {
  // Fails the bundle (every backup the user asks for).
  RequireAll,
  // Leaves the entry out of the bundle and its media list: the bundle keeps
  // what there is (the start-up apply's copy of the home a restore
  // replaces, which must not fail for a stored file the home lost).
  LeaveOutUnusable,
};

struct BackupBundleRequest {
  std::filesystem::path bundle_path;  // created, or truncated
  std::filesystem::path database_path;
  std::filesystem::path documents_root;
  std::vector<BackupMediaEntry> media;
  // Whole-folder mode for documents/ (the media list is then not written).
  std::optional<std::filesystem::path> documents_folder;
  std::optional<std::filesystem::path> workspace_folder;
  std::optional<std::filesystem::path> master_key_path;
  std::string object_counts;
  MediaCheck media_check = MediaCheck::RequireAll;
  // Entries stored as they are, not deflated (a bundle that must cost no
  // more than a copy to write).
  bool stored = false;
  // A stop ends the write at its next block with Gateway "Backup stopped".
  std::stop_token stop;
};

// The most of `metadata.json` the bundle reader takes (its media list holds
// about 160 bytes a stored file, so some 200,000 stored files); the writer
// refuses to make a bundle the reader would refuse.
inline constexpr std::uint64_t kMaxBundleMetadataBytes = 32u << 20;

// The message of a write ended by its stop token.
inline constexpr std::string_view kBackupStoppedMessage = "Backup stopped";

// Writes the bundle (see above). The media are prepared
// (`prepare_backup_media`) beside the database's copy; their failure is the
// write's, whatever else failed, and removes the file begun. Failures:
//   "Failed to create ZIP file: {error}", "Failed to read database: {error}",
//   "ZIP error: {error}" (an entry cannot be started),
//   "ZIP write error: {error}" (its data cannot be written; an entry that
//     reaches 4 GiB: "ZIP write error: Large file option has not been set"),
//   "JSON error: {error}", "Backup metadata.json would be larger than
//   {kMaxBundleMetadataBytes} bytes ({n} stored files)",
//   "Failed to read master.key: {error}",
//   "Failed to read required media {path}: {error}",
//   "Path error: {error}", "Read error: {error}" (a walked file),
//   "Failed to read directory: {error}", "Dir entry error: {error}",
//   "ZIP finalize error: {error}".
Result<void> write_backup_zip(const BackupBundleRequest& request);

// The same, returning the SHA-256 (hex) of the file written: read back from
// the file on a thread of its own, each stretch once it is final, so that
// it costs no pass after the write. One more failure: "Failed to read file
// for checksum: {error}".
Result<std::string> write_backup_zip_with_checksum(const BackupBundleRequest& request);

// Sorts the entries by path (byte order, stable), drops an entry equal in
// all three fields to the one before it, then checks each in order:
//   - a path met again with another digest or size: Validation
//     "Stored-file metadata disagrees for backup path: {path}";
//   - `resolve_stored_file_path`'s refusal, passed on;
//   - not a regular file (a folder, a link, nothing): NotFound
//     "Required backup media is missing: {path}";
//   - unreadable: "Failed to read required backup media {path}: {error}";
//   - size or digest (exact text) not as recorded: Validation
//     "Required backup media does not match stored-file metadata: {path}".
// With MediaCheck::LeaveOutUnusable each of these leaves the entry out
// instead (a stop still ends the call).
Result<std::vector<PreparedBackupMedia>> prepare_backup_media(
    const std::filesystem::path& documents_root, const std::vector<BackupMediaEntry>& media,
    std::stop_token stop = {}, MediaCheck check = MediaCheck::RequireAll);

// The size of a stored bundle (`BackupBundleRequest::stored`), counted as
// its writer lays it out: each file's bytes and its entry's local and
// central headers with its name twice and their fields (its record at its
// usual size: a file with extended attributes or holes adds theirs), an
// entry for each folder on the way to a file, each stored file's line in
// metadata.json's media list, and the metadata and end records.
class StoredBundleSize {
 public:
  // A file entry of that name ("documents/images/a.png").
  void file(std::string_view name, std::uint64_t size) { file_in("", name, size); }
  // The same for the name `folder` + `rest` ("documents/images/" and
  // "a.png"), without making it: a replaced folder of images holds
  // thousands.
  void file_in(std::string_view folder, std::string_view rest, std::uint64_t size);
  // A stored file's line in the media list (its storage path).
  void media(std::string_view path, std::uint64_t size);
  std::uint64_t bytes() const;

 private:
  // Counts the folder entry of `folder` (ending with '/') and of those
  // above it, each once.
  void folder(std::string_view folder);
  std::uint64_t bytes_ = 0;
  std::set<std::string, std::less<>> folders_;
};

// Every file under `folder`, depth first in listing order (not sorted):
// nothing when `folder` is not a directory or is named
// ".tarsk-skills-runtime" (such folders are skipped at any depth); links
// are neither listed nor followed.
Result<std::vector<std::filesystem::path>> collect_bundle_files(
    const std::filesystem::path& folder);

// The computer's name: the trimmed output of the `hostname` command, or
// "unknown" when it cannot run, prints nothing or prints what is not UTF-8.
std::string local_hostname();

// "tarsk-backup-{local %Y%m%d_%H%M%S}-{first 8 characters of id}.zip" for
// the "sqlite" format, ".json" for any other.
std::string local_backup_file_name(std::string_view id, std::string_view format,
                                   std::int64_t unix_seconds);

// "tarsk-backup-{local %Y%m%d_%H%M%S}.{local_hostname()}.zip": the name of
// a bundle sent to a remote store (the host name is not cleaned).
std::string backup_file_name();
std::string backup_file_name(std::int64_t unix_seconds, std::string_view hostname);

}  // namespace tarsk::core
