/*
 * Checks the request body as exact compact text, so a wrong key order, a stray null or an extra
 * key fails a test just as a wrong value does. Most cases fill a ChatRequest, run it through the
 * builder and the writer in one step and compare the string. The cases cover the fixed keys, the
 * token limit, extra_body, message conversion and reasoning passed back, and the last one covers
 * the step onto an HTTP request. The tests share helpers but no state.
 */
#include "providers/openai_compat/request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json/parse.hpp"

namespace tarsk::providers {
namespace {

using base::json::Json;
using core::ChatMessage;
using core::ChatRequest;
using core::ContentPart;
using core::ToolCall;
using V = OpenAiRequestVariant;

// Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. After a parse
// failure the test goes on with a null value, and the message shows the text that failed.
Json parsed(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

ChatMessage text_message(std::string role, std::string text) {
  ChatMessage message;
  message.role = std::move(role);
  message.content = std::move(text);
  return message;
}

// The stream argument is separate from request.stream and is the one that reaches the body.
std::string body_of(V variant, const ChatRequest& request, bool stream = false) {
  return openai_chat_request_text(build_openai_chat_request(variant, request, stream));
}

// The first two bodies come from the same request and differ only in the stream argument, so
// stream_options has to depend on that argument.
TEST(OpenAiChatRequest, WritesFixedKeysInOrderAndLeavesUnsetOnesOut) {
  ChatRequest request;
  request.model = "gpt-4o";
  request.messages = {text_message("system", "be brief"), text_message("user", "hi")};
  request.temperature = 0.7;
  request.top_p = 1.0;
  request.max_tokens = 4096;
  request.stream = true;  // not read: the caller decides

  EXPECT_EQ(body_of(V::OpenAi, request, false),
            R"({"model":"gpt-4o","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"hi"}],"temperature":0.7,"top_p":1.0,"max_tokens":4096,)"
            R"("stream":false})");
  EXPECT_EQ(body_of(V::OpenAi, request, true),
            R"({"model":"gpt-4o","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"hi"}],"temperature":0.7,"top_p":1.0,"max_tokens":4096,)"
            R"("stream":true,"stream_options":{"include_usage":true}})");

  // With next to nothing set, three keys remain: messages is written as an empty array and stream
  // as false, while the optional keys disappear.
  ChatRequest bare;
  bare.model = "m";
  EXPECT_EQ(body_of(V::Glm, bare), R"({"model":"m","messages":[],"stream":false})");
}

// Each row states which token key is expected, or none. For OpenAi the model prefix or the flag
// selects max_completion_tokens; for the other variants neither has an effect, so DeepSeek with
// "o3" and the flag set still writes max_tokens.
TEST(OpenAiChatRequest, TokenLimitKeyFollowsVariantAndModel) {
  struct Case {
    V variant;
    std::string model;
    std::optional<std::uint32_t> max_tokens;
    std::optional<bool> use_completion;
    std::string expected;  // the token-limit part of the body, "" for none
  };
  // "O3-mini" shows that the prefix test is case-sensitive, and "o" and "gpt" are shorter than any
  // prefix. The DeepSeek-V4 rows lie on both sides of the cap: 300000 is lowered to 262144, 100000
  // is kept. The rows with 0 or no limit expect no key even though the flag or the model would
  // pick one.
  const Case cases[] = {
      {V::OpenAi, "o3-mini", 4096, {}, R"("max_completion_tokens":4096,)"},
      {V::OpenAi, "O3-mini", 4096, {}, R"("max_tokens":4096,)"},
      {V::OpenAi, "o1", 10, {}, R"("max_completion_tokens":10,)"},
      {V::OpenAi, "o4-mini", 10, {}, R"("max_completion_tokens":10,)"},
      {V::OpenAi, "gpt-5.1", 8000, {}, R"("max_completion_tokens":8000,)"},
      {V::OpenAi, "gpt-4o", 8000, {}, R"("max_tokens":8000,)"},
      {V::OpenAi, "o", 8000, {}, R"("max_tokens":8000,)"},
      {V::OpenAi, "gpt", 8000, false, R"("max_tokens":8000,)"},
      {V::OpenAi, "gpt", 8000, true, R"("max_completion_tokens":8000,)"},
      {V::OpenAi, "DeepSeek-V4-Pro", 300000, true, R"("max_completion_tokens":262144,)"},
      {V::OpenAi, "DeepSeek-V4-Pro", 100000, true, R"("max_completion_tokens":100000,)"},
      {V::OpenAi, "DeepSeek-V4-Pro", 300000, {}, R"("max_tokens":300000,)"},
      {V::Xai, "grok-3", 2048, {}, R"("max_completion_tokens":2048,)"},
      {V::DeepSeek, "o3", 2048, true, R"("max_tokens":2048,)"},
      {V::Glm, "glm-4", 2048, true, R"("max_tokens":2048,)"},
      {V::SiliconFlow, "gpt-5", 2048, true, R"("max_tokens":2048,)"},
      {V::OpenAi, "o3", 0, true, ""},
      {V::Xai, "grok-3", 0, {}, ""},
      {V::OpenAi, "o3", {}, true, ""},
  };
  for (const auto& c : cases) {
    ChatRequest request;
    request.model = c.model;
    request.max_tokens = c.max_tokens;
    request.use_max_completion_tokens = c.use_completion;
    // The whole body is compared, so a limit written under both keys, or in another position,
    // fails as well.
    const std::string expected =
        R"({"model":")" + c.model + R"(","messages":[],)" + c.expected + R"("stream":false})";
    EXPECT_EQ(body_of(c.variant, request), expected) << c.model;
  }
}

TEST(OpenAiChatRequest, ExtraBodyMergesAfterFixedKeysWithoutOverridingThem) {
  ChatRequest request;
  request.model = "m";
  request.temperature = 0.5;
  // On this variant the level becomes reasoning_effort "high", so the "low" in extra_body would
  // show up if it got through.
  request.thinking_level = "high";
  // Names all ten reserved keys. Several of them, such as top_p and max_tokens, are not set on the
  // request, which shows that a reserved key is dropped even when its fixed key is absent from the
  // body.
  request.extra_body =
      parsed(R"({"temperature":2,"stream":true,"top_k":40,"model":"x","messages":[],)"
             R"("stream_options":{},"tools":[],"top_p":0,"max_tokens":1,"max_completion_tokens":1,)"
             R"("reasoning_effort":"low","Temperature":3})");
  // Every reserved key is dropped; names are compared exactly, so
  // "Temperature" passes.
  EXPECT_EQ(body_of(V::OpenAi, request),
            R"({"model":"m","messages":[],"stream":false,"reasoning_effort":"high",)"
            R"("top_k":40,"Temperature":3})");

  // A thinking key of the variant can be replaced by extra_body, and keeps
  // its first place among the extra keys.
  ChatRequest glm;
  glm.model = "glm-4.6";
  glm.thinking_level = "high";
  // Here "a" stands before "thinking", yet the body has them the other way round: the builder had
  // already placed "thinking", so only its value changes.
  glm.extra_body = parsed(R"({"a":1,"thinking":{"type":"custom"}})");
  EXPECT_EQ(
      body_of(V::Glm, glm),
      R"({"model":"glm-4.6","messages":[],"stream":false,"thinking":{"type":"custom"},"a":1})");

  // Something other than an object is ignored.
  ChatRequest odd;
  odd.model = "m";
  odd.extra_body = parsed(R"([1,2])");
  EXPECT_EQ(body_of(V::OpenAi, odd), R"({"model":"m","messages":[],"stream":false})");
}

// Sends one message per conversion path through a single request. The expected text lists them in
// the same order, so a mismatch can be matched to its message by position.
TEST(OpenAiChatRequest, ConvertsMessagesByRole) {
  ChatMessage tool;
  // The image part between the two texts vanishes and the texts are joined as "a b". The reasoning
  // is dropped because this role does not carry it.
  tool.role = "tool";
  tool.content = std::vector<ContentPart>{
      {"text", "a", {}}, {"image_url", {}, core::ImageUrl{"u"}}, {"text", "b", {}}};
  tool.tool_call_id = "call_1";
  tool.reasoning_content = "ignored";

  // The empty text removes the content key, and the id keeps its spaces. The reasoning "why" is
  // missing from the expected body because this variant does not pass it back.
  ChatMessage calling = text_message("assistant", "");
  calling.tool_calls = std::vector<ToolCall>{{" c1 ", "function", {"lookup", ""}}};
  calling.reasoning_content = "why";

  // The first call is valid, but the blank id of the second discards both. The message falls back
  // to plain content and is written with "content":"".
  ChatMessage faulty = text_message("assistant", "");
  faulty.tool_calls =
      std::vector<ToolCall>{{"c1", "function", {"ok", "{}"}}, {"   ", "function", {"x", "{}"}}};
  faulty.tool_call_id = "dropped";

  // Text and calls appear together here, and the quotes inside the arguments come out escaped
  // because they are sent as a string.
  ChatMessage with_text = text_message("assistant", "calling now");
  with_text.tool_calls = std::vector<ToolCall>{{"c2", "function", {"f", R"({"q":1})"}}};

  // A list that is present but empty counts as no calls, so no tool_calls key is written.
  ChatMessage empty_calls = text_message("assistant", "plain");
  empty_calls.tool_calls = std::vector<ToolCall>{};

  // Outside tool messages a part list stays an array, and the part of unknown type is passed on
  // with its type alone.
  ChatMessage user;
  user.role = "user";
  user.content =
      std::vector<ContentPart>{{"text", "look", {}},
                               {"image_url", {}, core::ImageUrl{"data:image/png;base64,AAAA"}},
                               {"weird", {}, {}}};

  // Roles are compared exactly, so "Tool" takes the general path and its tool_call_id is lost.
  ChatMessage tool_upper = text_message("Tool", "not a tool message");
  tool_upper.tool_call_id = "dropped";

  ChatRequest request;
  request.model = "m";
  request.messages = {tool, calling, faulty, with_text, empty_calls, user, tool_upper};
  EXPECT_EQ(body_of(V::OpenAi, request),
            R"({"model":"m","messages":[)"
            R"({"role":"tool","content":"a b","tool_call_id":"call_1"},)"
            R"({"role":"assistant","tool_calls":[{"id":" c1 ","type":"function",)"
            R"("function":{"name":"lookup","arguments":""}}]},)"
            R"({"role":"assistant","content":""},)"
            R"({"role":"assistant","content":"calling now","tool_calls":[{"id":"c2",)"
            R"("type":"function","function":{"name":"f","arguments":"{\"q\":1}"}}]},)"
            R"({"role":"assistant","content":"plain"},)"
            R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url",)"
            R"("image_url":{"url":"data:image/png;base64,AAAA"}},{"type":"weird"}]},)"
            R"({"role":"Tool","content":"not a tool message"}],"stream":false})");
}

// The reasoning goes back when three things meet: the DeepSeek variant, a non-empty tool list and
// an assistant message with usable calls. The test takes away the variant and then the tools, and
// expects the reasoning to disappear both times.
TEST(OpenAiChatRequest, DeepSeekPassesReasoningBackOnlyWithToolsAndReasoning) {
  ChatMessage calling = text_message("assistant", "");
  calling.tool_calls = std::vector<ToolCall>{{"c1", "function", {"f", "{}"}}};
  calling.reasoning_content = "because";
  core::ChatTool tool{"function",
                      {"f", "find things", base::json::parse(R"({"type":"object"})").value()}};

  ChatRequest request;
  request.model = "deepseek-chat";
  request.messages = {calling};
  request.tools = std::vector<core::ChatTool>{tool};
  const std::string with_reasoning =
      R"({"model":"deepseek-chat","messages":[{"role":"assistant","reasoning_content":"because",)"
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}],)"
      R"("stream":false,"tools":[{"type":"function","function":{"name":"f",)"
      R"("description":"find things","parameters":{"type":"object"}}}]})";
  EXPECT_EQ(body_of(V::DeepSeek, request), with_reasoning);

  // Not on other variants, not without tools.
  EXPECT_EQ(body_of(V::OpenAi, request).find("reasoning_content"), std::string::npos);
  // An empty list counts as no tools for the reasoning, but it is still present and so appears in
  // the body as "tools":[].
  request.tools = std::vector<core::ChatTool>{};
  EXPECT_EQ(body_of(V::DeepSeek, request),
            R"({"model":"deepseek-chat","messages":[{"role":"assistant","tool_calls":[{"id":"c1",)"
            R"("type":"function","function":{"name":"f","arguments":"{}"}}]}],"stream":false,)"
            R"("tools":[]})");
}

// The same record fills both HTTP requests, since writing the body only reads it.
TEST(OpenAiChatRequest, BodyOnHttpRequestKeepsAGivenContentType) {
  ChatRequest request;
  request.model = "m";
  const auto body = build_openai_chat_request(V::OpenAi, request, false);

  base::http::HttpRequest plain;
  openai_chat_request_body(plain, body);
  EXPECT_EQ(plain.body, R"({"model":"m","messages":[],"stream":false})");
  ASSERT_EQ(plain.headers.size(), 1u);
  EXPECT_EQ(plain.headers[0], (base::http::Header{"Content-Type", "application/json"}));

  base::http::HttpRequest typed;
  // The lower-case name must be recognised as the same header. Otherwise a second one would be
  // added and the size check below would fail.
  typed.headers.push_back({"content-type", "application/json; charset=utf-8"});
  openai_chat_request_body(typed, body);
  ASSERT_EQ(typed.headers.size(), 1u);
  EXPECT_EQ(typed.headers[0].value, "application/json; charset=utf-8");
}

}  // namespace
}  // namespace tarsk::providers
