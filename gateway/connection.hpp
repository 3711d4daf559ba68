#pragma once

// Inside the listeners: what every connection of a listener shares with it,
// and how a connection starts in each protocol. Not for handlers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gateway/routes.hpp"
#include "gateway/server.hpp"
#include "gateway/upgrade.hpp"

namespace tarsk::gateway::detail {

// One open connection as its listener sees it. Both calls come from any
// thread; the connection moves them onto its own strand.
class Connection {
 public:
  virtual ~Connection() = default;
  // Finish what is in progress, take nothing new, then close.
  virtual void drain() = 0;
  // Close now.
  virtual void cut() = 0;
  // Since when the connection has waited for a request and nothing else
  // (its first bytes or its TLS handshake, a kept connection's next
  // request, an HTTP/2 connection's first stream); none while it serves
  // one. Read on the listener's thread, which cuts the one idle longest
  // when it holds as many connections as it may.
  std::optional<std::chrono::steady_clock::time_point> idle_since() const {
    const std::int64_t since = idle_since_.load(std::memory_order_relaxed);
    if (since == kBusy) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
  }
  // Marks the connection idle since `since` as about to be cut, so that it
  // is not chosen again; false when it is no longer idle so.
  bool claim_idle(std::chrono::steady_clock::time_point since) {
    std::int64_t expected = since.time_since_epoch().count();
    return idle_since_.compare_exchange_strong(expected, kBusy, std::memory_order_relaxed);
  }

 protected:
  // On the connection's own thread, as it starts and ends serving.
  void mark_idle() {
    idle_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                      std::memory_order_relaxed);
  }
  void mark_busy() { idle_since_.store(kBusy, std::memory_order_relaxed); }

 private:
  static constexpr std::int64_t kBusy = INT64_MIN;
  std::atomic<std::int64_t> idle_since_{
      std::chrono::steady_clock::now().time_since_epoch().count()};
};

// The listener, as its connections reach it.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const Router& router() const = 0;
  virtual const ListenerOptions& options() const = 0;
  // Posts from other threads into the connections go through it.
  virtual const std::shared_ptr<IoGate>& gate() const = 0;
  // Counts the connection as open; one added while draining is told to
  // drain at once.
  virtual void add(const std::shared_ptr<Connection>& connection) = 0;
  // The connection closed or was handed over.
  virtual void remove(const Connection* connection) = 0;
};

// The HTTP engine of the I/O thread this runs on (null elsewhere): the
// provider calls of a connection's requests go through it, so that a
// call's events and its client's writes stay on one thread.
base::http::HttpEngine* io_thread_engine();
// Whether this thread is an I/O thread running a turn of its engine: what
// runs then is a provider call's handlers, with no connection handler under
// way on the thread.
bool in_io_engine_turn();

// Serve HTTP/1.1 or HTTP/2 on a connection whose first bytes (`initial`)
// were already read. Each adds the new connection to `host`.
void start_http1(std::shared_ptr<ConnectionHost> host, std::unique_ptr<TcpSocket> socket,
                 std::string initial);
void start_http1(std::shared_ptr<ConnectionHost> host, std::unique_ptr<TlsStream> stream,
                 std::string initial);
void start_http2(std::shared_ptr<ConnectionHost> host, std::unique_ptr<TcpSocket> socket,
                 std::string initial);
void start_http2(std::shared_ptr<ConnectionHost> host, std::unique_ptr<TlsStream> stream,
                 std::string initial);

// An answer on its way to a connection. When it is dropped undelivered (the
// client went away first), its streamed body is told that nobody receives
// it, so that its producer stops.
struct PendingAnswer {
  GatewayResponse response;
  bool delivered = false;
  explicit PendingAnswer(GatewayResponse r) : response(std::move(r)) {}
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer();
};

// A connection's deadline kept lazily: one timer, re-armed only when a
// deadline earlier than the armed one is set; moving it later costs nothing
// (the timer, when it fires, waits again for the rest). `expired` runs on
// the timer's executor while the owner lives.
class LazyDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LazyDeadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}
  void bind(std::weak_ptr<void> owner, std::function<void()> expired) {
    owner_ = std::move(owner);
    expired_ = std::move(expired);
  }
  void set(Clock::duration within);
  // No deadline (nothing under way that must end).
  void clear() { deadline_ = Clock::time_point::max(); }
  // No deadline and no timer any more.
  void stop();

 private:
  void arm(Clock::time_point at);
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool armed_ = false;
  std::weak_ptr<void> owner_;
  std::function<void()> expired_;
};

// The prefix of an HTTP/2 connection: "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n".
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace tarsk::gateway::detail
