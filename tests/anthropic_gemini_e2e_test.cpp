// Anthropic and Gemini providers end to end: the real program with a
// temporary HOME, called through its bridge, against loopback fakes of the
// two services scripted at the wire level. A user adds each provider, lists
// its models, checks its key and runs model tests; the Gemini key, which
// travels in the request URL, must show up in no answer, no file and no log
// line, even at trace level.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/bridge.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
using testing::FakeConnection;
using testing::RecordedRequest;

constexpr std::string_view kAnthropicKey = "sk-ant-e2e-0123456789abcdefXYZ";
constexpr std::string_view kGeminiKey = "AIzaSyE2E-gemini-key-9876543210";

// What the fakes answer besides their normal replies.
enum class Mode { Normal, RateLimited, Refused, EchoUrl };

const testing::Headers kJson = {{"Content-Type", "application/json"}};
const testing::Headers kEventStream = {{"Content-Type", "text/event-stream"}};

void anthropic_stream(FakeConnection& c) {
  c.write_chunked_head(200, kEventStream);
  c.write_sse(
      R"({"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":1}}})",
      "message_start");
  c.write_sse(R"({"type": "ping"})", "ping");
  c.write_sse(
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Hmm."}})",
      "content_block_delta");
  c.write_sse(
      R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hello from Claude"}})",
      "content_block_delta");
  c.write_sse(
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"lookup","input":{}}})",
      "content_block_start");
  c.write_sse(
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
      "content_block_delta");
  c.write_sse(R"({"type":"content_block_stop","index":2})", "content_block_stop");
  c.write_sse(
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})",
      "message_delta");
  c.write_sse(R"({"type":"message_stop"})", "message_stop");
  c.end_chunks();
}

void serve_anthropic(FakeConnection& c, const RecordedRequest& request, Mode mode) {
  if (mode == Mode::RateLimited) {
    c.respond(429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})",
              kJson);
  } else if (request.header("x-api-key") != kAnthropicKey || mode == Mode::Refused) {
    c.respond(
        401,
        R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
        kJson);
  } else if (request.method == "GET" && request.target == "/v1/models") {
    c.respond(
        200,
        R"({"data":[{"type":"model","id":"claude-sonnet-4-5","display_name":"Claude Sonnet 4.5",)"
        R"("created_at":"2025-09-29T00:00:00Z"}],"has_more":false,"first_id":"claude-sonnet-4-5"})",
        kJson);
  } else if (request.method == "POST" && request.target == "/v1/messages") {
    anthropic_stream(c);
  } else {
    c.respond(404, R"({"type":"error","error":{"type":"not_found_error"}})", kJson);
  }
}

void serve_gemini(FakeConnection& c, const RecordedRequest& request, Mode mode) {
  const std::string key_query = "key=" + std::string(kGeminiKey);
  if (mode == Mode::EchoUrl) {
    c.respond(404, "<html>No route for " + request.target + "</html>",
              {{"Content-Type", "text/html"}});
  } else if (mode == Mode::Refused || !request.target.ends_with(key_query)) {
    c.respond(400,
              R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.",)"
              R"("status":"INVALID_ARGUMENT"}})",
              kJson);
  } else if (request.method == "GET" && request.target == "/v1beta/models?" + key_query) {
    c.respond(200,
              R"({"models":[{"name":"models/gemini-2.5-flash","displayName":"Gemini 2.5 Flash",)"
              R"("supportedGenerationMethods":["generateContent","countTokens"]},)"
              R"({"name":"models/text-embedding-004","displayName":"Text Embedding 004",)"
              R"("supportedGenerationMethods":["embedContent"]}]})",
              kJson);
  } else if (request.target ==
             "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse&" + key_query) {
    c.write_chunked_head(200, kEventStream);
    c.write_sse(
        R"({"candidates":[{"content":{"parts":[{"text":"Thinking","thought":true}],"role":"model"}}]})");
    c.write_sse(
        R"({"candidates":[{"content":{"parts":[{"text":"Hello from Gemini"}],"role":"model"}}]})");
    c.write_sse(
        R"({"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"STOP"}],)"
        R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4,"totalTokenCount":7}})");
    c.end_chunks();
  } else if (request.target ==
             "/v1beta/models/text-embedding-004:batchEmbedContents?" + key_query) {
    c.respond(200, R"({"embeddings":[{"values":[0.25,-0.5,0.75]}]})", kJson);
  } else {
    c.respond(404, R"({"error":{"code":404,"message":"not found","status":"NOT_FOUND"}})", kJson);
  }
}

class AnthropicGeminiE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    anthropic_.emplace([this](FakeConnection& c) {
      while (auto request = c.read_request()) serve_anthropic(c, *request, mode_.load());
    });
    gemini_.emplace([this](FakeConnection& c) {
      while (auto request = c.read_request()) serve_gemini(c, *request, mode_.load());
    });
    ASSERT_NO_FATAL_FAILURE(start({{"TARSK_LOG", "trace"}}));
  }

  // A provider of `type` on `server`, with `key`; gives the provider and key ids.
  std::pair<std::string, std::string> add_provider(const std::string& type,
                                                   const testing::FakeHttpServer& server,
                                                   std::string_view key) {
    const Json provider = ok("create_provider", {{"input",
                                                  {{"name", type},
                                                   {"provider_type", type},
                                                   {"api_host", server.url("/")},
                                                   {"enabled", true}}}});
    const std::string id = provider.value("id", "");
    const Json added = ok("add_provider_key", {{"providerId", id}, {"rawKey", key}});
    return {id, added.value("id", "")};
  }

  // The fetched models saved as the provider's own.
  Json fetch_and_save(const std::string& provider_id) {
    const Json fetched = ok("fetch_remote_models", {{"providerId", provider_id}});
    Json models = Json::array();
    for (const Json& candidate : fetched["candidates"])
      models.push_back(candidate["proposed_model"]);
    EXPECT_EQ(ok("save_models", {{"providerId", provider_id}, {"models", models}}), nullptr);
    return models;
  }

  Json test_model(const std::string& provider_id, const std::string& model_id) {
    return ok("test_model", {{"testId", provider_id + "/" + model_id},
                             {"providerId", provider_id},
                             {"modelId", model_id},
                             {"onEvent", "channel:" + model_id}});
  }

  std::atomic<Mode> mode_{Mode::Normal};
  std::optional<testing::FakeHttpServer> anthropic_;
  std::optional<testing::FakeHttpServer> gemini_;
};

TEST_F(AnthropicGeminiE2eTest, AnthropicProviderListsChecksAndTests) {
  const auto [provider_id, key_id] = add_provider("anthropic", *anthropic_, kAnthropicKey);

  const Json models = fetch_and_save(provider_id);
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0]["model_id"], "claude-sonnet-4-5");
  EXPECT_EQ(models[0]["name"], "Claude Sonnet 4.5");

  EXPECT_EQ(ok("validate_provider_key", {{"keyId", key_id}}), Json(true));
  mode_ = Mode::Refused;
  EXPECT_EQ(ok("validate_provider_key", {{"keyId", key_id}}), Json(false));
  // A rate limit proves nothing about the key.
  mode_ = Mode::RateLimited;
  EXPECT_EQ(error("validate_provider_key", {{"keyId", key_id}}),
            R"(Provider error: Anthropic API error 429 Too Many Requests: )"
            R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})");
  mode_ = Mode::Normal;

  const Json result = test_model(provider_id, "claude-sonnet-4-5");
  EXPECT_EQ(result["status"], "passed") << base::json::compact(result);
  EXPECT_EQ(result["response_preview"], "Hello from Claude");
  EXPECT_TRUE(result["error_code"].is_null());

  // The model list, the probe and the stream as the service sees them.
  bool saw_stream = false;
  for (const RecordedRequest& request : anthropic_->requests()) {
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    if (request.method == "POST" && request.body != "{}") {
      saw_stream = true;
      EXPECT_EQ(request.header("Accept-Encoding"), "identity");
      EXPECT_THAT(request.body, HasSubstr(R"("model":"claude-sonnet-4-5")"));
      EXPECT_THAT(request.body, HasSubstr(R"("stream":true)"));
      EXPECT_FALSE(request.header("Authorization"));
    }
  }
  EXPECT_TRUE(saw_stream);
  expect_secret_nowhere(kAnthropicKey);
}

TEST_F(AnthropicGeminiE2eTest, GeminiProviderListsChecksAndTestsWithoutShowingItsKey) {
  const auto [provider_id, key_id] = add_provider("gemini", *gemini_, kGeminiKey);

  const Json models = fetch_and_save(provider_id);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]["model_id"], "gemini-2.5-flash");
  EXPECT_EQ(models[0]["name"], "Gemini 2.5 Flash");
  EXPECT_EQ(models[1]["model_id"], "text-embedding-004");
  EXPECT_EQ(models[1]["model_type"], "Embedding");

  EXPECT_EQ(ok("validate_provider_key", {{"keyId", key_id}}), Json(true));
  mode_ = Mode::Refused;
  EXPECT_EQ(
      error("validate_provider_key", {{"keyId", key_id}}),
      R"(Provider error: Gemini API error 400 Bad Request: {"error":{"code":400,)"
      R"("message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}})");
  // A page that quotes the address asked for, key and all.
  mode_ = Mode::EchoUrl;
  EXPECT_EQ(error("validate_provider_key", {{"keyId", key_id}}),
            "Provider error: Gemini API error 404 Not Found: <html>No route for "
            "/v1beta/models?key=[REDACTED]</html>");
  const Json echoed = test_model(provider_id, "gemini-2.5-flash");
  EXPECT_EQ(echoed["status"], "failed");
  EXPECT_THAT(echoed["error_detail"].get<std::string>(), HasSubstr("key=[REDACTED]"));
  mode_ = Mode::Normal;

  const Json chat = test_model(provider_id, "gemini-2.5-flash");
  EXPECT_EQ(chat["status"], "passed") << base::json::compact(chat);
  EXPECT_EQ(chat["response_preview"], "Hello from Gemini");
  const Json embedding = test_model(provider_id, "text-embedding-004");
  EXPECT_EQ(embedding["status"], "passed") << base::json::compact(embedding);

  for (const RecordedRequest& request : gemini_->requests()) {
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_FALSE(request.header("x-goog-api-key"));
  }
  expect_secret_nowhere(kGeminiKey);
}

}  // namespace
}  // namespace tarsk
