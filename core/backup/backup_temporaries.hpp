#pragma once

// The files the backup writers keep under temporary names, and the sweep of
// those that earlier processes left.
//
// A backup folder is the user's: it may hold anything, under any name. So
// the writers keep their temporaries in a folder of their own inside it,
// one per computer and home (a backup folder may be shared through a synced
// folder, or by two homes of one computer):
//   {backup folder}/.tarsk-temporaries/{host}.{home id}/
//     {uuid}.lock      the run's lock, held under an exclusive flock while
//                      the run lives
//     {uuid}.db        its database copy (and {uuid}.db-journal)
//     {uuid}.zip       its bundle being written (a local bundle is renamed
//                      from here into the backup folder: the same volume)
//     {uuid}.json      a JSON export being written, on a file system
//                      without unnamed files
//     {uuid}.home      a remote run's owner marker, before it is sent
// `{host}` is this computer's name with every byte outside [A-Za-z0-9._-]
// as "_" ("unknown" when nothing is left), `{home id}` the home's
// (core/backup/home_identity.hpp; without one set, the folder is `{host}`
// alone). A run takes its lock before it
// makes any file and drops it after the last is gone; the sweep takes a
// run's lock (without waiting) before it removes that run's files, so it
// never touches the files of a run under way, in this process or another
// one on this computer, and never those another computer's or another
// home's runs keep in their own folders (the lock does not reach across a
// synced folder, and two computers may bear one name). The folder `{host}`
// that versions before homes had ids wrote is swept as well. Files of a
// run whose lock file is gone are taken too
// (nothing makes them once the lock is gone). Only regular files of those
// exact names are removed; the two folders go when they are empty.
//
// Earlier versions wrote their temporaries into the backup folder itself:
//   .tarsk-db-{uuid}.migrating.db, .tarsk-bundle-{uuid}.migrating,
//   .tarsk-export-{uuid}.migrating, _webdav_temp_{ms}_{uuid}.db,
//   _webdav_upload_{uuid}.zip, _s3_temp_{ms}_{uuid}.db, _s3_upload_{uuid}.zip
// with `{uuid}` a lowercase 8-4-4-4-12 hexadecimal uuid and `{ms}` decimal
// digits. The sweep removes a regular file of exactly such a name there
// only once it is more than a day old; any other name is left alone.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarsk::core {

// The folder of this computer's and this home's temporaries in
// `backup_folder`.
std::filesystem::path backup_temporaries_dir(const std::filesystem::path& backup_folder);

// The temporaries of one run: the lock is taken by `begin`, the files are
// removed (failures ignored) and the lock dropped when the value goes or
// `remove` is called.
class BackupTemporaries {
 public:
  // Makes the folder (0700) and takes a fresh run's lock. A backup folder
  // that cannot be written: Gateway "Backup folder is read-only: {folder}";
  // any other failure: Gateway "Failed to create backup temporaries:
  // {error}".
  static Result<BackupTemporaries> begin(const std::filesystem::path& backup_folder);

  BackupTemporaries(BackupTemporaries&& other) noexcept;
  BackupTemporaries& operator=(BackupTemporaries&&) = delete;
  BackupTemporaries(const BackupTemporaries&) = delete;
  BackupTemporaries& operator=(const BackupTemporaries&) = delete;
  ~BackupTemporaries();

  std::filesystem::path database_copy() const { return file(".db"); }
  std::filesystem::path bundle() const { return file(".zip"); }
  std::filesystem::path export_file() const { return file(".json"); }
  std::filesystem::path owner_marker() const { return file(".home"); }

  // Removes every file of the run now and drops the lock.
  void remove();

 private:
  BackupTemporaries(std::filesystem::path dir, std::string id, int lock_fd)
      : dir_(std::move(dir)), id_(std::move(id)), lock_fd_(lock_fd) {}
  std::filesystem::path file(std::string_view suffix) const;

  std::filesystem::path dir_;
  std::string id_;
  int lock_fd_ = -1;
};

// Gateway "Backup folder is read-only: {folder}", for a writer refused
// there with EACCES, EPERM or EROFS.
bool is_read_only_error(int error);
CoreError read_only_backup_folder(const std::filesystem::path& folder);

// Whether `name` is exactly one of the earlier versions' temporary names.
bool is_legacy_backup_temporary_name(std::string_view name);

// How old an earlier version's temporary must be before the sweep takes it.
inline constexpr std::chrono::hours kLegacyTemporaryAge{24};

// Removes what killed runs left in `backup_folder` (see above); the number
// of files removed. A folder that cannot be read removes nothing.
std::size_t sweep_backup_temporaries(const std::filesystem::path& backup_folder);

}  // namespace tarsk::core
