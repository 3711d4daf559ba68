/*
 * Fills a buffer from getrandom, and aborts rather than return it partly filled.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarsk::base {

void secure_random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // May give fewer bytes than asked, so each round continues at `filled`.
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("tarsk: the system random source failed\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace tarsk::base
