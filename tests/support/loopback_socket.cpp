/*
 * Opens loopback sockets, serves accepted connections on threads, and reads the kernel's socket
 * tables. `LoopbackAcceptor` runs one accepting thread that starts a further thread for each
 * connection; `stop` ends the accepting first and then joins the others.
 */
#include "tests/support/loopback_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/write_all.hpp"

namespace tarsk::testing {

int listen_loopback(std::uint16_t& port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before listening, so that every accepted connection has it.
  if (receive_buffer != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // Port 0 in the zeroed address makes the kernel choose one, which getsockname then reports.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  return tarsk::base::write_all(fd, bytes, {.socket = true}).has_value();
}

LoopbackAcceptor::LoopbackAcceptor(Serve serve, int receive_buffer) : serve_(std::move(serve)) {
  listen_fd_ = listen_loopback(port_, receive_buffer);
  // Thrown before the thread starts, so a failed constructor leaves no thread to join.
  if (listen_fd_ < 0) throw std::runtime_error("loopback: listen failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackAcceptor::~LoopbackAcceptor() { stop(); }

void LoopbackAcceptor::stop() {
  // Only the first call does the work, so the destructor may follow an explicit `stop`.
  if (stopping_.exchange(true)) return;
  // Once the accepting thread has ended, nothing polls `listen_fd_` or adds to `threads_`, so the
  // socket can be closed and the list taken.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

void LoopbackAcceptor::accept_loop() {
  // How often it looks at its stop.
  constexpr int kTickMs = 50;
  while (!stopping_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    // The timeout bounds the wait, so a stop is noticed within about 50 ms even when no client
    // connects.
    if (::poll(&waiting, 1, kTickMs) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::size_t index = accepted_++;
    std::lock_guard lock(mutex_);
    // Finished threads stay in the list until `stop` joins them.
    threads_.emplace_back([this, fd, index] { serve_(fd, index); });
  }
}

std::vector<TcpSocketEntry> tcp_sockets() {
  std::vector<TcpSocketEntry> sockets;
  // The tables give addresses and ports in hexadecimal: "0100007F:1F90" has port 0x1F90, which is
  // 8080.
  const auto port_of = [](const std::string& address) -> std::uint16_t {
    const auto colon = address.rfind(':');
    return colon == std::string::npos
               ? 0
               : static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
  };
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // A line too short to have a state leaves the field empty, and std::stoi would throw on it.
      if (state.empty()) continue;
      sockets.push_back({port_of(local), port_of(remote), std::stoi(state, nullptr, 16), inode});
    }
  }
  return sockets;
}

std::size_t open_sockets_to(std::uint16_t port) {
  std::size_t count = 0;
  for (const TcpSocketEntry& socket : tcp_sockets()) {
    // Matching the remote port counts the client ends only: when both ends are on this machine,
    // the accepted end has `port` as its local port.
    if (socket.remote_port == port && socket.inode != "0") ++count;
  }
  return count;
}

}  // namespace tarsk::testing
