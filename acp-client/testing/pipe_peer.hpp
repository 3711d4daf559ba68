#pragma once

// The far end of a JSON-RPC connection over two pipes, for tests: it writes
// the peer's lines into the connection and reads the lines the connection
// writes back.
//
//   PipePeer peer;
//   jsonrpc::RpcConnection connection(peer.take_connection_input(),
//                                     peer.take_connection_output(), options);
//   connection.start();
//   peer.send(R"({"jsonrpc":"2.0","id":1,"method":"x"})");
//   auto answer = peer.next();  // the connection's answer, parsed

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::acp::testing {

using namespace std::chrono_literals;

class PipePeer {
 public:
  PipePeer();
  ~PipePeer();
  PipePeer(const PipePeer&) = delete;
  PipePeer& operator=(const PipePeer&) = delete;

  // The descriptors the connection reads from and writes to; handed over once.
  int take_connection_input();
  int take_connection_output();

  // One line (a "\n" is added), or raw bytes as they are.
  void send(std::string_view line);
  void send_raw(std::string_view bytes);
  // The end of the peer's output, as when the agent exits.
  void close_output();

  // The next line the connection wrote, parsed strictly; none at the time-out
  // or when the connection closed its output.
  std::optional<nlohmann::ordered_json> next(std::chrono::milliseconds timeout = 10s);
  // The next line as text.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = 10s);

 private:
  int to_connection_[2] = {-1, -1};
  int from_connection_[2] = {-1, -1};
  std::string buffer_;
};

}  // namespace tarsk::acp::testing
