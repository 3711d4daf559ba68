#include "tests/support/throttled_relay.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/loopback_socket.hpp"

namespace tarsk::testing {
namespace {

constexpr int kRelayReceiveBufferBytes = 16 << 10;
// How often the relay looks at the clock, its stop and its pace.
constexpr auto kRelayTick = std::chrono::milliseconds(50);

}  // namespace

ThrottledRelay::ThrottledRelay(std::uint16_t target_port, std::size_t bytes_per_second,
                               RelayBuffers buffers)
    : target_port_(target_port),
      bytes_per_second_(std::max<std::size_t>(bytes_per_second, 1)),
      acceptor_([this](int client, std::size_t index) { relay(client, index); },
                buffers == RelayBuffers::Small ? kRelayReceiveBufferBytes : 0) {}

ThrottledRelay::~ThrottledRelay() { acceptor_.stop(); }

void ThrottledRelay::stop_reading() { stopped_below_ = acceptor_.accepted(); }

void ThrottledRelay::stop_reading_all() { stopped_all_ = true; }

void ThrottledRelay::set_answer_pace(std::size_t bytes_per_second) {
  answer_pace_ = bytes_per_second;
}

void ThrottledRelay::silence_answers() { silenced_ = true; }

void ThrottledRelay::pass_freely() {
  free_ = true;
  silenced_ = false;
  answer_pace_ = 0;
}

void ThrottledRelay::drop_open_connections() { dropped_below_ = acceptor_.accepted(); }

bool ThrottledRelay::wait_for_relayed(std::size_t bytes, int seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (relayed() < bytes) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void ThrottledRelay::relay(int client, std::size_t index) {
  const int server = connect_loopback(target_port_);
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
  while (!acceptor_.stopping() && index >= dropped_below_) {
    // The client's bytes this connection may have taken by now.
    const auto now = Clock::now();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
    const std::size_t allowed =
        static_cast<std::size_t>(elapsed) * bytes_per_second_ / 1000 + bytes_per_second_ / 20;
    const bool unthrottled = free_;
    const bool may_read =
        !stopped_all_ && index >= stopped_below_ && (unthrottled || taken < allowed);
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
      if (!silenced_ &&
          !send_all(client, std::string_view(buffer.data(), static_cast<std::size_t>(got))))
        break;
    }
    if (may_read && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const std::size_t room =
          unthrottled ? buffer.size() : std::min(buffer.size(), allowed - taken);
      const ssize_t got = ::recv(client, buffer.data(), room, 0);
      if (got <= 0) break;  // the client is gone (HTTP clients do not half-close)
      if (!server_gone &&
          !send_all(server, std::string_view(buffer.data(), static_cast<std::size_t>(got))))
        break;
      taken += static_cast<std::size_t>(got);
      relayed_ += static_cast<std::size_t>(got);
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace tarsk::testing
