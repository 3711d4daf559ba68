#pragma once

// The bundle a remote backup run uploads: a snapshot of the database and a
// bundle made from it in the local backup folder, both removed again when
// the returned value goes, whatever happened in between.
//
// Both are temporaries of a run of their own in the backup folder
// (core/backup/backup_temporaries.hpp), so two runs of the same second (a
// manual and a scheduled one) never touch each other's files and the
// start-up sweep takes them only once the run is over. The remote name is
// chosen by the caller (`backup_file_name`).
//
// Under the stored-file lock (taken after a database connection, held from
// before the copy until the bundle is written, and never across a network
// transfer): the database is copied with VACUUM INTO, the rows of
// conversations, messages and providers are counted, the stored files are
// listed, and the bundle is written with the documents root as the base of
// the stored-file paths, the whole documents root when `include_documents`
// is set and it exists, `workspace` of the home folder when it exists, and
// the home folder's `master.key`.
//
// Failures are `RemoteBundleFailure`s: the snapshot's "VACUUM INTO failed:
// {database error}" and the media list's "Stored-file size is invalid for
// backup: {id}" are shown by a run as they stand, every other error as its
// `CoreError` display text (the documents root, the stored files, the bundle
// writer's "Gateway error: …", "Gateway error: Backup stopped" after a stop,
// "Gateway error: Backup folder is read-only: {folder}").

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/backup/backup_temporaries.hpp"
#include "core/db.hpp"
#include "core/error.hpp"

namespace tarsk::core {

struct RemoteBundleRequest {
  std::filesystem::path backup_folder;  // exists
  std::filesystem::path app_dir;        // the home folder
  bool include_documents = false;
  // The home's id, written into the run's `owner_marker` file (the id and a
  // line feed) once the bundle is whole, for the remote owner marker
  // (core/backup/remote_backup_names.hpp).
  std::string home_id;
  std::stop_token stop;
};

// The local files of one run (`database_copy`, `bundle`), kept from the
// start-up sweep by the run's lock; it removes them when it goes, or at
// `remove`.
using RemoteBundleFiles = BackupTemporaries;

// Why a bundle could not be written, and how a run words it.
struct RemoteBundleFailure {
  CoreError error;
  // The run shows the message without the variant's prefix.
  bool shown_bare = false;

  std::string text() const { return shown_bare ? error.message() : error.display(); }
};

// Writes an owner marker's content, the home id and a line feed, into a new
// file at `path` (0600, never through a link); Gateway "Failed to write the
// owner marker: {error}".
Result<void> write_owner_marker(const std::filesystem::path& path, std::string_view home_id);

std::expected<RemoteBundleFiles, RemoteBundleFailure> write_remote_backup_bundle(
    const DbPool& db, const RemoteBundleRequest& request);

}  // namespace tarsk::core
