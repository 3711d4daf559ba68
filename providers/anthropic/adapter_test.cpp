#include "providers/anthropic/adapter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <utility>

#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_model_services.hpp"

namespace tarsk::providers {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeHttpServer;

const testing::Headers kEventStream = {{"Content-Type", "text/event-stream"}};
const testing::Headers kJson = {{"Content-Type", "application/json"}};

core::ChatRequest simple_request() {
  core::ChatRequest request;
  request.model = "claude-sonnet-4-5";
  request.messages = {core::text_message("system", "Be brief."), core::text_message("user", "Hi")};
  return request;
}

ProviderRequestContext context_for(const FakeHttpServer& server, std::string base_path = "/v1") {
  ProviderRequestContext ctx;
  ctx.api_key = "sk-ant-test";
  ctx.provider_id = "p1";
  ctx.base_url = server.url(base_path);
  return ctx;
}

std::vector<ChunkItem> drain(ChunkStream& stream) {
  std::vector<ChunkItem> items;
  for (;;) {
    auto next = stream.next(StreamClock::now() + 10s);
    if (next.kind == ChunkStream::Next::Kind::End) return items;
    if (next.kind == ChunkStream::Next::Kind::TimedOut) {
      ADD_FAILURE() << "stream stalled";
      return items;
    }
    items.push_back(std::move(*next.item));
  }
}

std::string error_of(const std::vector<ChunkItem>& items) {
  if (items.empty() || items.back()) return "<no error>";
  return items.back().error().message();
}

TEST(AnthropicAdapterTest, StreamsAReply) {
  FakeHttpServer server([](FakeConnection& c) {
    if (c.read_request()) testing::write_anthropic_stream(c);
  });
  AnthropicAdapter adapter;
  ProviderRequestContext ctx = context_for(server);
  ctx.custom_headers = CustomHeaders{{"X-Team", "blue"}};
  ChunkStream stream = adapter.chat_stream(ctx, simple_request());
  auto items = drain(stream);

  ASSERT_EQ(items.size(), 5u) << error_of(items);
  EXPECT_EQ(items[0]->thinking, "Let me check.");
  EXPECT_EQ(items[1]->content, "Hel");
  EXPECT_EQ(items[2]->content, "lo");
  EXPECT_EQ(items[3]->usage, (core::TokenUsage{25, 7, 32}));
  EXPECT_FALSE(items[3]->done);
  EXPECT_TRUE(items[4]->done);
  EXPECT_EQ(items[4]->finish_reason, core::FinishReason::ToolCalls);
  EXPECT_EQ(items[4]->usage, (core::TokenUsage{25, 7, 32}));
  EXPECT_EQ(items[4]->tool_calls,
            (std::vector<core::ToolCall>{
                {"toolu_01", "function", {"get_weather", R"({"city":"Oslo"})"}}}));

  const auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.method, "POST");
  EXPECT_EQ(recorded.target, "/v1/messages");
  EXPECT_EQ(recorded.body,
            R"({"model":"claude-sonnet-4-5","messages":[{"role":"user","content":"Hi"}],)"
            R"("max_tokens":4096,"system":"Be brief.","stream":true})");
  const std::vector<std::pair<std::string, std::string>> expected_tail = {
      {"x-api-key", "sk-ant-test"},
      {"anthropic-version", "2023-06-01"},
      {"content-type", "application/json"},
      {"X-Team", "blue"},
      {"User-Agent", std::string(default_user_agent())},
      {"Accept-Encoding", "identity"},
      {"Content-Length", std::to_string(recorded.body.size())}};
  ASSERT_GE(recorded.headers.size(), expected_tail.size());
  EXPECT_EQ(std::vector(recorded.headers.end() - expected_tail.size(), recorded.headers.end()),
            expected_tail);
  EXPECT_FALSE(recorded.header("Authorization"));
  EXPECT_FALSE(recorded.header("anthropic-beta"));
}

TEST(AnthropicAdapterTest, StreamFailures) {
  const struct {
    std::function<void(FakeConnection&)> reply;
    std::size_t chunks_before;
    std::string_view error;
  } cases[] = {
      {[](FakeConnection& c) {
         c.respond(429, R"({"type":"error","error":{"type":"rate_limit_error"}})", kJson);
       },
       0,
       R"(Anthropic API error 429 Too Many Requests: {"type":"error","error":{"type":"rate_limit_error"}})"},
      {[](FakeConnection& c) {
         c.respond(502, "<html>Bad gateway</html>", {{"Content-Type", "text/html"}});
       },
       0, "Anthropic API error 502 Bad Gateway: <html>Bad gateway</html>"},
      {[](FakeConnection& c) {
         c.write_chunked_head(200, kEventStream);
         c.write_sse(
             R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Half"}})");
         c.end_chunks();
       },
       1, "Stream ended without a protocol terminal event"},
      {[](FakeConnection& c) {
         c.write_chunked_head(200, kEventStream);
         c.write_sse(
             R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
             "error");
         c.write_sse(R"({"type":"message_stop"})", "message_stop");
         c.end_chunks();
       },
       0, "Overloaded"},
      {[](FakeConnection& c) {
         c.write_chunked_head(200, kEventStream);
         c.write_sse("[DONE]");
         c.end_chunks();
       },
       0, "Malformed stream event"},
      {[](FakeConnection& c) {
         c.write_chunked_head(200, kEventStream);
         c.write_sse(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})");
         c.write("5\r\nda");
         c.reset();
       },
       1, ""},  // the body broke off: "Stream error: …"
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](FakeConnection& connection) {
      if (connection.read_request()) c.reply(connection);
    });
    AnthropicAdapter adapter;
    ChunkStream stream = adapter.chat_stream(context_for(server), simple_request());
    auto items = drain(stream);
    ASSERT_EQ(items.size(), c.chunks_before + 1) << c.error;
    if (c.error.empty()) {
      EXPECT_THAT(error_of(items), ::testing::StartsWith("Stream error: "));
    } else {
      EXPECT_EQ(error_of(items), c.error);
    }
  }
}

TEST(AnthropicAdapterTest, WholeReplies) {
  FakeHttpServer server([](FakeConnection& c) {
    while (auto request = c.read_request()) {
      if (request->body.find("\"model\":\"denied\"") != std::string::npos) {
        c.respond(401, R"({"type":"error","error":{"message":"invalid x-api-key"}})", kJson);
      } else if (request->body.find("\"model\":\"broken\"") != std::string::npos) {
        c.respond(200, R"({"id":"m","content":[],"usage":{"input_tokens":1,"output_tokens":1}})",
                  kJson);
      } else {
        c.respond(
            200,
            R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929",)"
            R"("content":[{"type":"text","text":"Hi"},{"type":"tool_use","id":"tu","name":"f","input":{"a":1}}],)"
            R"("stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":4}})",
            kJson);
      }
    }
  });
  AnthropicAdapter adapter;
  ProviderRequestContext ctx = context_for(server);
  auto reply = adapter.chat(ctx, simple_request());
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(*reply,
            (ChatResponse{"msg_1", "claude-sonnet-4-5-20250929", "Hi", std::nullopt,
                          std::vector<core::ToolCall>{{"tu", "function", {"f", R"({"a":1})"}}},
                          core::TokenUsage{3, 4, 7}}));
  const auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.body.find("\"stream\""), std::string::npos);
  EXPECT_FALSE(recorded.header("Accept-Encoding"));

  core::ChatRequest request = simple_request();
  request.model = "denied";
  EXPECT_EQ(
      adapter.chat(ctx, request).error().message(),
      R"(Anthropic API error 401 Unauthorized: {"type":"error","error":{"message":"invalid x-api-key"}})");
  request.model = "broken";
  EXPECT_EQ(adapter.chat(ctx, request).error().message(), "Parse error: missing field `model`");
}

TEST(AnthropicAdapterTest, ModelList) {
  FakeHttpServer server([](FakeConnection& c) {
    while (auto request = c.read_request()) {
      if (request->target.ends_with("/empty/models")) {
        c.respond(200, R"({"data":[],"has_more":false})", kJson);
      } else if (request->target.ends_with("/nodata/models")) {
        c.respond(200, R"({"models":[]})", kJson);
      } else {
        c.respond(
            200,
            R"({"data":[{"type":"model","id":"claude-sonnet-4-5","display_name":"Claude Sonnet 4.5"},)"
            R"({"id":"claude-x"}],"has_more":true,"last_id":"claude-x"})",
            kJson);
      }
    }
  });
  AnthropicAdapter adapter;
  ProviderRequestContext ctx = context_for(server, "/v1/");
  ctx.api_path = "/ignored";
  auto models = adapter.list_models(ctx);
  ASSERT_TRUE(models) << models.error().display();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].provider_id, "p1");
  EXPECT_EQ((*models)[0].model_id, "claude-sonnet-4-5");
  EXPECT_EQ((*models)[0].name, "Claude Sonnet 4.5");
  EXPECT_TRUE((*models)[0].enabled);
  EXPECT_EQ((*models)[1].name, "claude-x");
  EXPECT_FALSE((*models)[1].image_config);

  auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.method, "GET");
  EXPECT_EQ(recorded.target, "/v1/models");
  EXPECT_EQ(server.requests().size(), 1u);  // one page only
  // Another host than the service's: the key also as a bearer token.
  EXPECT_EQ(recorded.header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(recorded.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(recorded.header("Authorization"), "Bearer sk-ant-test");

  ctx.custom_headers = CustomHeaders{{"AUTHORIZATION", "Token relay"}};
  ASSERT_TRUE(adapter.list_models(ctx));
  recorded = server.requests().back();
  EXPECT_EQ(recorded.header_count("Authorization"), 1u);
  EXPECT_EQ(recorded.header("Authorization"), "Token relay");

  ctx.custom_headers.reset();
  ctx.base_url = server.url("/empty");
  EXPECT_EQ(adapter.list_models(ctx).value(), std::vector<core::Model>{});
  ctx.base_url = server.url("/nodata");
  EXPECT_EQ(adapter.list_models(ctx).error().message(), "Parse error: missing field `data`");
  ctx.base_url = "not a url";
  EXPECT_EQ(adapter.list_models(ctx).error().message(),
            "Invalid models URL: relative URL without a base");
}

// The service's own host, reached through an HTTP proxy (the fake server),
// gets no bearer header.
TEST(AnthropicAdapterTest, ModelListOnTheServiceHostSendsNoBearer) {
  FakeHttpServer proxy([](FakeConnection& c) {
    if (c.read_request()) c.respond(200, R"({"data":[]})", kJson);
  });
  AnthropicAdapter adapter;
  ProviderRequestContext ctx;
  ctx.api_key = "sk-ant-test";
  ctx.base_url = "http://api.anthropic.com/v1";
  ctx.proxy_config = core::ProviderProxyConfig{"http", "127.0.0.1", proxy.port()};
  ASSERT_TRUE(adapter.list_models(ctx));
  const auto recorded = proxy.requests().at(0);
  EXPECT_EQ(recorded.target, "http://api.anthropic.com/v1/models");
  EXPECT_EQ(recorded.header("x-api-key"), "sk-ant-test");
  EXPECT_FALSE(recorded.header("Authorization"));
}

TEST(AnthropicAdapterTest, KeyCheck) {
  struct Answer {
    int status;
    std::string body;
    testing::Headers headers;
  };
  const Answer json_404{404, R"({"type":"error","error":{"type":"not_found_error"}})", kJson};
  const Answer html_404{
      404, "<!DOCTYPE html><title>Not Found</title>", {{"Content-Type", "text/html"}}};
  const struct {
    std::string_view name;
    Answer listing;
    std::optional<Answer> probe;  // none: the listing alone decides
    std::optional<bool> valid;    // none: the listing's error
  } cases[] = {
      {"listing works", {200, R"({"data":[]})", kJson}, {}, true},
      {"probe 400 proves the key", json_404,
       Answer{400, R"({"type":"error","error":{"type":"invalid_request_error"}})", kJson}, true},
      {"probe 404 JSON", json_404, json_404, true},
      {"probe 2xx JSON", json_404, Answer{200, R"({"id":"msg"})", kJson}, true},
      {"refused", {401, "{}", kJson}, Answer{401, "{}", kJson}, false},
      {"forbidden", {403, "{}", kJson}, Answer{403, "{}", kJson}, false},
      {"rate limited", {429, "slow down", {}}, Answer{429, "slow down", {}}, std::nullopt},
      {"time-out status", {408, "", {}}, Answer{408, "", {}}, std::nullopt},
      {"server error", {500, "oops", {}}, Answer{503, "oops", {}}, std::nullopt},
      {"a wrong host's page", html_404, html_404, std::nullopt},
      {"HTML without a content type", json_404, Answer{400, "  <html>", {}}, std::nullopt},
      {"2xx that is not JSON", json_404, Answer{200, "OK", {{"Content-Type", "text/plain"}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](FakeConnection& conn) {
      while (auto request = conn.read_request()) {
        const Answer& answer =
            request->method == "GET" ? c.listing : c.probe.value_or(Answer{500, "", {}});
        conn.respond(answer.status, answer.body, answer.headers);
      }
    });
    AnthropicAdapter adapter;
    auto valid = adapter.validate_key(context_for(server));
    const auto requests = server.requests();
    if (c.valid) {
      ASSERT_TRUE(valid) << c.name << ": " << valid.error().message();
      EXPECT_EQ(*valid, *c.valid) << c.name;
    } else {
      ASSERT_FALSE(valid) << c.name;
      EXPECT_THAT(valid.error().message(),
                  ::testing::StartsWith("Anthropic API error " + std::to_string(c.listing.status)))
          << c.name;
    }
    ASSERT_EQ(requests.size(), c.probe ? 2u : 1u) << c.name;
    if (c.probe) {
      EXPECT_EQ(requests[1].method, "POST");
      EXPECT_EQ(requests[1].target, "/v1/messages");
      EXPECT_EQ(requests[1].body, "{}");
      EXPECT_EQ(requests[1].header("x-api-key"), "sk-ant-test");
      EXPECT_EQ(requests[1].header("content-type"), "application/json");
      EXPECT_FALSE(requests[1].header("Authorization"));
    }
  }
}

TEST(AnthropicAdapterTest, KeyCheckProbeThatCannotConnect) {
  AnthropicAdapter adapter;
  ProviderRequestContext ctx;
  ctx.api_key = "sk-ant-test";
  ctx.base_url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1";
  auto valid = adapter.validate_key(ctx);
  ASSERT_FALSE(valid);
  EXPECT_THAT(valid.error().message(), ::testing::StartsWith("Validation request failed: "));
}

TEST(AnthropicAdapterTest, EmbeddingIsRefusedWithoutTraffic) {
  AnthropicAdapter adapter;
  auto result = adapter.embed(ProviderRequestContext{}, EmbedRequest{"m", {"a"}, std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "Provider error: Anthropic does not support embedding API. Please use an "
            "OpenAI-compatible or Gemini provider for embeddings.");
  EXPECT_EQ(adapter.rerank(ProviderRequestContext{}, RerankRequest{}).error().message(),
            "Rerank is not supported by this provider");
}

}  // namespace
}  // namespace tarsk::providers
