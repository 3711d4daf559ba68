/*
 * Carries the tests' traffic with a running program: `connect_bridge` fills in the address and
 * token, which the commands then send as a bearer header. Failures are reported to the test
 * framework here, so callers get a plain value back, possibly an empty one.
 */
#include "tests/e2e_support/bridge_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/parse.hpp"

namespace tarsk::testing {

void connect_bridge(TarskRun& run, platform::BridgeInfo& info) {
  ASSERT_TRUE(run.wait_ready()) << run.output();
  auto read = platform::read_bridge_info(run.data_dir());
  ASSERT_TRUE(read) << read.error();
  info = *read;
}

platform::HttpReply post_command(const platform::BridgeInfo& info, const std::string& command,
                                 std::string body, std::chrono::milliseconds timeout) {
  platform::LoopbackHttpClient client(info.port, timeout);
  // A client made for this one command; its connection is not kept for the next.
  return post_command(client, info, command, std::move(body));
}

platform::HttpReply post_command(platform::LoopbackHttpClient& client,
                                 const platform::BridgeInfo& info, const std::string& command,
                                 std::string body) {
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

std::optional<platform::SseFrame> next_named(platform::SseClient& events, const std::string& name) {
  // Both limits apply per event read: the named one must be among the next 50, and a slow stream
  // can take up to 50 × 10 = 500 seconds.
  for (int i = 0; i < 50; ++i) {
    auto frame = events.next_event(std::chrono::seconds(10));
    if (!frame || !*frame) return std::nullopt;
    if ((*frame)->event == name) return **frame;
  }
  return std::nullopt;
}

nlohmann::ordered_json BridgeAnswer::json() const {
  auto parsed = base::json::parse(body);
  EXPECT_TRUE(parsed) << "not JSON: " << body;
  return parsed ? std::move(*parsed) : nlohmann::ordered_json();
}

}  // namespace tarsk::testing
