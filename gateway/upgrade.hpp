#pragma once

// A connection handed over after a 101 answer (the realtime WebSocket). The
// socket (plain, or TLS after its handshake) keeps running on the gateway's
// I/O threads, bound to the connection's strand; `buffered` holds the bytes
// that arrived after the request head, which the new protocol reads first.
// From the hand-over on, the connection is its new owner's alone: a drain of
// the server neither waits for it nor closes it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <string>
#include <variant>

namespace tarsk::gateway {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;

struct UpgradedConnection {
  std::variant<std::unique_ptr<TcpSocket>, std::unique_ptr<TlsStream>> stream;
  std::string buffered;
};

}  // namespace tarsk::gateway
