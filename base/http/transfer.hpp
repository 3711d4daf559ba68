#pragma once

// What the HTTP engine (engine.cpp) and its two transports share: the
// record of one transfer, the sink its answer goes to, and what the engine
// and a transport ask of each other. libcurl's multi interface is one
// transport (curl_transport.cpp); the engine's own HTTP/1.1 connections are
// the other (own_connections.cpp). The engine keeps what every transfer has
// whichever transport carries it: the two faces, the commands from other
// threads, the low-speed window and the order in which a transfer's end is
// told. Nothing outside base/http includes this.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/engine.hpp"

namespace tarsk::base::http {

enum class WriteAction { Accept, Pause, Abort };

// The receiving side of one transfer. Called on the engine thread only.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_head(ResponseHead head) = 0;
  virtual WriteAction on_data(std::string_view bytes) = 0;
  // Exactly once, last; no error means the body is complete.
  virtual void on_done(std::optional<HttpError> error) = 0;
};

class Transport;

// What a transport keeps of one transfer: libcurl's handle, or a request on
// the engine's own connections.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // The request bytes handed to the socket so far, every attempt counted.
  virtual std::uint64_t sent_bytes() const = 0;
  // The socket that carries this transfer and no other at the moment (an
  // HTTP/1.x connection, to the server or to a proxy); -1 when there is
  // none yet, or when other transfers may share it (HTTP/2).
  virtual int link_socket() const { return -1; }
};

// The bytes a socket holds that have not left it yet: not sent, or sent
// and not acknowledged by the peer (SIOCOUTQ). None when it cannot tell.
std::optional<std::uint64_t> queued_bytes(int fd);

// One request on its way. Built on the caller's thread; once handed to the
// engine, only the engine thread touches it.
struct Transfer {
  HttpRequest request;  // keeps the body alive for the transport
  std::shared_ptr<Sink> sink;
  Transport* transport = nullptr;
  std::unique_ptr<Exchange> exchange;

  ResponseHead head;  // being collected from the header lines
  bool head_delivered = false;
  bool paused = false;         // the transport holds the transfer paused for the sink
  std::uint64_t received = 0;  // header and body bytes taken
  // Low-speed check: active once connected; the window restarts on resume.
  bool monitoring = false;
  Clock::time_point window_start;
  std::uint64_t window_progress = 0;
  // The transfer's own socket as the window started, and what it held then.
  int window_socket = -1;
  std::uint64_t window_queued = 0;
  // When the engine looks at the low-speed windows next (the engine's own,
  // set once the transfer is handed to it): a window that starts moves it
  // earlier when it ends sooner.
  Clock::time_point* low_speed_check = nullptr;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void start_window(Clock::time_point now) {
    window_start = now;
    window_progress = progress();
    // The socket's queue is looked at only while the request may still be
    // on its way: not once the answer has begun, nor before the request's
    // first byte (the queue holds none of it then, and 0 is taken), so that
    // starting a request or resuming a streamed answer costs no system call.
    window_socket = exchange && !head_delivered ? exchange->link_socket() : -1;
    window_queued = 0;
    if (window_socket >= 0 && exchange->sent_bytes() > 0) {
      const std::optional<std::uint64_t> queued = queued_bytes(window_socket);
      if (!queued) window_socket = -1;
      window_queued = queued.value_or(0);
    }
    if (low_speed_check != nullptr && request.low_speed_limit != 0 &&
        request.low_speed_window.count() > 0) {
      *low_speed_check = std::min(*low_speed_check, now + request.low_speed_window);
    }
  }

  std::uint64_t progress() const {
    return received + (exchange ? exchange->sent_bytes() : std::uint64_t{0});
  }

  // The bytes that moved since the window started: those taken and those
  // handed to the socket, or, where more left the socket than were handed
  // to it, those that left. The kernel's send buffer and the peer's receive
  // buffer can hold many seconds of a slow link, and their bytes are on
  // their way while that amount falls: the last of an upload leaves long
  // after it was handed over. On a socket shared with other transfers only
  // what this transfer handed over counts.
  std::uint64_t window_moved() const {
    std::uint64_t moved = progress() - window_progress;
    if (window_socket >= 0 && !head_delivered && exchange->link_socket() == window_socket) {
      const std::optional<std::uint64_t> queued = queued_bytes(window_socket);
      if (queued && *queued < window_queued) moved += window_queued - *queued;
    }
    return moved;
  }

  void deliver_head() {
    head_delivered = true;
    sink->on_head(std::move(head));
    head = {};
  }
};

// What a transport asks of the engine. Engine thread only.
class TransferHost {
 public:
  // Ends a transfer: the sink hears how it ended, then the transfer's
  // transport lets go of it (Transport::release).
  virtual void end_transfer(const std::shared_ptr<Transfer>& transfer,
                            std::optional<HttpError> error) = 0;
  // The transfer while the engine carries it; null once it has ended.
  virtual std::shared_ptr<Transfer> carried(const Transfer* transfer) const = 0;
  // The engine's epoll set, where a transport watches its sockets.
  virtual int epoll_descriptor() const = 0;

 protected:
  ~TransferHost() = default;
};

// A way of carrying transfers. Engine thread only, but for the making of an
// exchange, which happens on the caller's thread before the engine has the
// transfer.
class Transport {
 public:
  virtual ~Transport() = default;
  // Starts a transfer the engine carries from now on.
  virtual void start(const std::shared_ptr<Transfer>& transfer) = 0;
  // Goes on with a transfer paused for its sink.
  virtual void resume(const std::shared_ptr<Transfer>& transfer) = 0;
  // After the sink heard of the end: the transfer's connection is kept for
  // the next request or closed, and what the transport held of it is gone.
  virtual void release(Transfer& transfer) = 0;
  // An epoll event whose data the transport registered.
  virtual void on_event(std::uint64_t data, std::uint32_t events) = 0;
  // What happened at the events of one epoll wait (after on_event for each).
  virtual void after_events() {}
  // When the transport's timers are due next, and running them once due.
  virtual Clock::time_point due() const = 0;
  virtual void run_timers(Clock::time_point now) = 0;
};

// An epoll event's data with this bit set names one of the engine's own
// connections; without it, a socket of libcurl's or the engine's eventfd.
inline constexpr std::uint64_t kOwnConnectionTag = std::uint64_t{1} << 63;

// The scheme of a URL in lower case; empty when it names none.
std::string url_scheme(std::string_view url);
std::optional<std::string> non_empty_env(const char* name);
// The proxy the environment names for a URL, as the System mode reads it.
std::optional<std::string> system_proxy_for(std::string_view url);
// Whether a kept connection may carry the next request: still open, and
// nothing on it to read. A byte there is one its server sent unasked (a
// second answer, a body longer than its length said, a body after a 204):
// the next request would take it for its answer. One peek, waiting for
// nothing.
bool kept_connection_usable(int fd);

// Whether a request's body goes with Content-Length (libcurl's rule, which
// the engine's own connections keep).
bool sends_body(const HttpRequest& request);

}  // namespace tarsk::base::http
