#pragma once

// Writing a whole buffer to a descriptor: the one loop every writer of files
// and sockets goes through.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace tarsk::base {

struct WriteAllOptions {
  // Written at this offset of the file (pwrite), leaving the descriptor's
  // position alone; empty: at the position, which moves past the bytes.
  std::optional<std::uint64_t> at = std::nullopt;
  // A socket: sent without SIGPIPE, so that a peer that went away is an
  // EPIPE error, not the end of the process.
  bool socket = false;
};

// Writes every byte of `bytes` to `fd`, going on after a short write and one
// interrupted by a signal. The error is errno's; a write that takes nothing
// of a non-empty rest is EIO (it would otherwise be tried for ever). What
// went out before an error stays written.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes,
                                               WriteAllOptions options = {});

inline std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes,
                                                      WriteAllOptions options = {}) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                   options);
}

}  // namespace tarsk::base
