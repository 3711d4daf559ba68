/*
 * Exercises the request conversion by comparing whole compact JSON bodies, or error texts, as
 * strings. Because the JSON type keeps insertion order, the comparisons also fix the order of
 * members. One table covers message merging and content, one test covers inference settings and
 * tools, and a second table covers refusals, including which of several faults is reported.
 */
#include "providers/bedrock/convert.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/testing/chat_messages.hpp"

namespace tarsk::providers {
namespace {

using Json = nlohmann::ordered_json;
using core::chat_testing::image_part;
using core::chat_testing::parts;
using core::chat_testing::text;
using core::chat_testing::text_part;
using core::chat_testing::tool_result;
using core::chat_testing::with_calls;

// Starts from a request with no optional settings filled in here, so a test adds just what it is
// about.
core::ChatRequest request_of(std::vector<core::ChatMessage> messages) {
  core::ChatRequest request;
  request.model = "m";
  request.messages = std::move(messages);
  return request;
}

// Folds success and failure into one string, so a table can compare either. The "error: " prefix
// keeps a failure from being mistaken for a body, and an unexpected error shows its text in the
// test output.
std::string body_of(const core::ChatRequest& request) {
  auto body = bedrock_convert_request(request);
  if (!body) return "error: " + body.error().display();
  return base::json::compact(*body);
}

TEST(BedrockConvertTest, Conversations) {
  // The spaces in the arguments are deliberate: the expected body has none, which shows that the
  // arguments were parsed and not pasted in as text.
  const core::ToolCall lookup{"t1", "function", {"lookup", R"({"q": "x", "n": [1, 2.5]})"}};
  // Each row gives messages and the full expected body. In the second row two tool results and the
  // user text after them share one message, and the empty assistant text vanishes beside its call.
  // The third row shows the limits of that rule: a single space is kept, and so is an empty text
  // in a message without calls, even though both messages merge.
  const struct {
    std::string_view name;
    std::vector<core::ChatMessage> messages;
    std::string_view body;
  } cases[] = {
      {"system blocks, not splitting the user message",
       {text("system", "A"), text("user", "hi"), text("system", ""), text("user", "again")},
       R"({"messages":[{"role":"user","content":[{"text":"hi"},{"text":"again"}]}],)"
       R"("system":[{"text":"A"},{"text":""}]})"},
      {"tool call, then two results merged with the next user message",
       {text("user", "q"), with_calls(text("assistant", ""), {lookup}),
        tool_result("t1", std::string("r1")),
        tool_result("t2", std::vector{text_part("x"), text_part("y")}), text("user", "more")},
       R"({"messages":[{"role":"user","content":[{"text":"q"}]},)"
       R"({"role":"assistant","content":[{"toolUse":{"toolUseId":"t1","name":"lookup",)"
       R"("input":{"q":"x","n":[1,2.5]}}}]},)"
       R"({"role":"user","content":[{"toolResult":{"toolUseId":"t1","content":[{"text":"r1"}]}},)"
       R"({"toolResult":{"toolUseId":"t2","content":[{"text":"x\ny"}]}},{"text":"more"}]}]})"},
      {"a blank text stays beside a tool call; empty content without calls stays",
       {with_calls(text("assistant", " "), {core::ToolCall{"t", "function", {"f", "[1]"}}}),
        text("assistant", "")},
       R"({"messages":[{"role":"assistant","content":[{"text":" "},)"
       R"({"toolUse":{"toolUseId":"t","name":"f","input":[1]}},{"text":""}]}]})"},
      {"images: jpg is jpeg; a part with text and image is text; an empty part list",
       {parts("user", {image_part("data:image/jpg;base64,/9j/"),
                       core::ContentPart{"image_url", "caption",
                                         core::ImageUrl{"data:image/png;base64,AA=="}}}),
        parts("assistant", {})},
       R"({"messages":[{"role":"user","content":[{"image":{"format":"jpeg",)"
       R"("source":{"bytes":"/9j/"}}},{"text":"caption"}]},{"role":"assistant","content":[]}]})"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure report, as all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_of(request_of(c.messages)), c.body);
  }
}

TEST(BedrockConvertTest, InferenceAndTools) {
  core::ChatRequest request = request_of({text("user", "hi")});
  // The largest value accepted; the refusal table uses the next one up.
  request.max_tokens = 2147483647u;
  // Passes because the conversion checks only that a float can hold the number, not whether it is
  // a sensible temperature. It is written as 7.0, not 7.
  request.temperature = 7.0;
  // The float nearest to 0.9 is about 0.89999998 when widened to a double, so the expected 0.9
  // also checks that the short form is written.
  request.top_p = 0.9;
  // An empty object must not trigger the extra_body refusal.
  request.extra_body = base::json::Json::object();
  // Has neither description nor parameters: the first is left out of the body, the second is
  // filled with the minimal object schema.
  core::ChatTool bare{"function", {"now", std::nullopt, std::nullopt}};
  core::ChatTool described{
      "function", {"get", "Gets it", base::json::Json{{"type", "object"}, {"required", {"a"}}}}};
  request.tools = std::vector{bare, described};
  EXPECT_EQ(
      body_of(request),
      R"({"messages":[{"role":"user","content":[{"text":"hi"}]}],)"
      R"("inferenceConfig":{"maxTokens":2147483647,"temperature":7.0,"topP":0.9},)"
      R"("toolConfig":{"tools":[{"toolSpec":{"name":"now","inputSchema":{"json":{"type":"object"}}}},)"
      R"({"toolSpec":{"name":"get","description":"Gets it","inputSchema":{"json":)"
      R"({"type":"object","required":["a"]}}}}]}})");

  // An empty tool list and no settings must leave out `toolConfig` and `inferenceConfig`
  // altogether, so only the messages remain.
  request.tools = std::vector<core::ChatTool>{};
  request.max_tokens.reset();
  request.temperature.reset();
  request.top_p.reset();
  EXPECT_EQ(body_of(request), R"({"messages":[{"role":"user","content":[{"text":"hi"}]}]})");
}

TEST(BedrockConvertTest, RefusalsInOrder) {
  using Edit = std::function<void(core::ChatRequest&)>;
  // Wraps a message as an edit that appends it. The inner lambda captures a copy, because it runs
  // long after the parameter of `add` is gone.
  auto add = [](core::ChatMessage message) -> Edit {
    return [message](core::ChatRequest& r) { r.messages.push_back(message); };
  };
  // Each row makes one change to a valid request and gives the start of the expected error. Some
  // rows carry a second oddity to pin down the order of checks: the image in the tool result has
  // the URL "data:x", yet the refusal is about images in tool results, since that URL is not
  // parsed there.
  const struct {
    std::string_view name;
    Edit edit;
    std::string_view error;
  } cases[] = {
      {"thinking budget 0, before anything else",
       [](core::ChatRequest& r) {
         // Zero shows that presence alone is refused. The extra body and the bad role set next
         // would fail as well, so the expected text proves that thinking is checked first.
         r.thinking_budget = 0;
         r.extra_body = base::json::Json{{"a", 1}};
         r.messages.push_back(text("Assistant", "x"));
       },
       "Provider error: AWS Bedrock does not support extended thinking"},
      {"reasoning profile", [](core::ChatRequest& r) { r.reasoning_profile = "deep"; },
       "Provider error: AWS Bedrock does not support extended thinking"},
      {"extra body",
       [](core::ChatRequest& r) {
         r.extra_body = base::json::Json{{"a", 1}};
       },
       "Provider error: AWS Bedrock does not support extra_body"},
      {"role in capitals", add(text("Assistant", "x")),
       "Validation error: Unsupported Bedrock message role: Assistant"},
      {"image in a system message",
       add(parts("system", {image_part("data:image/png;base64,AA==")})),
       "Provider error: AWS Bedrock does not support images in system messages"},
      {"tool result without id", add(tool_result("", std::string("r"))),
       "Validation error: Tool result is missing tool_call_id"},
      {"image in a tool result", add(tool_result("t", std::vector{image_part("data:x")})),
       "Provider error: AWS Bedrock does not support images in tool results"},
      {"part with nothing", add(parts("user", {core::ContentPart{"audio", {}, {}}})),
       "Validation error: Bedrock content part has no supported content"},
      {"image from the assistant",
       add(parts("assistant", {image_part("data:image/png;base64,AA==")})),
       "Provider error: AWS Bedrock does not support images in assistant messages"},
      {"remote image", add(parts("user", {image_part("https://x/y.png")})),
       "Provider error: AWS Bedrock does not support remote image URLs; use a Base64 data URL"},
      {"media type in capitals", add(parts("user", {image_part("data:image/PNG;base64,AA==")})),
       "Validation error: Unsupported Bedrock image MIME type: image/PNG"},
      {"non-canonical base64", add(parts("user", {image_part("data:image/png;base64,AB==")})),
       "Validation error: Invalid Base64 image data"},
      {"reasoning on a message",
       [](core::ChatRequest& r) {
         // The message is otherwise valid, so the reasoning text is the sole cause of the refusal.
         core::ChatMessage m = text("assistant", "a");
         m.reasoning_content = "because";
         r.messages.push_back(m);
       },
       "Provider error: AWS Bedrock does not support reasoning content persistence"},
      {"tool calls on a user message", add(with_calls(text("user", "a"), {})),
       "Validation error: Tool calls are only valid on assistant messages"},
      {"empty arguments",
       add(with_calls(text("assistant", ""), {core::ToolCall{"t", "function", {"f", ""}}})),
       "Validation error: Invalid tool arguments JSON: "},
      {"max tokens over the limit", [](core::ChatRequest& r) { r.max_tokens = 2147483648u; },
       "Validation error: max_tokens exceeds Bedrock limit"},
      {"temperature beyond a float", [](core::ChatRequest& r) { r.temperature = 1e39; },
       "Validation error: temperature is outside the supported range"},
      {"top_p not finite",
       [](core::ChatRequest& r) { r.top_p = std::numeric_limits<double>::infinity(); },
       "Validation error: top_p is outside the supported range"},
      {"tool type",
       [](core::ChatRequest& r) {
         // The tool has no parameters either, but that is allowed; its type is what gets refused.
         r.tools = std::vector{core::ChatTool{"retrieval", {"f", {}, {}}}};
       },
       "Validation error: Unsupported Bedrock tool type: retrieval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no edit leaks into the next. The valid "hi" message comes first
    // and has to convert before an appended message is reached.
    core::ChatRequest request = request_of({text("user", "hi")});
    c.edit(request);
    const std::string body = body_of(request);
    // Compares only a prefix, because the row for empty arguments ends where the JSON parser's own
    // message begins. The 7 is the length of "error: ".
    EXPECT_EQ(body.substr(0, c.error.size() + 7), "error: " + std::string(c.error));
  }
}

}  // namespace
}  // namespace tarsk::providers
