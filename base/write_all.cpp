/*
 * Passes the remaining bytes to send, pwrite or write until none are left; `socket` takes
 * precedence over `at`, and empty input succeeds without a system call.
 */
#include "base/write_all.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarsk::base {

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes,
                                               WriteAllOptions options) {
  std::uint64_t done = 0;
  while (!bytes.empty()) {
    ssize_t n = 0;
    if (options.socket) {
      n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } else if (options.at) {
      // pwrite does not move the position, so `done` advances the offset: with `at` 2 and 3 bytes
      // written, the next pass starts at 5.
      n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(*options.at + done));
    } else {
      n = ::write(fd, bytes.data(), bytes.size());
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return std::unexpected(std::error_code(n < 0 ? errno : EIO, std::system_category()));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace tarsk::base
