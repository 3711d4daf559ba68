/*
 * Pins the exact JSON text that chat requests turn into, so key order and missing keys are checked
 * as strictly as values. request_with and body_of run the builder and the writer together for
 * whole-body checks, while other tests call the id, content, stripping and URL functions directly.
 * Tables of cases cover the boundaries. The tests share no state, since each one builds its own
 * requests and contexts.
 */
#include "providers/openai_responses/request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/request.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "providers/adapter.hpp"

namespace tarsk::providers {
namespace {

using core::ChatMessage;
using core::ChatRequest;
using core::ContentPart;
using core::ToolCall;
using Json = nlohmann::ordered_json;

ChatMessage text_message(std::string role, std::string text) {
  ChatMessage message;
  message.role = std::move(role);
  message.content = std::move(text);
  return message;
}

// Relies on aggregate initialization, so the arguments must follow the field order of ToolCall and
// its nested function: id, type, then name and arguments.
ToolCall tool_call(std::string id, std::string name, std::string arguments) {
  return ToolCall{std::move(id), "function", {std::move(name), std::move(arguments)}};
}

// Leaves each optional member unset, so a key beyond model, input and stream appears in a body
// only if the test asked for it.
ChatRequest request_with(std::vector<ChatMessage> messages) {
  ChatRequest request;
  request.model = "gpt-5";
  request.messages = std::move(messages);
  return request;
}

// The stream argument goes to the builder and alone decides the "stream" key; request.stream has
// no effect on the text.
std::string body_of(const ChatRequest& request, bool stream = false) {
  return responses_request_json(build_responses_request(request, stream));
}

// Sets each body member except reasoning, which can't appear beside temperature and top_p because
// the builder drops those when it is present.
TEST(ResponsesRequestTest, WholeBodyKeepsKeyOrder) {
  ChatRequest request =
      request_with({text_message("system", "Be brief."), text_message("user", "Hi"),
                    text_message("assistant", "Hello"), text_message("user", "Weather?")});
  request.temperature = 0.7;
  request.top_p = 0.9;
  request.max_tokens = 4096;
  core::ChatTool tool;
  tool.type = "function";
  tool.function.name = "get_weather";
  tool.function.description = "Looks it up";
  tool.function.parameters =
      base::json::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})").value();
  request.tools = std::vector<core::ChatTool>{tool};
  // Ignored by the Responses builder.
  request.stream = false;
  // Neither setting leaves a trace: the limit is still written as "max_output_tokens", and no
  // "store" key shows up in the expected text.
  request.use_max_completion_tokens = true;
  request.extra_body = base::json::parse(R"({"store":true})").value();

  // The argument is true while request.stream is false, so the "stream":true below proves which of
  // the two is used.
  EXPECT_EQ(body_of(request, /*stream=*/true),
            R"({"model":"gpt-5","input":[{"role":"user","content":"Hi"},)"
            R"({"role":"assistant","content":"Hello"},{"role":"user","content":"Weather?"}],)"
            R"("instructions":"Be brief.","max_output_tokens":4096,"temperature":0.7,"top_p":0.9,)"
            R"("stream":true,"tools":[{"type":"function","name":"get_weather",)"
            R"("description":"Looks it up","parameters":{"type":"object","properties":)"
            R"({"city":{"type":"string"}}}}]})");
}

TEST(ResponsesRequestTest, SystemTextsBecomeInstructions) {
  ChatRequest request = request_with({text_message("system", "A"), text_message("user", "q"),
                                      text_message("system", ""), text_message("system", "B")});
  // The system texts are "A", "" and "B", with a user message in between. Position doesn't matter,
  // and the empty one is skipped before a separator is added, giving "A\nB" and not "A\n\nB".
  EXPECT_EQ(build_responses_request(request, false).instructions, "A\nB");

  // With nothing but an empty system text the key is left out, not written as "".
  ChatRequest none = request_with({text_message("system", ""), text_message("user", "q")});
  EXPECT_EQ(body_of(none),
            R"({"model":"gpt-5","input":[{"role":"user","content":"q"}],"stream":false})");
}

TEST(ResponsesRequestTest, AssistantToolCallsBecomeFunctionCallItems) {
  // Trims to nothing, so no message item precedes the two function calls in the expected input.
  ChatMessage assistant = text_message("assistant", "  \n ");
  // One id of each form: "call_abc" gets a separate item id, while "fc_x" serves as both id and
  // call_id.
  assistant.tool_calls =
      std::vector<ToolCall>{tool_call("call_abc", "f", R"({"a":1})"), tool_call("fc_x", "g", "{}")};
  ChatMessage result = text_message("tool", "sunny");
  result.tool_call_id = "call_abc";
  // Has no tool_call_id, yet still produces an output item, with an empty call_id.
  ChatMessage orphan = text_message("tool", "lost");
  EXPECT_EQ(
      body_of(request_with({assistant, result, orphan})),
      R"({"model":"gpt-5","input":[)"
      R"({"type":"function_call","id":"fc_abc","call_id":"call_abc","name":"f","arguments":"{\"a\":1}"},)"
      R"({"type":"function_call","id":"fc_x","call_id":"fc_x","name":"g","arguments":"{}"},)"
      R"({"type":"function_call_output","call_id":"call_abc","output":"sunny"},)"
      R"({"type":"function_call_output","call_id":"","output":"lost"}],"stream":false})");

  // Text beside tool calls is trimmed; without a tool-call list it is kept
  // as it is, an empty text included.
  ChatMessage with_text = text_message("assistant", "  Let me look.\n");
  // An empty list still counts as present, so the text is trimmed although no call item follows.
  with_text.tool_calls = std::vector<ToolCall>{};
  EXPECT_EQ(body_of(request_with({with_text, text_message("assistant", "")})),
            R"({"model":"gpt-5","input":[{"role":"assistant","content":"Let me look."},)"
            R"({"role":"assistant","content":""}],"stream":false})");
}

TEST(ResponsesRequestTest, FunctionCallItemIds) {
  // Covers a single prefix, an id already in item form, a repeated prefix, a prefix with nothing
  // behind it, an id without a prefix, and the empty id.
  const struct {
    std::string_view id;
    std::string_view item_id;
  } cases[] = {
      {"call_abc", "fc_abc"}, {"fc_abc", "fc_abc"}, {"call_call_z", "fc_z"},
      {"call_", "fc_"},       {"xyz", "fc_xyz"},    {"", "fc_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(responses_function_call_item_id(c.id), c.item_id) << c.id;
  }
}

TEST(ResponsesRequestTest, PartsBecomeResponsesInputParts) {
  ChatMessage user;
  user.role = "user";
  user.content = std::vector<ContentPart>{
      ContentPart{"text", "What is this?", std::nullopt},
      ContentPart{"image_url", std::nullopt, core::ImageUrl{"data:image/png;base64,AAA"}},
  };
  // Calls the content function directly, so the expected text is the bare array without a role
  // around it.
  EXPECT_EQ(base::json::compact(responses_message_content(user)),
            R"([{"type":"input_text","text":"What is this?"},)"
            R"({"type":"input_image","image_url":"data:image/png;base64,AAA"}])");

  // Any other role keeps its name and gets the same content; an assistant
  // sends its parts as plain text.
  ChatMessage developer = user;
  developer.role = "developer";
  // Starts from the same parts as the developer message, so the differing results come from the
  // role alone. The image has no counterpart in the assistant's text.
  ChatMessage assistant = user;
  assistant.role = "assistant";
  EXPECT_EQ(body_of(request_with({developer, assistant})),
            R"({"model":"gpt-5","input":[{"role":"developer","content":[)"
            R"({"type":"input_text","text":"What is this?"},)"
            R"({"type":"input_image","image_url":"data:image/png;base64,AAA"}]},)"
            R"({"role":"assistant","content":"What is this?"}],"stream":false})");
}

TEST(ResponsesRequestTest, MaxOutputTokensHasAFloorOf16) {
  // The values 16 and 17 sit on both sides of the floor. Zero is a limit that was set and is
  // raised to 16, whereas nullopt means no limit and must stay nullopt.
  const struct {
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::uint32_t> expected;
  } cases[] = {{0, 16}, {16, 16}, {17, 17}, {4096, 4096}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    ChatRequest request = request_with({});
    request.max_tokens = c.max_tokens;
    EXPECT_EQ(build_responses_request(request, false).max_output_tokens, c.expected);
  }
}

TEST(ResponsesRequestTest, ReasoningReplacesSamplingValues) {
  // Each case also sets temperature and top_p, so the tail shows either those two or a reasoning
  // object, never both. "off" ends up as the effort "none", which has no summary but still removes
  // the sampling values. A budget of 3000 without a level gives "medium". Levels are
  // case-sensitive, so "High" counts as unknown, and "default" yields no effort even with a budget
  // of 4096.
  const struct {
    std::optional<std::string> level;
    std::optional<std::uint32_t> budget;
    std::optional<std::string> style;
    std::string_view tail;  // the body after "input":[],
  } cases[] = {
      {"high", std::nullopt, std::nullopt,
       R"("stream":false,"reasoning":{"effort":"high","summary":"auto"}})"},
      {"none", std::nullopt, std::nullopt, R"("stream":false,"reasoning":{"effort":"none"}})"},
      {"off", std::nullopt, std::nullopt, R"("stream":false,"reasoning":{"effort":"none"}})"},
      {std::nullopt, 3000, std::nullopt,
       R"("stream":false,"reasoning":{"effort":"medium","summary":"auto"}})"},
      {"high", std::nullopt, "reasoning_effort",
       R"("stream":false,"reasoning":{"effort":"high","summary":"auto"}})"},
      // No effort: an unknown level, "default", a style without efforts, an
      // unknown style, or nothing asked.
      {"High", std::nullopt, std::nullopt, R"("temperature":0.5,"top_p":0.8,"stream":false})"},
      {"default", 4096, std::nullopt, R"("temperature":0.5,"top_p":0.8,"stream":false})"},
      {"high", std::nullopt, "glm_thinking", R"("temperature":0.5,"top_p":0.8,"stream":false})"},
      {"high", std::nullopt, "bogus", R"("temperature":0.5,"top_p":0.8,"stream":false})"},
      {std::nullopt, std::nullopt, std::nullopt,
       R"("temperature":0.5,"top_p":0.8,"stream":false})"},
  };
  for (const auto& c : cases) {
    ChatRequest request = request_with({});
    request.temperature = 0.5;
    request.top_p = 0.8;
    request.thinking_level = c.level;
    request.thinking_budget = c.budget;
    request.thinking_param_style = c.style;
    // The tail is converted first because a string literal and a string_view can't be joined with
    // +.
    EXPECT_EQ(body_of(request), R"({"model":"gpt-5","input":[],)" + std::string(c.tail))
        << c.level.value_or("-") << " " << c.style.value_or("-");
  }
}

TEST(ResponsesRequestTest, ToolListPresence) {
  ChatRequest request = request_with({});
  // A list that is present but empty must be written as "tools":[], unlike an absent list, which
  // gives no key.
  request.tools = std::vector<core::ChatTool>{};
  EXPECT_EQ(body_of(request), R"({"model":"gpt-5","input":[],"stream":false,"tools":[]})");

  core::ChatTool bare;
  // This type never reaches the body, which says "function" regardless. The unset description and
  // parameters leave no keys, not nulls.
  bare.type = "not_function";
  bare.function.name = "noop";
  request.tools = std::vector<core::ChatTool>{bare};
  EXPECT_EQ(
      body_of(request),
      R"({"model":"gpt-5","input":[],"stream":false,"tools":[{"type":"function","name":"noop"}]})");
}

TEST(ResponsesRequestTest, AssistantTextLosesMcpBlocks) {
  // Checks that the builder itself applies the stripping. The three block lines vanish and the
  // line break after "Before" remains, so the text is "Before\nAfter".
  ChatRequest request =
      request_with({text_message("assistant", "Before\n:::mcp search\n{\"q\":1}\n:::\nAfter")});
  EXPECT_EQ(
      body_of(request),
      R"({"model":"gpt-5","input":[{"role":"assistant","content":"Before\nAfter"}],"stream":false})");
}

TEST(ResponsesRequestTest, StripMcpBlocks) {
  // In the unclosed case everything after "Start" is lost. ":::mcpx" is ordinary text because
  // neither a space nor the end of the line follows ":::mcp". In the CRLF case the closing ":::\r"
  // is recognized after trimming, and the kept "a\r" retains its carriage return. "line\n" splits
  // into "line" and an empty last segment, each given a line break, hence two in the result.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"Before\n:::mcp tool\n{\"a\":1}\n:::\nAfter", "Before\nAfter"},
      {"Keep\n:::mcp\nbody\n  :::  \nTail", "Keep\nTail"},
      {"Start\n:::mcp tool\nnever closed\nmore", "Start"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"line\n", "line\n\n"},
      {"", ""},
      {":::mcpx\nstays", ":::mcpx\nstays"},
      {"a\r\n:::mcp t\r\n:::\r\nb", "a\r\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_mcp_blocks(c.in), c.out) << c.in;
}

TEST(ResponsesRequestTest, BodyAndContentType) {
  ResponsesRequest body = build_responses_request(request_with({}), true);
  base::http::HttpRequest plain;
  responses_request_body(plain, body);
  EXPECT_EQ(plain.body, R"({"model":"gpt-5","input":[],"stream":true})");
  // ASSERT stops the test here on a wrong count, so the index below can't run past the end.
  ASSERT_EQ(plain.headers.size(), 1u);
  EXPECT_EQ(plain.headers[0], (base::http::Header{"Content-Type", "application/json"}));

  base::http::HttpRequest typed;
  // The lower-case name shows that the lookup ignores case: no second header is added and the
  // custom value survives.
  typed.headers.push_back({"content-type", "application/vnd+json"});
  responses_request_body(typed, body);
  ASSERT_EQ(typed.headers.size(), 1u);
  EXPECT_EQ(typed.headers[0].value, "application/vnd+json");
}

TEST(ResponsesRequestTest, EndpointUrl) {
  // One context is changed step by step, so later checks depend on earlier assignments. The slash
  // ending the base isn't doubled, the "/v1" shared by base and path appears once, and the "!"
  // ending the last path is not part of the URL.
  ProviderRequestContext ctx;
  EXPECT_EQ(responses_endpoint_url(ctx), "https://api.openai.com/v1/responses");
  ctx.base_url = "http://host/v1/";
  EXPECT_EQ(responses_endpoint_url(ctx), "http://host/v1/responses");
  ctx.api_path = "/v1/resp";
  EXPECT_EQ(responses_endpoint_url(ctx), "http://host/v1/resp");
  ctx.api_path = "/exact!";
  EXPECT_EQ(responses_endpoint_url(ctx), "http://host/v1/exact");
}

}  // namespace
}  // namespace tarsk::providers
