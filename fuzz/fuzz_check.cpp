#include "fuzz/fuzz_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarsk::fuzz {

void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

std::vector<std::string_view> split_pieces(std::string_view data, bool keep_utf8) {
  // FNV-1a of the data seeds a xorshift generator.
  std::uint64_t state = 0xcbf29ce484222325ull;
  for (unsigned char c : data) state = (state ^ c) * 0x100000001b3ull;
  if (state == 0) state = 1;
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos < data.size()) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::size_t end = std::min(data.size(), pos + 1 + static_cast<std::size_t>(state % 64));
    if (keep_utf8) {
      while (end < data.size() && (static_cast<unsigned char>(data[end]) & 0xC0) == 0x80) ++end;
    }
    pieces.push_back(data.substr(pos, end - pos));
    pos = end;
  }
  return pieces;
}

std::optional<std::string> exchange_over_loopback(std::uint16_t port, std::string_view request,
                                                  std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);

  std::string reply;
  std::size_t sent = 0;
  bool write_open = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  for (;;) {
    if (write_open && sent == request.size()) {
      ::shutdown(fd, SHUT_WR);
      write_open = false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    pollfd watch{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    if (::poll(&watch, 1, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;  // closed (or reset) by the server
      reply.append(buffer, static_cast<std::size_t>(got));
    } else if (watch.revents & POLLOUT) {
      const ssize_t put =
          ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0 && errno != EAGAIN && errno != EINTR) {
        // The server closed early (a refused request): read what it said.
        ::shutdown(fd, SHUT_WR);
        write_open = false;
        sent = request.size();
      } else if (put > 0) {
        sent += static_cast<std::size_t>(put);
      }
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace tarsk::fuzz
