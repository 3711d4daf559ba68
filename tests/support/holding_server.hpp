#pragma once

// A loopback server that takes many connections and holds them, on one
// thread whatever their number (unlike FakeHttpServer, which gives each
// connection a thread): each connection's bytes are read and dropped, and
// once its first request head has arrived it is answered with `greeting`
// (nothing: a server that accepts and never answers; an event stream's
// head and first event: a stream left open). It counts the connections
// whose head arrived and those the client has closed again.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace tarsk::testing {

class HoldingServer {
 public:
  explicit HoldingServer(std::string greeting = {});
  // Closes every connection and joins the thread.
  ~HoldingServer();
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Connections whose first request head arrived.
  std::size_t requests() const { return requests_.load(); }
  // Connections the client closed (or reset) after that.
  std::size_t closed() const { return closed_.load(); }
  // Waits, at most `seconds`, until `requests() >= count` (or `closed()`).
  bool wait_for_requests(std::size_t count, int seconds = 30) const;
  bool wait_for_closed(std::size_t count, int seconds = 30) const;

 private:
  void run();

  std::string greeting_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> closed_{0};
  std::thread thread_;
};

// Raises this process's limit on open descriptors to its hard limit (tests
// that hold hundreds of connections on both ends of the loopback).
void raise_descriptor_limit();

}  // namespace tarsk::testing
