// A client that sends one request and then ends its sending side
// (`shutdown(SHUT_WR)`, as `nc -N` does) waits for its answer: on every
// route that calls a provider, whole and streamed, the answer comes whole
// (after an interim 100 when it was a whole answer under way) and the
// connection closes after it. A client that closed its socket for good
// while it waited for a whole answer takes the provider call with it, as
// one that resets its connection does (serving_test.cpp).

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/repo/gateway/gateway_traffic_repo.hpp"
#include "core/testing/migrated_database.hpp"
#include "gateway/testing/chat_upstreams.hpp"
#include "gateway/testing/test_gateway.hpp"
#include "platform/loopback_http.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_model_services.hpp"
#include "tests/support/holding_server.hpp"

namespace tarsk::gateway {
namespace {

using namespace std::chrono_literals;
using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kResponsesDone =
    R"({"id":"resp_1","object":"response","created_at":1,"status":"completed","model":"gpt-real","output":[{"type":"message","id":"m1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Clear","annotations":[]}]}],"usage":{"input_tokens":8,"output_tokens":1,"total_tokens":9}})";

// One upstream for every family, answering after a pause: the client's end
// of its sending side reaches the gateway while the call is under way.
void answer(FakeConnection& c, const tarsk::testing::RecordedRequest& request) {
  std::this_thread::sleep_for(150ms);
  const bool stream = request.body.find(R"("stream":true)") != std::string::npos;
  if (request.target.starts_with("/v1/responses")) {
    if (!stream) {
      c.respond(200, kResponsesDone, {{"Content-Type", "application/json"}});
      return;
    }
    c.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    c.write_sse(
        R"({"type":"response.output_text.delta","item_id":"m1","output_index":0,"content_index":0,"delta":"Clear","sequence_number":1})",
        "response.output_text.delta");
    c.write_sse(
        R"({"type":"response.completed","sequence_number":2,"response":)" + kResponsesDone + "}",
        "response.completed");
    c.end_chunks();
  } else if (request.target.starts_with("/v1/messages")) {
    if (stream) return tarsk::testing::write_anthropic_stream(c);
    c.respond(
        200,
        R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Sunny"}],"stop_reason":"end_turn","usage":{"input_tokens":11,"output_tokens":3}})",
        {{"Content-Type", "application/json"}});
  } else if (request.target.find(":streamGenerateContent") != std::string::npos) {
    tarsk::testing::write_gemini_stream(c);
  } else if (request.target.find(":generateContent") != std::string::npos) {
    c.respond(
        200,
        R"({"candidates":[{"content":{"parts":[{"text":"Mild"}],"role":"model"},"finishReason":"STOP","index":0}]})",
        {{"Content-Type", "application/json"}});
  } else if (stream) {
    c.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    c.write_sse(tarsk::testing::chat_delta({{"content", "Hello"}}));
    c.write_sse(tarsk::testing::chat_delta(nlohmann::ordered_json::object(), "stop"));
    c.write_chunk("data: [DONE]\n\n");
    c.end_chunks();
  } else {
    c.respond(
        200,
        R"({"id":"c1","object":"chat.completion","model":"gpt-real","choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})",
        {{"Content-Type", "application/json"}});
  }
}

class GatewayHalfCloseTest : public core::db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    key_ = testing::create_test_key(pool(), "cli");
  }

  // Sends `request`, ends the sending side, and reads until the gateway
  // closes (none when it does not within the limit).
  std::optional<std::string> half_closed_exchange(std::uint16_t port, const std::string& request) {
    auto connection = platform::RawHttpConnection::open(port);
    if (!connection || !(*connection)->write(request)) return std::nullopt;
    if (::shutdown((*connection)->fd(), SHUT_WR) != 0) return std::nullopt;
    std::string seen;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::recv((*connection)->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return seen;
      if (n > 0) {
        seen.append(buffer, static_cast<std::size_t>(n));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return std::nullopt;
  }

  std::string post(std::string_view target, const std::string& body) const {
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: "
           "Bearer " +
           key_ + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::string key_;
};

TEST_F(GatewayHalfCloseTest, EveryRouteAnswersAClientThatEndedItsSendingSide) {
  FakeHttpServer upstream([](FakeConnection& c) {
    while (auto request = c.read_request(30s)) answer(c, *request);
  });
  const std::string host = "http://127.0.0.1:" + std::to_string(upstream.port());
  testing::add_test_provider(pool(), {"OpenAI", host, "sk-o", {{"gpt-real"}}, "openai"});
  testing::add_test_provider(pool(), {"Claude", host, "sk-ant", {{"claude-real"}}, "anthropic"});
  testing::add_test_provider(pool(), {"Gem", host, "AIza-g", {{"gemini-real"}}, "gemini"});
  testing::TestGateway gateway(pool());

  const std::string messages = R"("messages":[{"role":"user","content":"hi"}])";
  const struct {
    std::string target;
    std::string body;
    std::string text;  // in the answer
    bool streamed;
  } cases[] = {
      {"/v1/responses", R"({"model":"gpt-real","input":"x"})", R"("text":"Clear")", false},
      {"/v1/responses", R"({"model":"gpt-real","input":"x","stream":true})", "response.completed",
       true},
      {"/v1/messages", R"({"model":"claude-real","max_tokens":8,)" + messages + "}",
       R"("text":"Sunny")", false},
      {"/v1/messages", R"({"model":"claude-real","max_tokens":8,"stream":true,)" + messages + "}",
       "message_stop", true},
      {"/v1beta/models/gemini-real:generateContent", "{}", R"("text":"Mild")", false},
      {"/v1beta/models/gemini-real:streamGenerateContent?alt=sse", "{}", "STOP", true},
      {"/v1/chat/completions", R"({"model":"gpt-real",)" + messages + "}", R"("content":"Hello")",
       false},
      {"/v1/chat/completions", R"({"model":"gpt-real","stream":true,)" + messages + "}",
       "data: [DONE]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.streamed ? " (streamed)" : ""));
    const auto seen = half_closed_exchange(gateway.port(), post(c.target, c.body));
    ASSERT_TRUE(seen) << "the gateway did not close after the answer";
    // The interim answer that asked whether the client still reads (a
    // whole answer was not under way 50 ms after the FIN; a stream's head
    // may have been).
    std::string_view answer(*seen);
    constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!c.streamed) {
      EXPECT_THAT(std::string(answer), StartsWith(std::string(kInterim)));
    }
    if (answer.starts_with(kInterim)) answer.remove_prefix(kInterim.size());
    EXPECT_THAT(std::string(answer), StartsWith("HTTP/1.1 200 "));
    EXPECT_THAT(*seen, HasSubstr(c.text));
    // A streamed answer ends with its last chunk: it was not cut.
    if (c.streamed) {
      EXPECT_THAT(*seen, EndsWith("\r\n0\r\n\r\n"));
    }
  }
  // Every call was served, none given up.
  for (int i = 0; i < 200; ++i) {
    auto rows = core::list_gateway_request_logs(pool(), 100, 0);
    ASSERT_TRUE(rows);
    if (rows->size() == std::size(cases)) {
      for (const auto& row : *rows) EXPECT_EQ(row.status_code, 200) << row.path;
      return;
    }
    std::this_thread::sleep_for(25ms);
  }
  ADD_FAILURE() << "not every call left its log row";
}

TEST_F(GatewayHalfCloseTest, AClientThatClosedWhileItsWholeAnswerWasAwaitedEndsTheCall) {
  tarsk::testing::HoldingServer stuck;
  testing::add_test_provider(pool(), {"OpenAI", stuck.host(), "sk-o", {{"gpt-real"}}, "openai"});
  testing::add_test_provider(pool(),
                             {"Claude", stuck.host(), "sk-ant", {{"claude-real"}}, "anthropic"});
  testing::add_test_provider(pool(), {"Gem", stuck.host(), "AIza-g", {{"gemini-real"}}, "gemini"});
  testing::TestGateway gateway(pool());

  const std::string messages = R"("messages":[{"role":"user","content":"hi"}])";
  const struct {
    std::string target;
    std::string body;
  } cases[] = {
      {"/v1/responses", R"({"model":"gpt-real","input":"x"})"},
      {"/v1/messages", R"({"model":"claude-real","max_tokens":8,)" + messages + "}"},
      {"/v1beta/models/gemini-real:generateContent", "{}"},
      {"/v1/chat/completions", R"({"model":"gpt-real",)" + messages + "}"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto connection = platform::RawHttpConnection::open(gateway.port());
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE((*connection)->write(post(c.target, c.body)));
    ASSERT_TRUE(stuck.wait_for_requests(++sent));
    // A close, not a reset: the gateway sees the same end of stream as
    // from a client that only ended its sending side.
    connection->reset();
    EXPECT_TRUE(stuck.wait_for_closed(sent, 10)) << "the provider call outlived its client";
  }
  // Each row says the client went.
  for (int i = 0; i < 400; ++i) {
    auto rows = core::list_gateway_request_logs(pool(), 100, 0);
    ASSERT_TRUE(rows);
    if (rows->size() == std::size(cases)) {
      for (const auto& row : *rows) {
        EXPECT_EQ(row.status_code, 502) << row.path;
        EXPECT_THAT(row.error_message.value_or(""), ::testing::ContainsRegex("[Cc]lient went away"))
            << row.path;
      }
      return;
    }
    std::this_thread::sleep_for(25ms);
  }
  ADD_FAILURE() << "not every call left its log row";
}

}  // namespace
}  // namespace tarsk::gateway
