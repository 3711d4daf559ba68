/*
 * Runs one thread that polls a wake pipe, the listening socket and the held connections together.
 * The list of connections belongs to that thread alone; other threads see only the two atomic
 * counters, which the waiting methods poll. The destructor wakes the thread through the pipe and
 * joins it before closing the descriptors it uses.
 */
#include "tests/support/holding_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace tarsk::testing {
namespace {

struct Held {
  int fd = -1;
  std::string head;  // what came before the end of the first head
  bool greeted = false;
};

// Looks at the counter every 10 ms; the steady clock keeps the deadline unaffected by changes to
// the system time.
bool wait_until(const std::atomic<std::size_t>& value, std::size_t count, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (value.load() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

HoldingServer::HoldingServer(std::string greeting) : greeting_(std::move(greeting)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `address` is still 0, so the kernel picks a free one at bind, and getsockname
  // reads it back.
  socklen_t length = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 1024) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("bind");
  }
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, because `run` uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

HoldingServer::~HoldingServer() {
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

bool HoldingServer::wait_for_requests(std::size_t count, int seconds) const {
  return wait_until(requests_, count, seconds);
}

bool HoldingServer::wait_for_closed(std::size_t count, int seconds) const {
  return wait_until(closed_, count, seconds);
}

void HoldingServer::run() {
  std::vector<Held> held;
  std::vector<pollfd> watched;
  char buffer[16384];
  for (;;) {
    watched.clear();
    watched.push_back({wake_[0], POLLIN, 0});
    watched.push_back({listen_fd_, POLLIN, 0});
    for (const Held& h : held) watched.push_back({h.fd, POLLIN, 0});
    // A failed poll, as when a signal interrupts it, leaves nothing valid in `revents`, so the
    // round starts over.
    if (::poll(watched.data(), watched.size(), 1000) < 0) continue;
    if (watched[0].revents != 0) break;
    if (watched[1].revents & POLLIN) {
      // The listening socket is non-blocking, so this takes every waiting connection and ends when
      // accept4 has none left.
      for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        held.push_back(Held{fd, {}, false});
      }
    }
    // The connections polled this round are the first ones of `held`.
    const std::size_t polled = watched.size() - 2;
    // Going backwards, an erase moves only connections already handled or accepted this round, so
    // `held[i]` still matches `watched[i + 2]`. With three polled, i runs 2, 1, 0 against entries
    // 4, 3, 2.
    for (std::size_t i = polled; i-- > 0;) {
      if (watched[i + 2].revents == 0) continue;
      Held& h = held[i];
      const ssize_t n = ::recv(h.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        if (h.greeted) continue;
        h.head.append(buffer, static_cast<std::size_t>(n));
        // A head may come in several pieces, so they are gathered until the blank line that ends
        // it.
        if (h.head.find("\r\n\r\n") == std::string::npos) continue;
        h.greeted = true;
        h.head.clear();
        ++requests_;
        if (!greeting_.empty())
          (void)!::send(h.fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        continue;
      }
      if (n < 0 && errno == EAGAIN) continue;
      // A connection that ends before its head was complete is dropped uncounted, so `closed_`
      // never exceeds `requests_`.
      if (h.greeted) ++closed_;
      ::close(h.fd);
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (const Held& h : held) ::close(h.fd);
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tarsk::testing
