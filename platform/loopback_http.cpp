/*
 * Talks HTTP/1.1 as a client over blocking TCP sockets, with poll bounding the waits for input.
 * The three public classes build on the same helpers: connect_loopback makes the socket, send_all
 * writes to it, and read_more appends what arrives to a buffer kept per connection until the blank
 * line after the head shows up, when parse_head splits it. Bytes beyond the answer or frame being
 * taken stay in that buffer, so it must be cut at exactly the right place before the next one is
 * read. Time-outs are turned into a fixed deadline, so many small reads cannot stretch them.
 */
#include "platform/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/unicode.hpp"
#include "base/write_all.hpp"

namespace tarsk::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Folds ASCII letters only, so "content-length" matches "Content-Length". The size test comes
// first because the loop indexes both views by the length of `a`.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (base::unicode::ascii_lower(a[i]) != base::unicode::ascii_lower(b[i])) return false;
  }
  return true;
}

// Returns a copy of the first match. A header present with an empty value gives an empty string,
// which callers can tell from no header at all.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

// The moment `timeout` from now; the end of time for kNoTimeout or any span
// too long to add.
Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  auto now = Clock::now();
  // Compared before adding, because now + kNoTimeout would overflow the clock's counter.
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout >= room) return Clock::time_point::max();
  return now + timeout;
}

HostResult<int> connect_loopback(std::uint16_t port) {
  // Close-on-exec keeps a child process from inheriting the connection and holding it open. On
  // success the caller owns the descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("connect: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The text is built before close(), which may overwrite errno.
    std::string error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return std::unexpected(error);
  }
  // Turns off the delay that would hold a small write back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

HostResult<void> send_all(int fd, std::string_view data) {
  if (auto sent = base::write_all(fd, data, {.socket = true}); !sent)
    return std::unexpected("write: " + sent.error().message());
  return {};
}

// Reads more bytes into `buffer` before `deadline` (Clock::time_point::max():
// no deadline). False on time-out; an error text when the peer closed or
// failed.
HostResult<bool> read_more(int fd, std::string& buffer, Clock::time_point deadline) {
  for (;;) {
    // -1 makes poll wait without end. With a deadline, the remaining time is worked out anew on
    // each pass, so an interrupting signal does not restart the full wait.
    int wait_ms = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Less than a whole millisecond left counts as passed. A time-out of 0 therefore returns
      // false without looking at the socket, and the caller gets only what its buffer already
      // held.
      if (left.count() <= 0) return false;
      // poll takes an int, so a longer span is waited out in slices.
      wait_ms = static_cast<int>(
          std::min<std::chrono::milliseconds::rep>(left.count(), std::numeric_limits<int>::max()));
    }
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("poll: ") + std::strerror(errno));
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    char chunk[16384];
    // A hang-up or socket error also makes poll return, and recv then reports it as 0 or through
    // errno. One successful read is enough, as callers search their buffer again after each call.
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("read: ") + std::strerror(errno));
    }
    if (got == 0) return std::unexpected(std::string("connection closed"));
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

struct ResponseHead {
  std::string status_line;
  int status = 0;
  HttpHeaders headers;
};

// Parses "HTTP/1.1 200 OK\r\nName: value\r\n…" (without the blank line).
HostResult<ResponseHead> parse_head(std::string_view head) {
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // Twelve characters are "HTTP/1.1 " (9) and a three-digit status, so the fixed offsets 9 to 12
  // below stay inside the view: "HTTP/1.1 200 OK" gives 200.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    return std::unexpected("malformed status line: " + std::string(status_line));
  }
  ResponseHead parsed;
  parsed.status_line = std::string(status_line);
  std::from_chars(status_line.data() + 9, status_line.data() + 12, parsed.status);
  HttpHeaders& headers = parsed.headers;
  // A head without headers has no line break left, as callers cut it before the blank line; `pos`
  // then starts at the end and the loop is skipped.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pos = end + 2;
  }
  return parsed;
}

std::string request_text(const HttpCall& call, std::uint16_t port) {
  std::string text = call.method + " " + call.target + " HTTP/1.1\r\n";
  if (!find_header(call.headers, "Host"))
    text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : call.headers) text += name + ": " + value + "\r\n";
  // Written even for an empty body, as 0, so the peer knows where the request ends on a connection
  // that stays open.
  text += "Content-Length: " + std::to_string(call.body.size()) + "\r\n\r\n";
  text += call.body;
  return text;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  return find_header(headers, name);
}

LoopbackHttpClient::LoopbackHttpClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : port_(port), timeout_(timeout) {}

LoopbackHttpClient::~LoopbackHttpClient() { disconnect(); }

HostResult<void> LoopbackHttpClient::connect() {
  // Cleared first, so the flag speaks of the latest attempt even when the connection is already
  // open.
  connect_failed_ = false;
  if (fd_ >= 0) return {};
  auto fd = connect_loopback(port_);
  if (!fd) {
    connect_failed_ = true;
    return std::unexpected(fd.error());
  }
  fd_ = *fd;
  pending_.clear();
  return {};
}

void LoopbackHttpClient::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  // -1 marks the client as unconnected: a second disconnect() does nothing and the next send()
  // opens a new socket.
  fd_ = -1;
  pending_.clear();
}

HostResult<HttpReply> LoopbackHttpClient::send(const HttpCall& call) {
  if (auto connected = connect(); !connected) return std::unexpected(connected.error());
  // After a failure an answer may still be on its way, and on a reused connection it would be
  // taken for the answer to the next request. Each failure from here on therefore drops the
  // connection.
  auto fail = [this](std::string error) -> HostResult<HttpReply> {
    disconnect();
    return std::unexpected(std::move(error));
  };
  if (auto written = send_all(fd_, request_text(call, port_)); !written)
    return fail(written.error());

  // One deadline, started after the request is written, covers interim answers, head and body
  // together.
  auto deadline = deadline_after(timeout_);
  std::size_t head_end;
  HostResult<ResponseHead> head;
  for (;;) {
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      auto more = read_more(fd_, pending_, deadline);
      if (!more) return fail(more.error());
      if (!*more) return fail("timed out waiting for the answer");
    }
    // parse_head copies what it keeps, so the buffer may be erased or grown afterwards.
    head = parse_head(std::string_view(pending_).substr(0, head_end));
    if (!head) return fail(head.error());
    // An interim answer (100 Continue) comes before the real one.
    if (head->status >= 100 && head->status < 200 && head->status != 101) {
      // Drops the interim head with its 4-byte blank line, so the next search finds the following
      // answer. 101 is not skipped, being the final answer to an upgrade.
      pending_.erase(0, head_end + 4);
      continue;
    }
    break;
  }
  HttpReply reply;
  reply.status = head->status;
  reply.headers = std::move(head->headers);
  // Stays 0 without a Content-Length, which gives an empty body.
  std::size_t length = 0;
  // The answer to HEAD names the length of a body it does not carry.
  const bool bodiless = call.method == "HEAD" || reply.status == 204 || reply.status == 304;
  if (auto text = reply.header("Content-Length"); text && !bodiless) {
    std::from_chars(text->data(), text->data() + text->size(), length);
  }
  std::size_t body_start = head_end + 4;
  // With head_end 40 and length 5, the body starts at 44 and reading goes on until the buffer
  // holds 49 bytes.
  while (pending_.size() < body_start + length) {
    auto more = read_more(fd_, pending_, deadline);
    if (!more) return fail(more.error());
    if (!*more) return fail("timed out waiting for the answer body");
  }
  reply.body = pending_.substr(body_start, length);
  pending_.erase(0, body_start + length);
  auto connection = reply.header("Connection");
  // The peer is about to close, so the next send() must connect again. The reply holds its own
  // copies and outlives the cleared buffer.
  if (connection && same_name(*connection, "close")) disconnect();
  return reply;
}

// ---------------------------------------------------------------- raw

HostResult<std::unique_ptr<RawHttpConnection>> RawHttpConnection::open(std::uint16_t port) {
  auto fd = connect_loopback(port);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<RawHttpConnection>(new RawHttpConnection(*fd));
}

RawHttpConnection::~RawHttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

HostResult<void> RawHttpConnection::write(std::string_view bytes) { return send_all(fd_, bytes); }

// Unlike LoopbackHttpClient::send, a failure here leaves the connection open, and interim answers
// are returned. After `Expect: 100-continue`, one call with `head_only` takes the 100 and a second
// call the final answer.
HostResult<HttpReply> RawHttpConnection::read_reply(std::chrono::milliseconds timeout,
                                                    bool head_only) {
  auto deadline = deadline_after(timeout);
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    auto more = read_more(fd_, pending_, deadline);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(std::string("timed out waiting for the answer"));
  }
  auto head = parse_head(std::string_view(pending_).substr(0, head_end));
  if (!head) return std::unexpected(head.error());
  HttpReply reply;
  reply.status = head->status;
  reply.headers = std::move(head->headers);
  std::size_t length = 0;
  if (auto text = reply.header("Content-Length"); text && !head_only) {
    std::from_chars(text->data(), text->data() + text->size(), length);
  }
  std::size_t body_start = head_end + 4;
  // Nothing is erased until the body is complete, so a call that timed out can be repeated and
  // starts again from the same head.
  while (pending_.size() < body_start + length) {
    auto more = read_more(fd_, pending_, deadline);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(std::string("timed out waiting for the answer body"));
  }
  reply.body = pending_.substr(body_start, length);
  pending_.erase(0, body_start + length);
  return reply;
}

bool RawHttpConnection::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = deadline_after(timeout);
  for (;;) {
    // Emptied on each pass, so a peer that keeps sending does not grow the buffer; this also
    // discards what pending() held before.
    pending_.clear();
    auto more = read_more(fd_, pending_, deadline);
    if (!more) return true;
    if (!*more) return false;
  }
}

// ---------------------------------------------------------------- events

HostResult<std::unique_ptr<SseClient>> SseClient::open(std::uint16_t port, std::string_view token,
                                                       std::optional<std::uint64_t> last_event_id,
                                                       HttpHeaders extra_headers,
                                                       std::chrono::milliseconds timeout) {
  auto fd = connect_loopback(port);
  if (!fd) return std::unexpected(fd.error());
  // From here the client owns the descriptor, and its destructor closes it on each error return
  // below.
  std::unique_ptr<SseClient> client(new SseClient());
  client->fd_ = *fd;
  HttpCall call;
  call.method = "GET";
  call.target = "/events";
  // An empty token sends no Authorization header at all.
  if (!token.empty()) call.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (last_event_id) call.headers.emplace_back("Last-Event-ID", std::to_string(*last_event_id));
  for (auto& header : extra_headers) call.headers.push_back(std::move(header));
  call.headers.emplace_back("Accept", "text/event-stream");
  if (auto written = send_all(client->fd_, request_text(call, port)); !written) {
    return std::unexpected(written.error());
  }
  // Bounds the wait for the head only; next() takes its own time-out.
  auto deadline = deadline_after(timeout);
  std::size_t head_end;
  while ((head_end = client->buffer_.find("\r\n\r\n")) == std::string::npos) {
    auto more = read_more(client->fd_, client->buffer_, deadline);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(std::string("timed out waiting for the event stream"));
  }
  auto head = parse_head(std::string_view(client->buffer_).substr(0, head_end));
  if (!head) return std::unexpected(head.error());
  client->status_ = head->status;
  client->status_line_ = std::move(head->status_line);
  client->headers_ = std::move(head->headers);
  // The first frames may arrive together with the head, so what follows it stays for next().
  client->buffer_.erase(0, head_end + 4);
  return client;
}

SseClient::~SseClient() {
  if (fd_ >= 0) ::close(fd_);
}

void SseClient::shutdown() {
  // Shuts the socket down without closing it, so the descriptor number cannot be reused while
  // another thread still polls it. That thread wakes, reads end of stream and gets an error from
  // next().
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

HostResult<std::optional<SseFrame>> SseClient::next(std::chrono::milliseconds timeout) {
  auto deadline = deadline_after(timeout);
  for (;;) {
    // Buffered frames are handed out before the socket is read, so several that came in one read
    // need no further waiting. A partial frame stays in the buffer across a time-out.
    auto end = buffer_.find("\n\n");
    if (end != std::string::npos) {
      std::string_view frame_text = std::string_view(buffer_).substr(0, end);
      SseFrame frame;
      std::size_t pos = 0;
      // `<=` gives an empty frame one pass, which sets no field. After the last line `pos` is one
      // past the size and the loop ends.
      while (pos <= frame_text.size()) {
        auto line_end = frame_text.find('\n', pos);
        if (line_end == std::string_view::npos) line_end = frame_text.size();
        std::string_view line = frame_text.substr(pos, line_end - pos);
        if (line.starts_with(":")) {
          auto comment = line.substr(1);
          if (comment.starts_with(" ")) comment.remove_prefix(1);
          frame.comments.emplace_back(comment);
        } else if (line.starts_with("id: ")) {
          std::uint64_t id = 0;
          auto text = line.substr(4);
          auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
          // An id that is not a number leaves the field unset, which differs from an id of 0.
          if (ec == std::errc()) frame.id = id;
        } else if (line.starts_with("event: ")) {
          frame.event = std::string(line.substr(7));
        } else if (line.starts_with("data: ")) {
          // Lines "data: a" and "data: b" join to "a\nb".
          if (!frame.data.empty()) frame.data += '\n';
          frame.data += line.substr(6);
        }
        pos = line_end + 1;
      }
      // Erased only now, because `frame_text` and `line` point into the buffer; the 2 covers the
      // blank line.
      buffer_.erase(0, end + 2);
      return std::optional(std::move(frame));
    }
    auto more = read_more(fd_, buffer_, deadline);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<SseFrame>();
  }
}

HostResult<std::optional<SseFrame>> SseClient::next_event(std::chrono::milliseconds timeout) {
  // Set once for the whole search, so a stream of keep-alive comments cannot push the time-out
  // back.
  auto deadline = deadline_after(timeout);
  for (;;) {
    auto left =
        deadline == Clock::time_point::max()
            ? kNoTimeout
            : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline passed between frames becomes a wait of 0, with which next() still returns a
    // frame already buffered.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    auto frame = next(left);
    if (!frame || !*frame) return frame;
    // A name or an id makes a frame count: "id: 7" is returned, while a lone ": ping" is skipped.
    if (!(*frame)->event.empty() || (*frame)->id) return frame;
  }
}

}  // namespace tarsk::platform
