#pragma once

// The file a remote restore downloads into: created by the command itself
// (exclusively, never following a link, mode 0600) as a temporary of a run
// of its own in the local backup folder (core/backup/backup_temporaries.hpp),
// so a file of the user's is never replaced and what a killed download
// leaves goes with the next start's sweep; removed when the value goes,
// whatever happened. Failures are Gateway "Failed to write file: {error}"
// (and the temporaries' own, "Backup folder is read-only: {folder}").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/dispatch/dispatcher.hpp"
#include "core/backup/backup_temporaries.hpp"
#include "core/entity/remote_backup_uploads.hpp"
#include "core/error.hpp"

namespace tarsk::app {

class DownloadFile {
 public:
  static core::Result<DownloadFile> create(const std::filesystem::path& folder);
  DownloadFile(DownloadFile&& other) noexcept;
  DownloadFile& operator=(DownloadFile&&) = delete;
  ~DownloadFile();

  int fd() const { return fd_; }
  std::filesystem::path path() const { return temporaries_.bundle(); }
  // Flushes the content to disk and closes the file (it stays until the
  // value goes).
  core::Result<void> finish();

 private:
  DownloadFile(int fd, core::BackupTemporaries temporaries)
      : fd_(fd), temporaries_(std::move(temporaries)) {}
  void close();

  int fd_;
  core::BackupTemporaries temporaries_;
};

// What a remote restore does once its client is ready and the listing has
// given the bundle's size: `download` writes the bundle `name` into a
// `DownloadFile` of `folder` (the local backup folder); a download whose
// length is not the listed size is refused (Validation "Downloaded backup
// {name} is {n} bytes, but the listing gave {size}"; a listed size of 0 or
// less says nothing and is not compared); the file is staged and removed,
// the restored home's record of remote bundles getting `restored` (the
// bundle itself, core/backup/remote_store.hpp `find_bundle_to_restore`);
// the command answers that the restore is staged, and the program restarts
// (`answer_staged_restore`).
CommandResult restore_downloaded_backup(
    CommandContext& ctx, const std::filesystem::path& folder, const std::string& name,
    std::int64_t listed_size, const std::function<core::Result<void>(int fd)>& download,
    const std::optional<core::RemoteBackupUploadRow>& restored = std::nullopt);

}  // namespace tarsk::app
