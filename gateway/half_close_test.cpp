// A client that sends one request and then ends its sending side
// (`shutdown(SHUT_WR)`, as `nc -N` does, or a hop that passes such a
// half-close on) waits for its answer: on every route that calls a
// provider, whole and streamed, the answer comes whole, with nothing before
// it that the client did not ask for, and the connection closes after it;
// the official SDKs behind such a hop get every answer. A client that
// closed its socket for good while it waited for a whole answer takes the
// provider call with it once the system tells (its reset to a keep-alive
// probe), as one that resets its connection does (serving_test.cpp).

#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include "gateway/testing/native_upstream.hpp"
#include "gateway/testing/test_gateway.hpp"
#include "platform/loopback_http.hpp"
#include "tests/support/child_server.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_model_services.hpp"
#include "tests/support/holding_server.hpp"
#include "tests/support/test_paths.hpp"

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

// One upstream for every family, answering after a pause (a body that says
// "slow", after several keep-alive probes): the client's end of its
// sending side reaches the gateway while the call is under way.
void answer(FakeConnection& c, const tarsk::testing::RecordedRequest& request) {
  std::this_thread::sleep_for(request.body.find("slow") != std::string::npos ? 2500ms : 150ms);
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

  // Probes every second, so that a closed client is found soon after its
  // FIN_WAIT2 state ends.
  testing::TestGatewayConfig probing() const {
    testing::TestGatewayConfig config;
    config.options.closed_client_probe = 1s;
    return config;
  }

  void add_providers(const std::string& host) {
    testing::add_test_provider(pool(), {"OpenAI", host, "sk-o", {{"gpt-real", {"gpt"}}}, "openai"});
    testing::add_test_provider(
        pool(), {"Claude", host, "sk-ant", {{"claude-real", {"sonnet"}}}, "anthropic"});
    testing::add_test_provider(pool(),
                               {"Gem", host, "AIza-g", {{"gemini-real", {"flash"}}}, "gemini"});
  }

  std::string key_;
};

TEST_F(GatewayHalfCloseTest, EveryRouteAnswersAClientThatEndedItsSendingSide) {
  FakeHttpServer upstream([](FakeConnection& c) {
    while (auto request = c.read_request(30s)) answer(c, *request);
  });
  add_providers("http://127.0.0.1:" + std::to_string(upstream.port()));
  testing::TestGateway gateway(pool(), probing());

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
      // Answered after the client's side has acknowledged several probes.
      {"/v1beta/models/gemini-real:generateContent", R"({"slow":true})", R"("text":"Mild")", false},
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
    // The answer alone: no interim 100, which the client did not ask for.
    EXPECT_THAT(*seen, StartsWith("HTTP/1.1 200 "));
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
  add_providers(stuck.host());
  testing::TestGateway gateway(pool(), probing());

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
    // from a client that only ended its sending side. Its FIN_WAIT2 state
    // lasts a second instead of the system's minute; a probe after that
    // is answered with a reset.
    const int linger = 1;
    ASSERT_EQ(::setsockopt((*connection)->fd(), IPPROTO_TCP, TCP_LINGER2, &linger, sizeof linger),
              0);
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
        EXPECT_EQ(row.error_message.value_or(""), "The client went away") << row.path;
      }
      return;
    }
    std::this_thread::sleep_for(25ms);
  }
  ADD_FAILURE() << "not every call left its log row";
}

// The official SDKs and plain fetch (undici, which destroys a connection
// on an interim answer it did not ask for) behind a hop that ends its
// sending side once their request has passed: every answer, whole and
// streamed, on every route. curl's own `Expect: 100-continue` is answered
// with one 100.
TEST_F(GatewayHalfCloseTest, ClientsBehindAHopThatHalfClosesGetEveryAnswer) {
  FakeHttpServer upstream([](FakeConnection& c) {
    while (auto request = c.read_request(30s)) answer(c, *request);
  });
  add_providers("http://127.0.0.1:" + std::to_string(upstream.port()));
  testing::TestGateway gateway(pool(), probing());
  tarsk::testing::ChildServerOptions options;
  options.arguments = {"node",
                       tarsk::testing::source_dir() + "/tests/support/half_closing_relay.cjs",
                       std::to_string(gateway.port())};
  options.ready_text = "READY ";
  auto relay = tarsk::testing::start_child_server(options);
  ASSERT_TRUE(relay) << "node did not start the relay";
  const std::uint16_t relay_port =
      static_cast<std::uint16_t>(std::stoi(relay->output.substr(relay->output.find("READY ") + 6)));

  const std::string seen =
      testing::sdk_result("native_gateway_client.cjs", "every-client", relay_port, key_);
  for (const char* client :
       {"anthropic whole", "anthropic stream", "gemini whole", "gemini stream", "responses whole",
        "responses stream", "chat whole", "chat stream", "fetch"}) {
    EXPECT_THAT(seen, HasSubstr("\"" + std::string(client) + "\":\"ok\"")) << seen;
  }

  const auto curl = tarsk::testing::run_command(
      "curl -sv --max-time 30 -o /dev/null -H 'Expect: 100-continue' -H 'Authorization: Bearer " +
      key_ +
      "' -H 'Content-Type: application/json' --data-binary "
      "'{\"model\":\"sonnet\",\"max_tokens\":8,\"messages\":[]}' "
      "http://127.0.0.1:" +
      std::to_string(relay_port) + "/v1/messages 2>&1");
  std::size_t interim = 0;
  for (auto at = curl.output.find("< HTTP/1.1 100 Continue"); at != std::string::npos;
       at = curl.output.find("< HTTP/1.1 100 Continue", at + 1)) {
    ++interim;
  }
  EXPECT_EQ(interim, 1u) << curl.output;
  EXPECT_THAT(curl.output, HasSubstr("< HTTP/1.1 200 OK")) << curl.output;
  tarsk::testing::stop_child_server(*relay);
}

}  // namespace
}  // namespace tarsk::gateway
