#pragma once

// The running program's bridge, for the end-to-end tests: the address and
// token it wrote on start, commands posted to it, and its event stream.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "platform/bridge.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/program_run.hpp"

namespace tarsk::testing {

// Waits until `run` is ready and reads the bridge address and token it wrote
// into `info`. Either failing is a fatal failure of the test (in SetUp, the
// test body then does not run).
void connect_bridge(TarskRun& run, platform::BridgeInfo& info);

// POST /ipc/<command> with the bridge token and `body` as the JSON argument
// text. An exchange that fails fails the test and gives a reply of status 0.
platform::HttpReply post_command(const platform::BridgeInfo& info, const std::string& command,
                                 std::string body, std::chrono::milliseconds timeout);
// The same on a connection the caller keeps between commands, as the web
// interface keeps its own (HTTP/1.1 keep-alive). A failed exchange closes
// it, and the next command connects afresh.
platform::HttpReply post_command(platform::LoopbackHttpClient& client,
                                 const platform::BridgeInfo& info, const std::string& command,
                                 std::string body);

// The next event named `name` on the bridge's event stream, skipping up to 50
// others; none when the stream ends or no event comes within 10 seconds.
std::optional<platform::SseFrame> next_named(platform::SseClient& events, const std::string& name);

// One answer of a command over the bridge: the status (0 when the exchange
// failed) and the body, the result's JSON text or the error text as a JSON
// string.
struct BridgeAnswer {
  int status = 0;
  std::string body;

  // The body parsed; null when it is not JSON, which fails the test.
  nlohmann::ordered_json json() const;
};

}  // namespace tarsk::testing
