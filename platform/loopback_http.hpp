#pragma once

// A small HTTP/1.1 client for the bridge on 127.0.0.1: one keep-alive
// connection, Content-Length bodies, deadlines on every wait; and a reader of
// the bridge's server-sent events. Used by tests, the benchmark and tools
// that talk to a running program.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host.hpp"

namespace tarsk::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A time-out that never comes: the wait lasts until the peer answers or the
// connection ends.
inline constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  // Sent as given. `Host` is added ("127.0.0.1:PORT") unless present here,
  // and `Content-Length` always.
  HttpHeaders headers;
  std::string body;
};

struct HttpReply {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  // First header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
};

class LoopbackHttpClient {
 public:
  // `timeout` bounds the wait for each answer (kNoTimeout: no bound).
  explicit LoopbackHttpClient(std::uint16_t port,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~LoopbackHttpClient();
  LoopbackHttpClient(const LoopbackHttpClient&) = delete;
  LoopbackHttpClient& operator=(const LoopbackHttpClient&) = delete;

  // Sends one request and reads its answer, connecting first when needed.
  // Interim answers (100 Continue) are skipped; the answer to HEAD has no
  // body whatever its Content-Length says. Errors: the connection failed ("connect: …"), timed out
  // or broke.
  HostResult<HttpReply> send(const HttpCall& call);

  // Opens the connection now unless one is open (send() does so when
  // needed), so a caller can tell "nothing listens" before doing more.
  // Errors: "connect: …".
  HostResult<void> connect();

  // Whether the last failure was a refused or failed connect.
  bool last_error_was_connect() const { return connect_failed_; }

 private:
  void disconnect();

  std::uint16_t port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string pending_;  // bytes read past the last answer
  bool connect_failed_ = false;
};

// A connection that sends bytes exactly as given and reads answers one by
// one, interim ones included: for callers that control the wire themselves
// (a head without its body, `Expect: 100-continue`, a client that stalls or
// never reads).
class RawHttpConnection {
 public:
  // Errors: "connect: …".
  static HostResult<std::unique_ptr<RawHttpConnection>> open(std::uint16_t port);
  ~RawHttpConnection();
  RawHttpConnection(const RawHttpConnection&) = delete;
  RawHttpConnection& operator=(const RawHttpConnection&) = delete;

  // Errors when the peer closed or reset the connection.
  HostResult<void> write(std::string_view bytes);
  // The next answer: its head, and its body by Content-Length unless
  // `head_only` (an interim answer, the answer to HEAD). Errors on time-out
  // or when the connection ends first.
  HostResult<HttpReply> read_reply(std::chrono::milliseconds timeout, bool head_only = false);
  // Waits for the peer to end the connection, throwing away what arrives
  // meanwhile: true once it did (end of stream or reset), false when
  // `timeout` passed first.
  bool wait_closed(std::chrono::milliseconds timeout);
  // Bytes already read past the last answer.
  const std::string& pending() const { return pending_; }
  int fd() const { return fd_; }

 private:
  explicit RawHttpConnection(int fd) : fd_(fd) {}
  int fd_;
  std::string pending_;
};

// One frame of an event stream: fields as sent; comments without the colon.
struct SseFrame {
  std::optional<std::uint64_t> id;
  std::string event;
  std::string data;
  std::vector<std::string> comments;
};

class SseClient {
 public:
  // Opens GET /events with the token and, when given, `Last-Event-ID`.
  // `status` of the result tells a refusal (401, 403) from an open stream (200).
  static HostResult<std::unique_ptr<SseClient>> open(
      std::uint16_t port, std::string_view token, std::optional<std::uint64_t> last_event_id = {},
      HttpHeaders extra_headers = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~SseClient();

  int status() const { return status_; }
  // As received, e.g. "HTTP/1.1 401 Unauthorized".
  const std::string& status_line() const { return status_line_; }
  const HttpHeaders& headers() const { return headers_; }

  // The next frame; no value when none arrives within `timeout`; an error
  // when the stream ended.
  HostResult<std::optional<SseFrame>> next(std::chrono::milliseconds timeout);
  // The next frame that carries an event (skips comment-only frames).
  HostResult<std::optional<SseFrame>> next_event(std::chrono::milliseconds timeout);

  // Ends the stream; may be called from any thread while another waits in
  // next(), which then returns the end of the stream at once. The client
  // must outlive both calls.
  void shutdown();

 private:
  SseClient() = default;
  int fd_ = -1;
  int status_ = 0;
  std::string status_line_;
  HttpHeaders headers_;
  std::string buffer_;
};

}  // namespace tarsk::platform
