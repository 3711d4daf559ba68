#include "app/commands/backup/download_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/process/child_process.hpp"
#include "core/error.hpp"

namespace tarsk::app {
namespace {

core::CoreError write_error(int error) {
  return core::CoreError::gateway("Failed to write file: " + base::process::os_error_text(error));
}

}  // namespace

core::Result<DownloadFile> DownloadFile::create(const std::filesystem::path& folder,
                                                const std::string& name) {
  std::filesystem::path path = folder / name;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return DownloadFile(fd, std::move(path));
    if (errno != EEXIST) return std::unexpected(write_error(errno));
    path = folder / (name + "." + core::new_uuid() + ".download");
  }
  return std::unexpected(write_error(EEXIST));
}

DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

DownloadFile::~DownloadFile() {
  close();
  if (!path_.empty()) ::unlink(path_.c_str());
}

core::Result<void> DownloadFile::finish() {
  const bool synced = ::fsync(fd_) == 0;
  const int error = errno;
  close();
  if (!synced) return std::unexpected(write_error(error));
  return {};
}

void DownloadFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tarsk::app
