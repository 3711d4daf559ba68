// The loopback fakes of the Anthropic and Gemini services, checked with the
// official SDKs (@anthropic-ai/sdk, @google/genai, run by node from the
// folder tests/sdk/install_sdks.sh fills): the SDKs must read the fakes'
// recorded streams and model lists as they read the real services, and our
// adapters must read the same bytes to the same reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/json/parse.hpp"
#include "providers/anthropic/adapter.hpp"
#include "providers/gemini/adapter.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_model_services.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::FakeConnection;

const testing::Headers kJsonHeaders = {{"Content-Type", "application/json"}};

// Both services on one loopback server, told apart by path.
void serve(FakeConnection& c) {
  // One connection may carry several requests, so this answers until read_request gives none. The
  // branches look only at method and path: neither the key nor the body is checked, and a question
  // other than the expected one gets the same recorded answer.
  while (auto request = c.read_request()) {
    const std::string& target = request->target;
    if (request->method == "POST" && target.starts_with("/v1/messages")) {
      testing::write_anthropic_stream(c);
    } else if (request->method == "GET" && target.starts_with("/v1/models")) {
      // Matching by prefix lets a query string after the path through. The Gemini list can't land
      // here, since "/v1beta/models" parts from "/v1/models" right after "/v1".
      c.respond(200, testing::anthropic_models_page(), kJsonHeaders);
    } else if (request->method == "POST" &&
               target.starts_with("/v1beta/models/gemini-2.5-flash:streamGenerateContent")) {
      testing::write_gemini_stream(c);
    } else if (request->method == "GET" && target.starts_with("/v1beta/models")) {
      c.respond(200, testing::gemini_models_page(), kJsonHeaders);
    } else {
      // A client that builds a wrong path gets an answer at once, so its test fails on what it
      // read instead of waiting.
      c.respond(404, R"({"error":"no route"})", kJsonHeaders);
    }
  }
}

// What the SDK read in `mode`, from its "RESULT " line.
Json sdk_read(const std::string& mode, const std::string& base_url) {
  const std::string sdk_dir = testing::source_dir() + "/.cache/sdk-node";
  // Both packages must be there whichever mode is asked for. Without them the test is marked
  // failed and the result is a null Json.
  if (!std::filesystem::exists(sdk_dir + "/node_modules/@anthropic-ai/sdk") ||
      !std::filesystem::exists(sdk_dir + "/node_modules/@google/genai")) {
    ADD_FAILURE()
        << "the SDKs are not installed: run tests/sdk/install_sdks.sh (scripts/setup does)";
    return Json();
  }
  // The directory reaches node as an environment variable set for this one command. `mode` goes in
  // unquoted, so it must stay a plain word such as "gemini-stream".
  const auto result = testing::run_command(
      "TARSK_SDK_DIR=" + testing::shell_quote(sdk_dir) + " node " +
      testing::shell_quote(testing::source_dir() + "/tests/sdk/sdk_client.cjs") + " " + mode + " " +
      testing::shell_quote(base_url));
  std::istringstream lines(result.output);
  std::string line;
  // Lines without the prefix, such as warnings node prints, are passed over; the first "RESULT "
  // line is the answer, and 7 is the length of that prefix.
  while (std::getline(lines, line)) {
    if (line.starts_with("RESULT ")) return base::json::parse(line.substr(7)).value();
  }
  ADD_FAILURE() << mode << " exited " << result.exit_code << ":\n" << result.output;
  return Json();
}

// Collects items, errors among them, until the stream gives something other than an item. A
// timeout ends it just as the stream's end does, so a stalled stream shows up as a short reply in
// the checks that follow.
std::vector<providers::ChunkItem> drain(providers::ChunkStream& stream) {
  std::vector<providers::ChunkItem> items;
  for (;;) {
    // The deadline is set anew for each item: 10 s bounds the wait between two chunks, not the
    // whole stream.
    auto next = stream.next(providers::StreamClock::now() + 10s);
    if (next.kind != providers::ChunkStream::Next::Kind::Item) return items;
    items.push_back(std::move(*next.item));
  }
}

// The adapter's chunks folded into one reply, as the SDK scripts fold theirs.
struct Folded {
  std::string text;
  std::string thinking;
  std::vector<core::ToolCall> tool_calls;
  // Stays empty when no chunk marked done arrives, so a cut stream differs from a finished one.
  std::optional<core::FinishReason> finish_reason;
  std::optional<core::TokenUsage> usage;
  std::optional<std::string> error;
};

Folded fold(std::vector<providers::ChunkItem> items) {
  Folded out;
  for (auto& item : items) {
    // An item without a chunk holds an error, and there is nothing to dereference. What was folded
    // before it is kept.
    if (!item) {
      out.error = item.error().message();
      continue;
    }
    if (item->content) out.text += *item->content;
    if (item->thinking) out.thinking += *item->thinking;
    if (item->tool_calls) {
      // Calls are appended as they come, never merged by id, so an adapter that gave one call in
      // pieces would fail the tests' check for exactly one.
      out.tool_calls.insert(out.tool_calls.end(), item->tool_calls->begin(),
                            item->tool_calls->end());
    }
    // A later usage replaces the earlier one; the counts are not summed.
    if (item->usage) out.usage = item->usage;
    if (item->done) out.finish_reason = item->finish_reason;
  }
  return out;
}

// `base_url` must include the version segment ("/v1" or "/v1beta"), while the SDK scripts are
// given the bare host and port.
providers::ProviderRequestContext context(std::string base_url) {
  providers::ProviderRequestContext ctx;
  ctx.api_key = "sdk-check-key";
  ctx.base_url = std::move(base_url);
  return ctx;
}

// For Gemini the model name is part of the path `serve` matches, so any name not starting with
// "gemini-2.5-flash" would get the 404.
core::ChatRequest request(std::string model) {
  core::ChatRequest out;
  out.model = std::move(model);
  out.messages = {core::text_message("user", "Weather in Oslo?")};
  return out;
}

TEST(SdkFakesTest, AnthropicSdkReadsTheFakeAsTheService) {
  testing::FakeHttpServer server(serve);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  const Json streamed = sdk_read("anthropic-stream", base);
  EXPECT_EQ(streamed["text"], "Hello");
  EXPECT_EQ(streamed["thinking"], "Let me check.");
  // Compared as text, so key order counts too: ordered_json keeps the order the script wrote.
  EXPECT_EQ(base::json::compact(streamed["tool_uses"]),
            R"([{"id":"toolu_01","name":"get_weather","input":{"city":"Oslo"}}])");
  EXPECT_EQ(streamed["stop_reason"], "tool_use");
  EXPECT_EQ(base::json::compact(streamed["usage"]), R"({"input_tokens":25,"output_tokens":7})");

  const Json listed = sdk_read("anthropic-models", base);
  EXPECT_EQ(base::json::compact(listed["models"]),
            R"([{"id":"claude-sonnet-4-5","display_name":"Claude Sonnet 4.5"},)"
            R"({"id":"claude-haiku-4-5","display_name":"Claude Haiku 4.5"}])");

  // Our adapter reads the same bytes to the same reply.
  providers::AnthropicAdapter adapter;
  auto stream = adapter.chat_stream(context(base + "/v1"), request("claude-sonnet-4-5"));
  Folded ours = fold(drain(stream));
  EXPECT_FALSE(ours.error) << *ours.error;
  EXPECT_EQ(ours.text, streamed["text"]);
  EXPECT_EQ(ours.thinking, streamed["thinking"]);
  ASSERT_EQ(ours.tool_calls.size(), 1u);
  EXPECT_EQ(ours.tool_calls[0].id, "toolu_01");
  EXPECT_EQ(ours.tool_calls[0].function.arguments, R"({"city":"Oslo"})");
  EXPECT_EQ(ours.finish_reason, core::FinishReason::ToolCalls);
  // The SDK reports only the 25 and the 7; the third number is their sum, 25 + 7 = 32.
  EXPECT_EQ(ours.usage, (core::TokenUsage{25, 7, 32}));
  auto models = adapter.list_models(context(base + "/v1"));
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[1].name, "Claude Haiku 4.5");
}

TEST(SdkFakesTest, GeminiSdkReadsTheFakeAsTheService) {
  testing::FakeHttpServer server(serve);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  const Json streamed = sdk_read("gemini-stream", base);
  EXPECT_EQ(streamed["chunks"], 4);
  EXPECT_EQ(streamed["text"], "Hello");
  EXPECT_EQ(streamed["thinking"], "Planning.");
  EXPECT_EQ(base::json::compact(streamed["function_calls"]),
            R"([{"name":"get_weather","args":{"city":"Oslo"}}])");
  EXPECT_EQ(streamed["finish_reason"], "STOP");
  // The total is more than 4 + 6 = 10, so an adapter that added the two counts instead of reading
  // the service's total would fail the usage check below.
  EXPECT_EQ(base::json::compact(streamed["usage"]), R"({"prompt":4,"candidates":6,"total":12})");

  const Json listed = sdk_read("gemini-models", base);
  EXPECT_EQ(base::json::compact(listed["models"]),
            R"([{"name":"models/gemini-2.5-flash","display_name":"Gemini 2.5 Flash"},)"
            R"({"name":"models/text-embedding-004","display_name":"Text Embedding 004"}])");

  providers::GeminiAdapter adapter;
  auto stream = adapter.chat_stream(context(base + "/v1beta"), request("gemini-2.5-flash"));
  Folded ours = fold(drain(stream));
  EXPECT_FALSE(ours.error) << *ours.error;
  EXPECT_EQ(ours.text, streamed["text"]);
  EXPECT_EQ(ours.thinking, streamed["thinking"]);
  ASSERT_EQ(ours.tool_calls.size(), 1u);
  EXPECT_EQ(ours.tool_calls[0].function.name, "get_weather");
  EXPECT_EQ(ours.tool_calls[0].function.arguments, R"({"city":"Oslo"})");
  // Unlike the Anthropic reply, this one ends with Stop although it holds a tool call, because the
  // service's own reason is "STOP".
  EXPECT_EQ(ours.finish_reason, core::FinishReason::Stop);
  EXPECT_EQ(ours.usage, (core::TokenUsage{4, 6, 12}));
  auto models = adapter.list_models(context(base + "/v1beta"));
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 2u);
  // The adapter's id lacks the "models/" that the SDK's name for the same model keeps.
  EXPECT_EQ((*models)[0].model_id, "gemini-2.5-flash");
}

}  // namespace
}  // namespace tarsk
