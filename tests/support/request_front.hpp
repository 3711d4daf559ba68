#pragma once

// A loopback HTTP/1.1 front before a real server (`rclone serve webdav`,
// s3rver) that passes requests and answers through unchanged, logs each
// request (method, target, body length) in the order the heads arrive, and
// can hold at one chosen point of one request: before its head goes on
// (the server never sees it), halfway through its body (the server has
// part of it), or at its answer (the server did it; the client never hears
// so). A test kills the client there and looks at what the server holds.
// From the hold on, nothing more goes either way on that connection (what
// the client sends is dropped); once the client closes it, so does the
// front its side to the server. While the client lives, the server has a
// request under way.
//
// Bodies are framed by Content-Length, as this program's client sends them;
// a request with another framing (chunked) is passed on and counted
// (`unframed`), and the rest of that connection is then passed through
// unlogged. Pipelined requests are taken in turn. Each connection is
// relayed by a thread of its own; all are closed and joined when the front
// goes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback_socket.hpp"

namespace tarsk::testing {

struct FrontRequest {
  std::string method;
  std::string target;
  std::size_t body_size = 0;
};

enum class HoldPoint { Head, HalfBody, Answer };

struct FrontHold {
  // Called as each request's head arrives, with the log so far (that
  // request last); the first request it is true for is held.
  std::function<bool(const std::vector<FrontRequest>& log)> at;
  // A request without a body held at HalfBody is held at its answer.
  HoldPoint point = HoldPoint::Answer;
};

class RequestFront {
 public:
  explicit RequestFront(std::uint16_t target_port);
  ~RequestFront();
  RequestFront(const RequestFront&) = delete;
  RequestFront& operator=(const RequestFront&) = delete;

  std::uint16_t port() const { return acceptor_.port(); }

  // From now, a fresh log and the hold to make (once); none passes
  // everything. A hold made before stays held until its connection closes.
  void reset(std::optional<FrontHold> hold = std::nullopt);
  // Each request head, from now on, passed on as `rewrite` makes it (a
  // server that does not honour a header, say); none: as it came.
  void rewrite_heads(std::function<std::string(std::string head)> rewrite);
  // Waits until the hold is made: the held request, or none after
  // `timeout`.
  std::optional<FrontRequest> wait_held(std::chrono::milliseconds timeout);
  std::vector<FrontRequest> log() const;
  std::size_t unframed() const;

 private:
  void relay(int client);
  // Logs a request whose head has arrived; whether (and where) it is held.
  std::optional<HoldPoint> admit(FrontRequest request);
  void unframed_request();
  // The chosen request is held now.
  void mark_held();

  std::uint16_t target_port_;
  mutable std::mutex mutex_;
  std::condition_variable held_cv_;
  std::vector<FrontRequest> log_;
  std::optional<FrontHold> hold_;
  bool hold_chosen_ = false;
  std::optional<FrontRequest> chosen_;
  std::optional<FrontRequest> held_;
  std::size_t unframed_ = 0;
  std::function<std::string(std::string)> rewrite_;
  // Last: the connections it serves use the members above.
  LoopbackAcceptor acceptor_;
};

}  // namespace tarsk::testing
