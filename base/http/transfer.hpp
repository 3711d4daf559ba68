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
  // The socket that carries this transfer (to the server or to a proxy;
  // other transfers may share it, HTTP/2); -1 when there is none yet.
  virtual int link_socket() const { return -1; }
};

// The bytes a socket holds that have not left it yet: not sent, or sent
// and not acknowledged by the peer (SIOCOUTQ). None when it cannot tell.
std::optional<std::uint64_t> queued_bytes(int fd);

// How often the movement of a request is looked at (movement.hpp): an
// eighth of its shortest window, at least 5 ms and at most a second, so that
// silence is measured from its last movement to about that.
inline Clock::duration movement_check_step(const HttpRequest& request) {
  Clock::duration step = std::chrono::seconds(1);
  if (request.low_speed_limit != 0 && request.low_speed_window.count() > 0)
    step = std::min<Clock::duration>(step, request.low_speed_window / 8);
  if (request.rate_floor != 0 && request.rate_floor_window.count() > 0)
    step = std::min<Clock::duration>(step, request.rate_floor_window / 8);
  return std::max<Clock::duration>(step, std::chrono::milliseconds(5));
}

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
  // Low-speed check (movement.hpp): active once connected; its windows
  // restart on resume.
  bool monitoring = false;
  // Bytes that left the transfer's socket while some of its own waited
  // there, every observation added up (movement.hpp).
  std::uint64_t drained = 0;
  // The socket it was last seen on, the bytes it had handed over then, and
  // where its last byte stands in what that socket was handed.
  int link_fd = -1;
  std::uint64_t link_sent = 0;
  std::uint64_t link_position = 0;
  // Its movement as last seen, and when it last changed.
  std::uint64_t moved_seen = 0;
  Clock::time_point moved_at;
  // The average rate's windows: the low-speed one (a limit above 1) and the
  // rate floor's, each from its start and what had moved by then.
  Clock::time_point window_start;
  std::uint64_t window_base = 0;
  Clock::time_point floor_start;
  std::uint64_t floor_base = 0;
  // When the engine looks at the low-speed windows next (the engine's own,
  // set once the transfer is handed to it): a window that starts moves it
  // earlier when it ends sooner.
  Clock::time_point* low_speed_check = nullptr;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // What moved so far: the bytes taken, those handed to the socket, and
  // those that left it while some of the transfer's waited there.
  std::uint64_t moved() const {
    return received + (exchange ? exchange->sent_bytes() : std::uint64_t{0}) + drained;
  }

  // Starts the windows afresh (once connected, and on resume); no system
  // call, so that starting a request or resuming a streamed answer costs
  // none.
  void start_window(Clock::time_point now) {
    moved_seen = moved();
    moved_at = now;
    window_start = floor_start = now;
    window_base = floor_base = moved_seen;
    if (low_speed_check != nullptr) {
      *low_speed_check = std::min(*low_speed_check, now + movement_check_step(request));
    }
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
