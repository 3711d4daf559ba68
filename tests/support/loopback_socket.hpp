#pragma once

// Plain TCP sockets on 127.0.0.1 for the test servers and relays.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarsk::testing {

// A listening socket on a port of 127.0.0.1 the kernel picks (its port into
// `port`), with `receive_buffer` as SO_RCVBUF of every connection it accepts
// when not 0; -1 on failure.
int listen_loopback(std::uint16_t& port, int receive_buffer = 0);

// A socket connected to 127.0.0.1:`port`; -1 on failure.
int connect_loopback(std::uint16_t port);

// Sends all of `bytes` (no SIGPIPE); false once the peer is gone.
bool send_all(int fd, std::string_view bytes);

// One TCP socket of this process's network namespace as /proc/self/net/tcp
// and tcp6 list it: its ports, its state (0x08: CLOSE-WAIT) and its inode
// ("0" for one no descriptor holds, in TIME-WAIT).
struct TcpSocketEntry {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  int state = 0;
  std::string inode;
};
std::vector<TcpSocketEntry> tcp_sockets();

// The sockets connected to `port` (IPv4 or IPv6) that the system still
// holds for a descriptor: established, or in CLOSE-WAIT once the peer
// closed its side.
std::size_t open_sockets_to(std::uint16_t port);

// A listener on 127.0.0.1 that hands each connection it accepts, with its
// index (from 0, in the order they came), to `serve` on a thread of its
// own; `serve` closes it, and returns soon once `stopping()`. `stop` (and
// the destructor) ends the accepting and joins every thread: an owner
// whose `serve` uses its members stops it first thing in its destructor.
class LoopbackAcceptor {
 public:
  using Serve = std::function<void(int fd, std::size_t index)>;
  // Throws when it cannot listen; `receive_buffer` as for `listen_loopback`.
  explicit LoopbackAcceptor(Serve serve, int receive_buffer = 0);
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  std::uint16_t port() const { return port_; }
  bool stopping() const { return stopping_.load(); }
  // The connections taken so far.
  std::size_t accepted() const { return accepted_.load(); }
  void stop();

 private:
  void accept_loop();

  Serve serve_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tarsk::testing
