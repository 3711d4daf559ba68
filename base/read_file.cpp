/*
 * Reads a file through one descriptor, checking type and size on what was opened, then appending
 * chunks up to `max_bytes`; an error discards what was read.
 */
#include "base/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarsk::base {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  auto last = [] { return std::error_code(errno, std::system_category()); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last());
  if (S_ISDIR(info.st_mode))
    return std::unexpected(std::error_code(EISDIR, std::system_category()));
  // Refuses early by the reported size, which means something for regular files only.
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > max_bytes)
    return std::unexpected(std::error_code(EFBIG, std::system_category()));
  std::string bytes;
  if (S_ISREG(info.st_mode)) bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last());
    }
    if (n == 0) break;
    // Checked again per chunk, since a file can grow and a pipe has no size: with a limit of 10
    // and 8 bytes held, 2 more pass and 3 give EFBIG.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes)
      return std::unexpected(std::error_code(EFBIG, std::system_category()));
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace tarsk::base
