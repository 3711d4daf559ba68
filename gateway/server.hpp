#pragma once

// The gateway's listeners: the runtime they run on, the shutdown handle and
// the task of each listener, and the already bound listening sockets the
// starter hands them.
//
// One listener serves one bound socket. The plain listener speaks HTTP/1.1
// and, recognised by its 24-byte connection preface, HTTP/2 (prior
// knowledge); the TLS listener completes each handshake first (10 seconds at
// most) and speaks HTTP/2 when ALPN chose "h2", else HTTP/1.1. Every
// accepted connection is served on its own (a strand of the runtime's I/O
// threads), so the accept loop never waits for a client; a failed accept is
// retried after 50 ms, silently.
//
// Listener task, on the runtime:
//   1. info "Gateway HTTP listener on http://{address}" (TLS: "Gateway HTTPS
//      listener on https://{address}"), IPv6 addresses in brackets;
//   2. serve until the own handle's graceful shutdown has run its course, or
//      end at once when the socket cannot be taken over for serving;
//   3. on that error, error "Gateway HTTP server error: {text}" (HTTPS
//      alike);
//   4. ask the partner listener, if any, to shut down gracefully (5 s);
//   5. clear the running flag;
//   6. info "Gateway HTTP server stopped" (HTTPS alike).
// All lines go to the target tarsk_gateway::server.
//
// Graceful shutdown of a listener: accepting stops at once; each open
// connection is told to finish (HTTP/1.1: the request in progress is
// answered, then the connection closes; an idle one closes at once; HTTP/2:
// GOAWAY, the open streams complete); serving ends when every connection has
// closed or when the grace period has passed, and then whatever is still open
// is closed at once (a long streamed answer is cut there). A connection
// handed over after a 101 answer is no longer the listener's.
//
// Connection limits of our own: a request head must arrive within
// `head_timeout` (an idle keep-alive connection closes after it) and hold at
// most `header_limit` bytes (431 otherwise); a request body must keep coming
// (`body_timeout` between reads); a written answer must keep draining
// (`write_timeout` per write); an HTTP/2 connection without streams closes
// after `head_timeout`. A listener holds at most `max_connections` at once:
// a new one past it takes the place of the one idle longest (waiting for its
// first bytes, its handshake or its next request), or is closed at once
// when every one is serving; out of descriptors, accepting likewise cuts
// the one idle longest before it tries again. An HTTP/1.1 client that ended its sending side while
// its whole answer is awaited is sent TCP keep-alive probes every
// `closed_client_probe` (whole seconds, at least one), which tell a client
// that closed for good (its reset) from one that still reads.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/engine.hpp"
#include "gateway/call_registry.hpp"
#include "gateway/executor.hpp"
#include "gateway/io_gate.hpp"
#include "gateway/routes.hpp"
#include "gateway/tls_config.hpp"

namespace tarsk::gateway {

using TcpEndpoint = boost::asio::ip::tcp::endpoint;

// The I/O threads and the short-work pool the gateway runs on, and the
// record of its provider calls in flight. It outlives every start and stop
// of the gateway: connections handed over after a 101 answer keep running
// on it after their listener has ended. Destroying it gives up every
// provider call still in flight (and waits, 5 seconds at most, until their
// exchanges are gone), closes everything still open and joins every thread.
class GatewayRuntime {
 public:
  struct Options {
    std::size_t io_threads = 2;
    BlockingExecutor::Options executor;
    // What the I/O threads' engines keep of their upstream connections.
    base::http::KeptConnectionLimits connections{};
  };
  GatewayRuntime();
  explicit GatewayRuntime(Options options);
  ~GatewayRuntime();
  GatewayRuntime(const GatewayRuntime&) = delete;
  GatewayRuntime& operator=(const GatewayRuntime&) = delete;

  // Each I/O thread runs an I/O context of its own, and an HTTP engine that
  // its context drives, so that a connection's work never moves between
  // threads: its requests' provider calls run beside it (the connection's
  // requests carry the engine). The listeners run on the first context;
  // `next_io` gives the one the next accepted connection runs on, in turn.
  boost::asio::io_context& io();
  boost::asio::io_context& next_io();
  const std::shared_ptr<BlockingExecutor>& executor() const { return executor_; }
  const std::shared_ptr<CallRegistry>& calls() const { return calls_; }
  const std::shared_ptr<IoGate>& gate() const { return gate_; }

 private:
  struct IoThread;
  void run_io(IoThread& thread);

  void release_memory_later();

  std::vector<std::unique_ptr<IoThread>> io_threads_;
  std::atomic<std::size_t> next_context_{0};
  std::chrono::milliseconds release_delay_;
  // On the first I/O context: the release of free memory once the
  // engines have let go of their idle connections (release_memory_later).
  std::optional<boost::asio::steady_timer> release_timer_;
  std::shared_ptr<CallRegistry> calls_ = std::make_shared<CallRegistry>();
  std::shared_ptr<IoGate> gate_ = std::make_shared<IoGate>();
  std::shared_ptr<BlockingExecutor> executor_;
};

// The connection-level settings of a listener.
struct ListenerOptions {
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  std::size_t header_limit = 64 * 1024;
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds accept_retry = std::chrono::milliseconds(50);
  std::chrono::milliseconds closed_client_probe = std::chrono::seconds(5);
  // Connections open at once; 0: a quarter of the process's descriptor
  // limit as the listener starts (at least 64), so that the two listeners'
  // together leave half of it to everything else.
  std::size_t max_connections = 0;
};

// A listening TCP socket bound by the starter: closed when dropped unless a
// listener took it.
class BoundListener {
 public:
  // Binds `address` with SO_REUSEADDR and listens with `backlog`. The error
  // is the system's text.
  static std::expected<BoundListener, std::string> bind(const TcpEndpoint& address, int backlog);
  BoundListener() = default;
  explicit BoundListener(int fd) : fd_(fd) {}  // takes a descriptor as it is
  BoundListener(BoundListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  BoundListener& operator=(BoundListener&& other) noexcept;
  ~BoundListener();

  // Switches the socket to non-blocking mode; the system's text on failure.
  std::expected<void, std::string> set_nonblocking();
  // The address the socket is bound to (the real port after port 0).
  std::expected<TcpEndpoint, std::string> local_address() const;
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// One listener's shutdown control, shared by the starter's record, the stop
// command, the listener itself and its partner. The request is one-time:
// repeating it changes nothing; a request made before the listener runs is
// honoured when it starts.
class ListenerHandle {
 public:
  void graceful_shutdown(std::chrono::milliseconds grace);

  // Used by the listener.
  void attach(std::function<void(std::chrono::milliseconds)> target);

 private:
  std::mutex mutex_;
  std::function<void(std::chrono::milliseconds)> target_;
  std::optional<std::chrono::milliseconds> requested_;
  bool sent_ = false;
};

// The join handle of a listener task.
class ListenerTask {
 public:
  ListenerTask() = default;
  // Waits until the task has done its last step. No-op for an empty handle.
  void join() const;
  bool finished() const;

  struct State;
  explicit ListenerTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// Start the listener tasks on the runtime and return at once. They never
// bind a socket and never read a file.
ListenerTask spawn_http_listener(GatewayRuntime& runtime, const TcpEndpoint& local_address,
                                 BoundListener socket, std::shared_ptr<ListenerHandle> own,
                                 std::shared_ptr<const Router> router, RunningFlag running,
                                 std::shared_ptr<ListenerHandle> partner,
                                 ListenerOptions options = {});
ListenerTask spawn_https_listener(GatewayRuntime& runtime, const TcpEndpoint& local_address,
                                  std::shared_ptr<TlsContext> tls,
                                  std::shared_ptr<const Router> router,
                                  std::shared_ptr<ListenerHandle> own, BoundListener socket,
                                  std::shared_ptr<ListenerHandle> partner, RunningFlag running,
                                  ListenerOptions options = {});

// "127.0.0.1:8080", "[::1]:8080".
std::string endpoint_text(const TcpEndpoint& address);

}  // namespace tarsk::gateway
