/*
 * Relays client connections to a server on a loopback port, reading request heads on the way so
 * that requests can be logged and one can be frozen at a chosen point. The acceptor runs relay for
 * a connection; relay polls both sockets and feeds the client's bytes to a state machine that
 * alternates between head and body. admit logs a head and decides on the hold, and mark_held
 * reports it to wait_held. The log, hold and rewrite function are shared between connections under
 * mutex_; the parsing state is local to relay.
 */
#include "tests/support/request_front.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "base/unicode.hpp"
#include "tests/support/loopback_socket.hpp"

namespace tarsk::testing {
namespace {

// How often a connection looks at the front's stop.
constexpr int kFrontTickMs = 50;
constexpr std::size_t kNoHalf = static_cast<std::size_t>(-1);

// A request head up to its blank line: its request line and framing.
struct ParsedHead {
  FrontRequest request;
  bool framed = true;  // no Transfer-Encoding
};

// Expects a head that includes its blank line. "GET /a HTTP/1.1" has spaces at 3 and 6, so the
// method is "GET" and the target the two characters from 4.
ParsedHead parse_head(std::string_view head) {
  ParsedHead parsed;
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t first = line.find(' ');
  const std::size_t second = line.find(' ', first + 1);
  parsed.request.method = std::string(line.substr(0, first));
  if (first != std::string_view::npos)
    parsed.request.target = std::string(line.substr(first + 1, second - first - 1));
  std::string_view rest = head.substr(std::min(head.size(), line_end + 2));
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::size_t colon = field.find(':');
    // Skips the empty field that the closing blank line leaves, too.
    if (colon == std::string_view::npos) continue;
    const std::string name = base::unicode::ascii_lowercase(field.substr(0, colon));
    const std::string_view value = base::unicode::trim_white_space(field.substr(colon + 1));
    if (name == "content-length") {
      // Without a leading number body_size stays 0, and the request counts as having no body.
      std::from_chars(value.data(), value.data() + value.size(), parsed.request.body_size);
    } else if (name == "transfer-encoding") {
      parsed.framed = false;
    }
  }
  return parsed;
}

}  // namespace

RequestFront::RequestFront(std::uint16_t target_port)
    : target_port_(target_port), acceptor_([this](int client, std::size_t) { relay(client); }) {}

// Stopped first, as the relays still use the mutex, the log and the other members.
RequestFront::~RequestFront() { acceptor_.stop(); }

// The unframed count and the rewrite function are left as they are.
void RequestFront::reset(std::optional<FrontHold> hold) {
  std::lock_guard lock(mutex_);
  log_.clear();
  hold_ = std::move(hold);
  hold_chosen_ = false;
  chosen_.reset();
  held_.reset();
}

std::optional<FrontRequest> RequestFront::wait_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers a hold made before this call as well as spurious wakeups.
  held_cv_.wait_for(lock, timeout, [&] { return held_.has_value(); });
  return held_;
}

std::vector<FrontRequest> RequestFront::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t RequestFront::unframed() const {
  std::lock_guard lock(mutex_);
  return unframed_;
}

// Logging and choosing happen under one lock, so `at` sees the requests in log order and at most
// one is chosen per reset. Since `at` runs with mutex_ held, it must not call back into this
// front, or it would deadlock.
std::optional<HoldPoint> RequestFront::admit(FrontRequest request) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(request));
  if (!hold_ || hold_chosen_ || !hold_->at(log_)) return std::nullopt;
  hold_chosen_ = true;
  // Kept apart from held_, because a hold at the body or the answer takes effect later than the
  // head arrives.
  chosen_ = log_.back();
  return hold_->point;
}

void RequestFront::unframed_request() {
  std::lock_guard lock(mutex_);
  ++unframed_;
}

void RequestFront::rewrite_heads(std::function<std::string(std::string head)> rewrite) {
  std::lock_guard lock(mutex_);
  rewrite_ = std::move(rewrite);
}

void RequestFront::mark_held() {
  {
    // The lock is dropped before notifying, so the woken waiter can take it at once.
    std::lock_guard lock(mutex_);
    held_ = chosen_;
  }
  held_cv_.notify_all();
}

void RequestFront::relay(int client) {
  const int server = connect_loopback(target_port_);
  if (server < 0) {
    ::close(client);
    return;
  }
  std::string pending;  // the client's bytes not passed on yet
  std::string head;     // the head being read
  bool in_body = false;
  bool passthrough = false;  // after an unframed request
  std::size_t body_left = 0;
  std::size_t body_sent = 0;
  std::size_t half = kNoHalf;  // where this request's body is held
  bool hold_answer = false;    // this request's answer is held
  bool awaiting_held_answer = false;
  bool held = false;  // nothing more is passed either way
  std::vector<char> buffer(64 << 10);

  // Passes on what the client sent as far as it may go; false when the
  // server is gone.
  const auto pass_client_bytes = [&]() -> bool {
    while (!pending.empty() && !held) {
      if (passthrough) {
        if (!send_all(server, pending)) return false;
        pending.clear();
        break;
      }
      if (!in_body) {
        // The blank line may be split between two reads, so the search backs up three bytes: with
        // 40 bytes already read, it resumes at 37.
        const std::size_t searched = head.size() >= 3 ? head.size() - 3 : 0;
        head += pending;
        pending.clear();
        const std::size_t end = head.find("\r\n\r\n", searched);
        if (end == std::string::npos) break;
        // Bytes after the head are body or the next request; they go back to pending before the
        // head is cut.
        pending = head.substr(end + 4);
        head.resize(end + 4);
        ParsedHead parsed = parse_head(head);
        // Without a Content-Length framing the end of the body is unknown, so later bytes on this
        // connection are no longer parsed.
        if (!parsed.framed) {
          unframed_request();
          passthrough = true;
          if (!send_all(server, head)) return false;
          head.clear();
          continue;
        }
        // Taken before the request is moved into admit.
        const std::size_t size = parsed.request.body_size;
        const std::optional<HoldPoint> point = admit(std::move(parsed.request));
        if (point == HoldPoint::Head) {
          held = true;
          mark_held();
          break;
        }
        std::function<std::string(std::string)> rewrite;
        {
          std::lock_guard lock(mutex_);
          // Copied under the lock but called outside it, so a slow rewrite blocks no other
          // connection. The body is still measured by the head as the client sent it.
          rewrite = rewrite_;
        }
        if (!send_all(server, rewrite ? rewrite(head) : head)) return false;
        head.clear();
        in_body = true;
        body_left = size;
        body_sent = 0;
        // A body of 5 bytes is held after 2. One of 0 or 1 bytes has no half, so the hold moves to
        // the answer.
        half = point == HoldPoint::HalfBody && size > 1 ? size / 2 : kNoHalf;
        hold_answer = point.has_value() && half == kNoHalf;
      } else {
        // Never goes past this body, so a pipelined request's bytes stay in pending. With a half
        // of 5 and 8 bytes waiting, 5 go on and the hold begins.
        std::size_t n = std::min(pending.size(), body_left);
        if (half != kNoHalf) n = std::min(n, half - body_sent);
        if (!send_all(server, std::string_view(pending).substr(0, n))) return false;
        pending.erase(0, n);
        body_left -= n;
        body_sent += n;
        if (half != kNoHalf && body_sent == half) {
          held = true;
          mark_held();
          break;
        }
      }
      // Checked after the head branch too, so a request without a body is finished at once rather
      // than when more bytes come.
      if (in_body && body_left == 0) {
        in_body = false;
        awaiting_held_answer = hold_answer;
        hold_answer = false;
      }
    }
    return true;
  };

  while (!acceptor_.stopping()) {
    // Held: the client's bytes are taken and dropped until it goes, so that
    // the end of a client killed meanwhile comes through (it would wait
    // behind a closed window) and the server sees its connection end, as
    // it would after what the client had sent.
    pollfd fds[2] = {{client, POLLIN, 0}, {held ? -1 : server, POLLIN, 0}};
    if (::poll(fds, 2, kFrontTickMs) < 0) break;
    if (held) {
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) &&
          ::recv(client, buffer.data(), buffer.size(), 0) <= 0)
        break;
      continue;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::recv(server, buffer.data(), buffer.size(), 0);
      if (got <= 0) break;
      // The bytes just read are dropped, so no part of the answer reaches the client.
      if (awaiting_held_answer) {
        // The server has answered: the client never hears it.
        held = true;
        mark_held();
        continue;
      }
      if (!send_all(client, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
      if (got <= 0) break;
      pending.append(buffer.data(), static_cast<std::size_t>(got));
      if (!pass_client_bytes()) break;
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace tarsk::testing
