#pragma once

// Looking a "host:port" up and opening a TCP connection to it without
// sending anything: the proxy test of the desktop commands, and Quick
// Connect's status asking whether another program answers on the
// gateway's port.

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarsk::app {

// What the lookup found: socket addresses in the resolver's order, or its
// failure text.
struct TcpLookup {
  std::vector<sockaddr_storage> addresses;
  std::vector<socklen_t> lengths;
  std::optional<std::string> error;
};

// A literal "a.b.c.d:port" or "[v6]:port", without a lookup; none for
// anything else.
std::optional<TcpLookup> literal_tcp_address(const std::string& target);
// The resolver's answer for "host:port" (it may block).
TcpLookup resolve_tcp(const std::string& target);

enum class TcpConnect { Established, Failed, TimedOut };
// One connection attempt until the deadline; `error` gets its failure.
// Nothing is sent or read.
TcpConnect connect_tcp_until(const sockaddr_storage& address, socklen_t length,
                             std::chrono::steady_clock::time_point deadline, std::string& error);

}  // namespace tarsk::app
