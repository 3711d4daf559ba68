/*
 * Downloads a remote bundle into a temporary file, checks its length and stages it as a restore.
 * DownloadFile owns the descriptor together with the temporaries that give its path. The download
 * writes through the descriptor, while staging reads by path after finish has flushed and closed
 * it.
 */
#include "app/commands/backup/download_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/commands/backup/backup_restore.hpp"
#include "app/state/app_state.hpp"
#include "base/process/child_process.hpp"
#include "core/error.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {
namespace {

core::CoreError write_error(int error) {
  return core::CoreError::gateway("Failed to write file: " + base::process::os_error_text(error));
}

}  // namespace

core::Result<DownloadFile> DownloadFile::create(const std::filesystem::path& folder) {
  core::BackupTemporaries temporaries = TRY(core::BackupTemporaries::begin(folder));
  const std::filesystem::path path = temporaries.bundle();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(write_error(errno));
  return DownloadFile(fd, std::move(temporaries));
}

// The source is left with -1, so only one of the two objects closes the descriptor.
DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), temporaries_(std::move(other.temporaries_)) {}

DownloadFile::~DownloadFile() { close(); }

core::Result<void> DownloadFile::finish() {
  const bool synced = ::fsync(fd_) == 0;
  // Saved before close, which may overwrite errno; it is used only when fsync failed.
  const int error = errno;
  close();
  if (!synced) return std::unexpected(write_error(error));
  return {};
}

void DownloadFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // The destructor calls close again after finish. Resetting to -1 makes that a no-op, where a
  // second close could hit an unrelated file that had been given the same number.
  fd_ = -1;
}

CommandResult restore_downloaded_backup(
    CommandContext& ctx, const std::filesystem::path& folder, const std::string& name,
    std::int64_t listed_size, const std::function<core::Result<void>(int fd)>& download,
    const std::optional<core::RemoteBackupUploadRow>& restored) {
  auto state = TRY(ctx.app_state());
  std::string restore_id;
  {
    // This scope must end before the answer below: restart may not return, and then the destructor
    // that removes the bundle would not run.
    DownloadFile file = TRY(DownloadFile::create(folder));
    TRY(download(file.fd()));
    struct stat written {};
    // Measured before finish, which gives up the descriptor.
    if (::fstat(file.fd(), &written) != 0) return std::unexpected(write_error(errno));
    TRY(file.finish());
    // With a listed size of 1000, a file of 900 bytes is refused before anything is staged; with a
    // listed size of 0 any length passes.
    if (listed_size > 0 && written.st_size != listed_size)
      return std::unexpected(core::CoreError::validation(
          "Downloaded backup " + name + " is " + std::to_string(written.st_size) +
          " bytes, but the listing gave " + std::to_string(listed_size)));
    const std::filesystem::path fallback_root = TRY(core::default_documents_dir());
    auto context = TRY(staging_context(*state));
    // Added to the context only, so that staging sees this bundle along with the uploads loaded
    // from the current database.
    if (restored) context.kept_uploads.push_back(*restored);
    restore_id =
        TRY(backup_restore(ctx.app())->stage(file.path(), state->app_dir, fallback_root, context));
  }
  return answer_staged_restore(ctx, *backup_restore(ctx.app()), restore_id);
}

}  // namespace tarsk::app
