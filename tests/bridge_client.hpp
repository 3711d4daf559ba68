#pragma once

// The running program's bridge, for the end-to-end tests: the address and
// token it wrote on start, and commands posted to it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "platform/bridge.hpp"
#include "platform/loopback_http.hpp"
#include "tests/startup_harness.hpp"

namespace tarsk::testing {

// Waits until `run` is ready and reads the bridge address and token it wrote
// into `info`. Either failing is a fatal failure of the test (in SetUp, the
// test body then does not run).
inline void connect_bridge(TarskRun& run, platform::BridgeInfo& info) {
  ASSERT_TRUE(run.wait_ready()) << run.output();
  auto read = platform::read_bridge_info(run.data_dir());
  ASSERT_TRUE(read) << read.error();
  info = *read;
}

// POST /ipc/<command> with the bridge token and `body` as the JSON argument
// text. An exchange that fails fails the test and gives a reply of status 0.
inline platform::HttpReply post_command(const platform::BridgeInfo& info,
                                        const std::string& command, std::string body,
                                        std::chrono::milliseconds timeout) {
  platform::LoopbackHttpClient client(info.port, timeout);
  platform::HttpCall request;
  request.method = "POST";
  request.target = "/ipc/" + command;
  request.headers = {{"Authorization", "Bearer " + info.token},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body);
  auto reply = client.send(request);
  EXPECT_TRUE(reply) << reply.error();
  return reply ? *reply : platform::HttpReply{};
}

// The next event named `name` on the bridge's event stream, skipping up to 50
// others; none when the stream ends or no event comes within 10 seconds.
inline std::optional<platform::SseFrame> next_named(platform::SseClient& events,
                                                    const std::string& name) {
  for (int i = 0; i < 50; ++i) {
    auto frame = events.next_event(std::chrono::seconds(10));
    if (!frame || !*frame) return std::nullopt;
    if ((*frame)->event == name) return **frame;
  }
  return std::nullopt;
}

}  // namespace tarsk::testing
