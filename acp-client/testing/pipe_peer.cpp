/*
 * Holds two pipes and plays the far side of a connection over them: one carries bytes towards the
 * connection, the other brings its output back. send() and send_raw() write to the first;
 * next_line() cuts the second into lines through buffer_, and next() parses them. Failed pipe
 * creation, failed writes and output that is not JSON are recorded as test failures.
 */
#include "acp-client/testing/pipe_peer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/parse.hpp"

namespace tarsk::acp::testing {

PipePeer::PipePeer() {
  if (::pipe2(to_connection_, O_CLOEXEC) != 0 || ::pipe2(from_connection_, O_CLOEXEC) != 0)
    ADD_FAILURE() << "pipe2 failed";
}

PipePeer::~PipePeer() {
  // Ends that were handed over or already closed hold -1, so only those still owned here are
  // closed.
  for (int fd : {to_connection_[0], to_connection_[1], from_connection_[0], from_connection_[1]})
    if (fd >= 0) ::close(fd);
}

// Leaving -1 behind passes ownership to the caller; a second call returns -1.
int PipePeer::take_connection_input() { return std::exchange(to_connection_[0], -1); }
int PipePeer::take_connection_output() { return std::exchange(from_connection_[1], -1); }

void PipePeer::send(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  send_raw(data);
}

void PipePeer::send_raw(std::string_view bytes) {
  // write() may accept only a part of the bytes, so the rest is offered again until none is left.
  while (!bytes.empty()) {
    ssize_t n = ::write(to_connection_[1], bytes.data(), bytes.size());
    if (n <= 0) {
      ADD_FAILURE() << "write to the connection failed";
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PipePeer::close_output() {
  if (to_connection_[1] >= 0) ::close(to_connection_[1]);
  to_connection_[1] = -1;
}

std::optional<std::string> PipePeer::next_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // One read may bring several lines or a piece of one. Whole lines are served from the buffer
    // before the deadline is looked at, so a buffered line is returned even with a zero time-out.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{from_connection_[0], POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(from_connection_[0], chunk, sizeof chunk);
    // At the end of the output an unterminated last line stays in buffer_ and is not returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<nlohmann::ordered_json> PipePeer::next(std::chrono::milliseconds timeout) {
  auto line = next_line(timeout);
  if (!line) return std::nullopt;
  auto parsed = base::json::parse(*line);
  if (!parsed) {
    ADD_FAILURE() << "the connection wrote a line that is not JSON: " << *line;
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace tarsk::acp::testing
