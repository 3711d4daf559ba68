/*
 * Checks the path from a chat request to the HTTP request sent to the Anthropic Messages API,
 * stage by stage. Conversion splits the chat messages into a system text and a message list, the
 * builder joins these with the settings, and the last stage adds URL and headers. Results are
 * compared as compact JSON text through two helpers, so both values and key order count. The order
 * matters for thinking too, as its settings decide which other members are sent.
 */
#include "providers/anthropic/request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/testing/chat_messages.hpp"
#include "providers/http_client.hpp"

namespace tarsk::providers {
namespace {

using Json = nlohmann::ordered_json;
using core::chat_testing::call;
using core::chat_testing::image_part;
using core::chat_testing::parts;
using core::chat_testing::text;

// The converted conversation as one JSON text: {"system": …, "messages": […]}.
std::string converted(const std::vector<core::ChatMessage>& messages) {
  AnthropicConversation out = anthropic_convert_messages(messages);
  Json json = Json::object();
  // The key is added only when a system text was found, so a row without "system" in its JSON
  // proves that none was set.
  if (out.system) json["system"] = *out.system;
  json["messages"] = Json::array();
  for (const auto& message : out.messages) {
    json["messages"].push_back({{"role", message.role}, {"content", message.content.get()}});
  }
  return base::json::compact(json);
}

// Each row converts a whole conversation, because the system text and the separation of
// neighbouring messages depend on more than one message.
TEST(AnthropicConvertMessagesTest, Conversions) {
  core::ChatMessage assistant_calls = text("assistant", "Looking");
  // Set so that the expected JSON can show it missing: reasoning text is not sent back, with or
  // without tool calls.
  assistant_calls.reasoning_content = "hidden";
  // The arguments are JSON text that becomes an object. The repeated key keeps its last value,
  // giving {"q":"y"}, and text that does not parse gives {} instead of failing the conversion.
  assistant_calls.tool_calls = {call("tu_1", "lookup", R"({"q":"x","q":"y"})"),
                                call("tu_2", "broken", "{not json")};
  core::ChatMessage empty_calls = text("assistant", "");
  // A list that is present but empty still selects the block form: the content becomes [] and not
  // the string "". The empty text adds no block of its own.
  empty_calls.tool_calls = std::vector<core::ToolCall>{};
  core::ChatMessage tool_result = text("tool", "42");
  tool_result.tool_call_id = "tu_1";
  // Has no tool_call_id, and the block is still written, with "tool_use_id":"". It also follows
  // another tool result, which shows that the two stay separate user messages.
  core::ChatMessage anonymous_result = text("tool", "?");
  core::ChatMessage plain_assistant = text("assistant", "Plain");
  plain_assistant.reasoning_content = "not sent";

  // In the parts row, a part with both text and image gives only the text.
  // "data:image/png;base64,…" is split into media type and data, but "data:;base64,AA==" names no
  // media type and so goes out as a plain url source. The "file" part, with neither text nor
  // image, becomes an empty text block. The "developer" role passes through unchanged and is not
  // treated as system text.
  const struct {
    std::string_view name;
    std::vector<core::ChatMessage> messages;
    std::string_view json;
  } cases[] = {
      {"no system", {text("user", "Hi")}, R"({"messages":[{"role":"user","content":"Hi"}]})"},
      {"last plain system wins, a parts system is dropped",
       {text("system", "first"), text("user", "Hi"), text("system", "second"),
        parts("system", {core::ContentPart{"text", "parts", std::nullopt}})},
       R"({"system":"second","messages":[{"role":"user","content":"Hi"}]})"},
      {"tool calls, results, nothing merged",
       {assistant_calls, tool_result, anonymous_result},
       R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"Looking"},)"
       R"({"type":"tool_use","id":"tu_1","name":"lookup","input":{"q":"y"}},)"
       R"({"type":"tool_use","id":"tu_2","name":"broken","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_1","content":"42"}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"","content":"?"}]}]})"},
      {"empty tool-call list and no text",
       {empty_calls},
       R"({"messages":[{"role":"assistant","content":[]}]})"},
      {"parts: text wins over image, data URLs inline, others by address",
       {parts("user",
              {core::ContentPart{"image_url", "caption",
                                 core::ImageUrl{"data:image/png;base64,AA=="}},
               image_part("data:image/png;base64,iVBORw0KGgo="), image_part("data:;base64,AA=="),
               image_part("https://example.com/a.png"), core::ContentPart{"file", {}, {}}}),
        plain_assistant, text("developer", "kept")},
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"caption"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}},)"
       R"({"type":"image","source":{"type":"url","url":"data:;base64,AA=="}},)"
       R"({"type":"image","source":{"type":"url","url":"https://example.com/a.png"}},)"
       R"({"type":"text","text":""}]},)"
       R"({"role":"assistant","content":"Plain"},{"role":"developer","content":"kept"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(converted(c.messages), c.json) << c.name;
}

// Sets temperature and top_p on purpose: active thinking must drop both, so their presence in a
// tail tells whether thinking was on.
core::ChatRequest request_for(std::string model) {
  core::ChatRequest request;
  request.model = std::move(model);
  request.messages = {text("user", "Hi")};
  request.temperature = 0.5;
  request.top_p = 0.9;
  return request;
}

// The body members after "messages".
std::string tail_of(const core::ChatRequest& request, std::optional<bool> stream = std::nullopt) {
  // Runs conversion, building and writing in turn, as a real request would. The stream argument is
  // apart from request.stream, so a test can set them differently.
  auto conversation = anthropic_convert_messages(request.messages);
  AnthropicRequest built =
      build_anthropic_request(request, conversation.system, conversation.messages, stream);
  // Parsing into an ordered object keeps the written key order, so the text compared at the end
  // still checks it. The model is compared before it is erased, which shows that a name such as
  // "claude-Opus-4-6" is sent in its own spelling although matching ignores case.
  Json body = base::json::parse(anthropic_request_json(built)).value();
  EXPECT_EQ(body["model"], request.model);
  body.erase("model");
  body.erase("messages");
  return base::json::compact(body);
}

// The tail shows three linked outcomes: which thinking member is written, whether temperature and
// top_p survive, and which max_tokens applies. With thinking active and no limit in the request,
// max_tokens is 16000; otherwise the default is 4096. An explicit "disabled" keeps the sampling
// values, just like no thinking member at all.
TEST(BuildAnthropicRequestTest, ThinkingByModelAndLevel) {
  const struct {
    std::string_view model;
    // An unknown level such as "turbo" still gives adaptive thinking on claude-opus-4.6, but
    // without output_config; on claude-sonnet-4-5 it gives no thinking member. "off" and "none"
    // both write "disabled".
    std::optional<std::string> level;
    // A budget is not passed on as given: 5000 becomes 4096 and 20000 becomes 16384, while 0 means
    // disabled. A level of "default" overrides it, so 8000 has no effect there.
    std::optional<std::uint32_t> budget;
    // Overrides the choice made from the model name: "anthropic_adaptive" gives claude-sonnet-4-5
    // adaptive thinking, and "anthropic_budget_tokens" gives claude-opus-4-6 a budget of 8192 for
    // "high". The match is exact, so "Anthropic_Adaptive" counts as another style and no thinking
    // is written.
    std::optional<std::string> style;
    std::optional<std::uint32_t> max_tokens;
    std::string_view tail;
  } cases[] = {
      {"claude-Opus-4-6",
       "high",
       {},
       {},
       {},
       R"({"max_tokens":16000,"thinking":{"type":"adaptive"},"output_config":{"effort":"high"}})"},
      {"CLAUDE-SONNET-4.7",
       "max",
       {},
       {},
       {},
       R"({"max_tokens":16000,"thinking":{"type":"adaptive"},"output_config":{"effort":"max"}})"},
      {"claude-opus-4-7",
       "minimal",
       {},
       {},
       {},
       R"({"max_tokens":16000,"thinking":{"type":"adaptive"},"output_config":{"effort":"minimal"}})"},
      {"claude-opus-4.6",
       "turbo",
       {},
       {},
       {},
       R"({"max_tokens":16000,"thinking":{"type":"adaptive"}})"},
      {"claude-opus-4-6",
       "off",
       {},
       {},
       {},
       R"({"max_tokens":4096,"temperature":0.5,"top_p":0.9,"thinking":{"type":"disabled"}})"},
      {"claude-sonnet-4-5",
       {},
       5000,
       {},
       {},
       R"({"max_tokens":16000,"thinking":{"type":"enabled","budget_tokens":4096}})"},
      {"claude-sonnet-4-5",
       {},
       20000,
       {},
       {},
       R"({"max_tokens":16000,"thinking":{"type":"enabled","budget_tokens":16384}})"},
      {"claude-sonnet-4-5",
       "low",
       {},
       {},
       1000,
       R"({"max_tokens":1000,"thinking":{"type":"enabled","budget_tokens":1024}})"},
      {"claude-sonnet-4-5",
       "none",
       {},
       {},
       {},
       R"({"max_tokens":4096,"temperature":0.5,"top_p":0.9,"thinking":{"type":"disabled"}})"},
      {"claude-sonnet-4-5",
       {},
       0,
       {},
       {},
       R"({"max_tokens":4096,"temperature":0.5,"top_p":0.9,"thinking":{"type":"disabled"}})"},
      {"claude-sonnet-4-5",
       "minimal",
       {},
       {},
       {},
       R"({"max_tokens":4096,"temperature":0.5,"top_p":0.9})"},
      {"claude-sonnet-4-5",
       "turbo",
       {},
       {},
       {},
       R"({"max_tokens":4096,"temperature":0.5,"top_p":0.9})"},
      {"claude-opus-4-6",
       "default",
       8000,
       {},
       {},
       R"({"max_tokens":4096,"temperature":0.5,"top_p":0.9})"},
      {"claude-opus-4-6", {}, {}, {}, {}, R"({"max_tokens":4096,"temperature":0.5,"top_p":0.9})"},
      {"claude-opus-4-6",
       "high",
       {},
       "openai_reasoning_effort",
       {},
       R"({"max_tokens":4096,"temperature":0.5,"top_p":0.9})"},
      {"claude-opus-4-6",
       "high",
       {},
       "Anthropic_Adaptive",
       {},
       R"({"max_tokens":4096,"temperature":0.5,"top_p":0.9})"},
      {"claude-sonnet-4-5",
       "low",
       {},
       "anthropic_adaptive",
       {},
       R"({"max_tokens":16000,"thinking":{"type":"adaptive"},"output_config":{"effort":"low"}})"},
      {"claude-opus-4-6",
       "high",
       {},
       "anthropic_budget_tokens",
       {},
       R"({"max_tokens":16000,"thinking":{"type":"enabled","budget_tokens":8192}})"},
  };
  for (const auto& c : cases) {
    core::ChatRequest request = request_for(std::string(c.model));
    request.thinking_level = c.level;
    request.thinking_budget = c.budget;
    request.thinking_param_style = c.style;
    request.max_tokens = c.max_tokens;
    // Several rows share a model, so the level is printed with it; rows without one print "-".
    EXPECT_EQ(tail_of(request), c.tail) << c.model << " " << c.level.value_or("-");
  }
}

TEST(BuildAnthropicRequestTest, ToolsStreamAndUnusedFields) {
  core::ChatRequest request = request_for("claude-sonnet-4-5");
  request.temperature.reset();
  request.top_p.reset();
  // Neither this nor the stream flag below may reach the body: the first tail has no "x" and no
  // "stream". Only the separate argument, in the second tail, writes "stream":true.
  request.extra_body = base::json::parse(R"({"x":1})").value();
  request.stream = true;
  request.tools = std::vector<core::ChatTool>{};
  EXPECT_EQ(tail_of(request), R"({"max_tokens":4096,"tools":[]})");
  EXPECT_EQ(tail_of(request, true), R"({"max_tokens":4096,"stream":true,"tools":[]})");

  // The tool's type is not looked at, so "whatever" is accepted. A tool without parameters gets
  // the schema {"type":"object"}, while its missing description is left out.
  request.tools = std::vector<core::ChatTool>{
      core::ChatTool{"whatever", {"bare", std::nullopt, std::nullopt}},
      core::ChatTool{"function",
                     {"lookup", "Finds things",
                      base::json::parse(R"({"type":"object","properties":{"q":{}}})").value()}}};
  EXPECT_EQ(tail_of(request),
            R"({"max_tokens":4096,"tools":[{"name":"bare","input_schema":{"type":"object"}},)"
            R"({"name":"lookup","description":"Finds things",)"
            R"("input_schema":{"type":"object","properties":{"q":{}}}}]})");
}

// An empty context falls back to the public address. A base ending in "/v1/" joined with a path
// starting with "/v1" must yield a single "/v1", whether the path is the default or the caller's.
TEST(AnthropicMessagesRequestTest, UrlsAndHeaders) {
  ProviderRequestContext ctx;
  EXPECT_EQ(anthropic_messages_url(ctx), "https://api.anthropic.com/v1/messages");
  ctx.base_url = "https://relay.example/v1/";
  EXPECT_EQ(anthropic_messages_url(ctx), "https://relay.example/v1/messages");
  ctx.api_path = "/v1/complete";
  EXPECT_EQ(anthropic_messages_url(ctx), "https://relay.example/v1/complete");

  AnthropicRequest body;
  body.model = "m";
  body.max_tokens = 1;
  const CustomHeaders custom = {{"X-Team", "blue"}};
  // The last argument changes only the headers: body.stream is unset, so the text has no "stream"
  // key although the flag is true.
  auto streamed = anthropic_messages_request("https://h/v1/messages", "sk-ant", body, custom, true);
  EXPECT_EQ(streamed.method, "POST");
  EXPECT_EQ(streamed.body, R"({"model":"m","messages":[],"max_tokens":1})");
  // The comparison covers order as well: custom headers come after the fixed ones and before the
  // user agent.
  EXPECT_EQ(streamed.headers,
            (std::vector<base::http::Header>{{"x-api-key", "sk-ant"},
                                             {"anthropic-version", "2023-06-01"},
                                             {"content-type", "application/json"},
                                             {"X-Team", "blue"},
                                             {"User-Agent", std::string(default_user_agent())},
                                             {"Accept-Encoding", "identity"}}));
  auto whole =
      anthropic_messages_request("https://h/v1/messages", "sk-ant", body, std::nullopt, false);
  // Two fewer than above: no custom header, and no Accept-Encoding, which only the streaming
  // request carries.
  EXPECT_EQ(whole.headers.size(), 4u);
  EXPECT_FALSE(base::http::find_header(whole.headers, "Accept-Encoding"));
}

}  // namespace
}  // namespace tarsk::providers
