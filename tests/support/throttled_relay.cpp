#include "tests/support/throttled_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace tarsk::testing {
namespace {

constexpr int kRelayReceiveBufferBytes = 16 << 10;
// How often the relay looks at the clock, its stop and its pace.
constexpr auto kRelayTick = std::chrono::milliseconds(50);

bool relay_write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t done = ::send(fd, data, size, MSG_NOSIGNAL);
    if (done <= 0) return false;
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

int relay_connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ThrottledRelay::ThrottledRelay(std::uint16_t target_port, std::size_t bytes_per_second,
                               RelayBuffers buffers)
    : target_port_(target_port), bytes_per_second_(std::max<std::size_t>(bytes_per_second, 1)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("relay: socket failed");
  // Set before listening, so that every accepted connection has it.
  if (buffers == RelayBuffers::Small) {
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &kRelayReceiveBufferBytes,
                 sizeof kRelayReceiveBufferBytes);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("relay: bind failed");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ThrottledRelay::~ThrottledRelay() {
  stopping_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

void ThrottledRelay::stop_reading() { stopped_below_ = accepted_.load(); }

void ThrottledRelay::stop_reading_all() { stopped_all_ = true; }

void ThrottledRelay::set_answer_pace(std::size_t bytes_per_second) {
  answer_pace_ = bytes_per_second;
}

void ThrottledRelay::silence_answers() { silenced_ = true; }

void ThrottledRelay::drop_open_connections() { dropped_below_ = accepted_.load(); }

bool ThrottledRelay::wait_for_relayed(std::size_t bytes, int seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (relayed() < bytes) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void ThrottledRelay::accept_loop() {
  while (!stopping_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(kRelayTick.count())) <= 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const std::size_t index = accepted_++;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, client, index] { relay(client, index); });
  }
}

void ThrottledRelay::relay(int client, std::size_t index) {
  const int server = relay_connect_loopback(target_port_);
  if (server < 0) {
    ::close(client);
    return;
  }
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::size_t taken = 0;  // the client's bytes read on this connection
  // The server's bytes passed back since the answer pace was last seen.
  std::size_t answered = 0;
  std::size_t pace_seen = 0;
  auto paced_since = started;
  // A silenced server that closed its end: the client is held, its bytes
  // taken and dropped.
  bool server_gone = false;
  std::vector<char> buffer(64 << 10);
  while (!stopping_ && index >= dropped_below_) {
    // The client's bytes this connection may have taken by now.
    const auto now = Clock::now();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
    const std::size_t allowed =
        static_cast<std::size_t>(elapsed) * bytes_per_second_ / 1000 + bytes_per_second_ / 20;
    const bool may_read = !stopped_all_ && index >= stopped_below_ && taken < allowed;
    const std::size_t pace = answer_pace_.load();
    if (pace != pace_seen) {
      pace_seen = pace;
      paced_since = now;
      answered = 0;
    }
    std::size_t answer_room = buffer.size();
    if (pace != 0) {
      const auto paced =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - paced_since).count();
      const std::size_t may = static_cast<std::size_t>(paced) * pace / 1000 + pace / 20;
      answer_room = std::min(answer_room, may > answered ? may - answered : 0);
    }
    const bool may_answer = answer_room > 0;
    pollfd fds[2] = {{client, static_cast<short>(may_read ? POLLIN : POLLRDHUP), 0},
                     {server_gone ? -1 : server, static_cast<short>(may_answer ? POLLIN : 0), 0}};
    if (::poll(fds, 2, static_cast<int>(kRelayTick.count())) < 0) break;
    // A client gone while its bytes wait: the server sees the connection
    // end, as it would without the relay.
    if (!may_read && (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
    if (may_answer && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t got = ::recv(server, buffer.data(), answer_room, 0);
      if (got <= 0 && silenced_) {
        server_gone = true;
        continue;
      }
      if (got <= 0) break;
      answered += static_cast<std::size_t>(got);
      // Silenced: what the server says goes nowhere.
      if (!silenced_ && !relay_write_all(client, buffer.data(), static_cast<std::size_t>(got)))
        break;
    }
    if (may_read && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const std::size_t room = std::min(buffer.size(), allowed - taken);
      const ssize_t got = ::recv(client, buffer.data(), room, 0);
      if (got <= 0) break;  // the client is gone (HTTP clients do not half-close)
      if (!server_gone && !relay_write_all(server, buffer.data(), static_cast<std::size_t>(got)))
        break;
      taken += static_cast<std::size_t>(got);
      relayed_ += static_cast<std::size_t>(got);
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace tarsk::testing
