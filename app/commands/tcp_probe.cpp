/*
 * Turns a "host:port" text into socket addresses, either by reading a literal address or by asking
 * the resolver, and tries a connection to one address within a deadline. Both lookups fill
 * `addresses` and `lengths` in step, so the same index in each gives the pair that the connection
 * attempt needs. The attempt handles a single address, which leaves going through several of them,
 * and sharing one deadline among them, to the caller.
 */
#include "app/commands/tcp_probe.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/process/child_process.hpp"

namespace tarsk::app {

using Clock = std::chrono::steady_clock;

// A literal "a.b.c.d:port" or "[v6]:port".
std::optional<TcpLookup> literal_tcp_address(const std::string& target) {
  TcpLookup out;
  sockaddr_storage storage{};
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:443"
  // splits into "[::1]" and "443".
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = target.substr(0, colon);
  const std::string port_text = target.substr(colon + 1);
  char* end = nullptr;
  const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  // An empty port has to be tested separately, since parsing stops at once on the terminator and
  // would pass as 0. A number too large for the type comes back as its maximum and fails the range
  // test.
  if (port_text.empty() || *end != '\0' || port > 65535) return std::nullopt;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1) {
      return std::nullopt;
    }
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.lengths.push_back(sizeof(sockaddr_in6));
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    out.lengths.push_back(sizeof(sockaddr_in));
  }
  out.addresses.push_back(storage);
  return out;
}

// Expects a colon in `target`. The family is left open in the hints, so IPv4 and IPv6 results may
// both appear.
TcpLookup resolve_tcp(const std::string& target) {
  TcpLookup out;
  const std::size_t colon = target.rfind(':');
  const std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  addrinfo hints{};
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    out.error = std::string("failed to lookup address information: ") + ::gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    sockaddr_storage storage{};
    // Copied because the resolver's list is freed before returning.
    std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
    out.addresses.push_back(storage);
    out.lengths.push_back(a->ai_addrlen);
  }
  ::freeaddrinfo(found);
  return out;
}

TcpConnect connect_tcp_until(const sockaddr_storage& address, socklen_t length,
                             Clock::time_point deadline, std::string& error) {
  // Non-blocking, so that connect returns at once and the wait can be limited by the deadline.
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = base::process::os_error_text(errno);
    return TcpConnect::Failed;
  }
  TcpConnect outcome = TcpConnect::Failed;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    outcome = TcpConnect::Established;
  } else if (errno != EINPROGRESS) {
    error = base::process::os_error_text(errno);
  } else {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLOUT, 0};
    // A deadline already passed, or less than a millisecond away, counts as a timeout without
    // polling; `error` is then left untouched.
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready == 0) {
      outcome = TcpConnect::TimedOut;
    } else {
      // A socket also becomes writable when its connection fails, so the real result has to be
      // read from SO_ERROR.
      int failure = 0;
      socklen_t size = sizeof failure;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size);
      if (ready > 0 && failure == 0) {
        outcome = TcpConnect::Established;
      } else {
        error = base::process::os_error_text(failure != 0 ? failure : errno);
      }
    }
  }
  ::close(fd);  // nothing is sent or read
  return outcome;
}

}  // namespace tarsk::app
