/*
 * Checks the bridge in two ways: conversion and error mapping are called directly with hand-built
 * values, and the streaming path runs through the real OpenAI adapter against a loopback HTTP
 * server with scripted replies. The streaming tests share one pattern: a LoopbackService takes a
 * reply function, its client() makes a bridge pointed at that server, and call() runs one request
 * and gathers the result together with the events. LogLines collects the warnings that several
 * tests compare word for word, so a changed log text in the bridge has to be changed here too.
 */
#include "agent/bridge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json/parse.hpp"
#include "cadrel-kit/testing/scripted.hpp"
#include "cadrel-kit/utils/retry.hpp"
#include "providers/vendors/openai.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk::agent {
namespace {

using namespace std::chrono_literals;
using cadrel::ApiError;
using cadrel::ApiMessage;
using cadrel::ApiRole;
using cadrel::Json;
using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;

// A server-sent event ends with a blank line, hence the two newlines after the data.
std::string frame(std::string_view data) { return fmt::format("data: {}\n\n", data); }

TEST(BridgeRequestStyle, ByProviderType) {
  cadrel::testing::LogLines logs;
  EXPECT_FALSE(openai_format_for_provider_type("anthropic"));
  for (const char* type : {"openai", "openai_responses", "custom", "deepseek", "xai", "glm",
                           "siliconflow", "gemini"}) {
    EXPECT_TRUE(openai_format_for_provider_type(type)) << type;
  }
  // Checked before the unknown type is tried, so the single warning expected below can only come
  // from "bedrock".
  EXPECT_TRUE(logs.warnings().empty());
  EXPECT_TRUE(openai_format_for_provider_type("bedrock"));
  EXPECT_EQ(logs.warnings(),
            (std::vector<std::string>{"tarsk_agent::bridge: Unknown provider type 'bedrock', "
                                      "defaulting to OpenAI compat"}));
}

TEST(BridgeConversion, EngineMessagesBecomeChatMessages) {
  const cadrel::ImageContentSource png{"base64", "image/png", "iVBO"};
  // Thinking and text are interleaved, which shows that each kind is gathered on its own: "Hel"
  // and "lo" join across the empty thinking block. The image has no place in an assistant message
  // and leaves no trace in the result.
  const ApiMessage assistant{
      .content = {cadrel::ThinkingBlock{"think ", std::nullopt}, cadrel::TextBlock{"Hel"},
                  cadrel::ThinkingBlock{"", "sig"}, cadrel::TextBlock{"lo"},
                  cadrel::ToolUseBlock{"c1", "Read",
                                       tarsk::base::json::parse(R"({"path":"a","n":[1]})").value()},
                  cadrel::ImageBlock{png}},
      .role = ApiRole::Assistant};
  auto chat = convert_engine_message(assistant);
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].role, "assistant");
  EXPECT_EQ(chat[0].content, core::ChatContent("Hello"));
  EXPECT_EQ(chat[0].reasoning_content, "think ");
  ASSERT_TRUE(chat[0].tool_calls);
  EXPECT_EQ((*chat[0].tool_calls)[0],
            (core::ToolCall{"c1", "function", {"Read", R"({"path":"a","n":[1]})"}}));

  // A message of tool calls alone still has content, an empty string, while its reasoning stays
  // unset. The default Json is null and is written out as "null".
  const ApiMessage only_tools{.content = {cadrel::ToolUseBlock{"c2", "Glob", Json()}},
                              .role = ApiRole::Assistant};
  chat = convert_engine_message(only_tools);
  EXPECT_EQ(chat[0].content, core::ChatContent(""));
  EXPECT_FALSE(chat[0].reasoning_content);
  EXPECT_EQ((*chat[0].tool_calls)[0].function.arguments, "null");

  // Tool results win over the other blocks of a user message.
  const ApiMessage results{.content = {cadrel::TextBlock{"dropped"},
                                       cadrel::ToolResultBlock{"c1",
                                                               {cadrel::ToolResultText{"a"},
                                                                cadrel::ToolResultImage{png},
                                                                cadrel::ToolResultText{"b"}},
                                                               true},
                                       cadrel::ToolResultBlock{"c2", {}, false}},
                           .role = ApiRole::User};
  chat = convert_engine_message(results);
  // Two results give two messages; the second result has no items and still gets its own, with
  // empty content.
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[0].role, "tool");
  EXPECT_EQ(chat[0].tool_call_id, "c1");
  // The image between the two texts leaves neither a placeholder nor an extra line, and the error
  // flag of the result does not show in the chat message.
  EXPECT_EQ(chat[0].content, core::ChatContent("a\nb"));
  EXPECT_EQ(chat[1].content, core::ChatContent(""));

  const ApiMessage with_image{.content = {cadrel::TextBlock{"look"}, cadrel::ImageBlock{png},
                                          cadrel::ThinkingBlock{"dropped", std::nullopt}},
                              .role = ApiRole::User};
  chat = convert_engine_message(with_image);
  ASSERT_EQ(chat.size(), 1u);
  const auto& parts = std::get<std::vector<core::ContentPart>>(chat[0].content);
  // Of the three blocks two become parts; the thinking block of a user message is dropped.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].text, "look");
  EXPECT_EQ(parts[1].image_url->url, "data:image/png;base64,iVBO");

  chat = convert_engine_message(cadrel::text_message(ApiRole::User, "plain"));
  EXPECT_EQ(chat[0], core::text_message("user", "plain"));
}

// build_chat_request() never uses the adapter, so an empty context is enough and nothing is sent
// over the network.
ProviderBridgeClient offline_client() {
  return ProviderBridgeClient(std::make_shared<providers::OpenAiAdapter>(), {}, "openai");
}

TEST(BridgeConversion, RequestFields) {
  const std::vector<cadrel::SystemBlock> system = {
      {"text", "one", cadrel::CacheControl{"ephemeral"}}, {"text", "two", std::nullopt}};
  // The request refers to the tools through a span, so this vector must live as long as the
  // request is used.
  const std::vector<cadrel::ToolDefinition> tools = {
      {"Read", "Reads", tarsk::base::json::parse(R"({"type":"object"})").value()}};
  const std::vector<ApiMessage> messages = {cadrel::text_message(ApiRole::User, "hi")};
  cadrel::ModelRequest request{.model = "m",
                               .max_tokens = 8192,
                               .messages = messages,
                               .system = system,
                               .tools = tools,
                               .thinking = cadrel::ThinkingConfig{"enabled", 2048}};
  ProviderBridgeClient client = offline_client();
  core::ChatRequest chat = client.build_chat_request(request);
  ASSERT_EQ(chat.messages.size(), 2u);
  // The two system blocks become one message, separated by a blank line. The cache control on the
  // first has no counterpart in it.
  EXPECT_EQ(chat.messages[0], core::text_message("system", "one\n\ntwo"));
  ASSERT_TRUE(chat.tools);
  EXPECT_EQ((*chat.tools)[0].function.description, "Reads");
  EXPECT_EQ(*(*chat.tools)[0].function.parameters,
            tarsk::base::json::parse(R"({"type":"object"})").value());
  EXPECT_EQ(chat.max_tokens, 8192u);
  EXPECT_EQ(chat.thinking_budget, 2048u);
  EXPECT_TRUE(chat.stream);
  // Sampling fields stay unset because the engine request does not carry them, and without
  // overrides the reasoning profile does too.
  EXPECT_FALSE(chat.temperature || chat.top_p || chat.thinking_level || chat.reasoning_profile);

  core::ModelParamOverrides overrides;
  overrides.no_system_role = true;
  overrides.reasoning_profile = "deep";
  overrides.thinking_param_style = "style";
  overrides.use_max_completion_tokens = true;
  overrides.extra_body = tarsk::base::json::parse(R"({"k":1})").value();
  // Set only to be ignored: the check below expects chat.temperature to stay unset.
  overrides.temperature = 0.5f;
  client.set_param_overrides(overrides);
  // A block with empty text is still a system prompt, so a message is expected, now with the role
  // "user" because of no_system_role.
  const std::vector<cadrel::SystemBlock> empty_system = {{"text", "", std::nullopt}};
  request.system = empty_system;
  // An empty span differs from an unset one: this gives an empty tool list, while the reset
  // further down leaves chat.tools without a value.
  request.tools = std::span<const cadrel::ToolDefinition>();
  // Thinking is enabled without a budget, so thinking_budget has nothing to carry and stays unset.
  request.thinking = cadrel::ThinkingConfig{"enabled", std::nullopt};
  chat = client.build_chat_request(request);
  EXPECT_EQ(chat.messages[0], core::text_message("user", ""));
  EXPECT_EQ(chat.tools, std::vector<core::ChatTool>{});
  EXPECT_FALSE(chat.thinking_budget);
  EXPECT_FALSE(chat.temperature);
  EXPECT_EQ(chat.reasoning_profile, "deep");
  EXPECT_EQ(chat.thinking_param_style, "style");
  EXPECT_EQ(chat.use_max_completion_tokens, true);
  EXPECT_EQ(*chat.extra_body, tarsk::base::json::parse(R"({"k":1})").value());

  // With the system prompt gone, only the user message is left.
  request.system.reset();
  request.tools.reset();
  chat = client.build_chat_request(request);
  EXPECT_EQ(chat.messages.size(), 1u);
  EXPECT_FALSE(chat.tools);
}

TEST(BridgeConversion, MaxTokensRules) {
  // Each row is one path through the choice of max_tokens: requested 0 means unset, and sent is
  // what the chat request must carry. with_overrides is a field of its own because an overrides
  // object without force has to act as if there were none. Only the first row exceeds its model
  // limit, 8192 against 4096, and so only it expects a warning.
  static const struct {
    const char* name;
    std::uint64_t requested;
    std::optional<std::uint32_t> model_limit;
    std::optional<bool> force;
    std::optional<std::uint32_t> override_tokens;
    bool with_overrides;
    std::optional<std::uint32_t> sent;
    bool clamp_warning;
  } cases[] = {
      {"clamped", 8192, 4096, std::nullopt, std::nullopt, false, 4096, true},
      {"under the limit", 8192, 16384, std::nullopt, std::nullopt, false, 8192, false},
      {"no limit", 8192, std::nullopt, std::nullopt, std::nullopt, false, 8192, false},
      {"unset, no overrides", 0, 4096, std::nullopt, std::nullopt, false, std::nullopt, false},
      {"unset, overrides without force", 0, std::nullopt, false, 1000, true, std::nullopt, false},
      {"unset, forced without value", 0, std::nullopt, true, std::nullopt, true, 4096, false},
      {"unset, forced with value", 0, std::nullopt, true, 1000, true, 1000, false},
      {"set wins over overrides", 300, std::nullopt, true, 1000, true, 300, false},
  };
  for (const auto& c : cases) {
    // A fresh collector for each row, so a warning counts only for the row that raised it.
    cadrel::testing::LogLines logs;
    ProviderBridgeClient client = offline_client();
    client.set_max_output_tokens(c.model_limit);
    if (c.with_overrides) {
      core::ModelParamOverrides overrides;
      overrides.force_max_tokens = c.force;
      overrides.max_tokens = c.override_tokens;
      client.set_param_overrides(overrides);
    }
    const cadrel::ModelRequest request{.model = "m",
                                       .max_tokens = c.requested,
                                       .messages = {},
                                       .system = std::nullopt,
                                       .tools = std::nullopt,
                                       .thinking = std::nullopt};
    EXPECT_EQ(client.build_chat_request(request).max_tokens, c.sent) << c.name;
    const auto warnings = logs.warnings();
    if (c.clamp_warning) {
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      // The expected text has the numbers of the first row written in; another clamped row with
      // different numbers would need its own text.
      EXPECT_EQ(warnings[0],
                "tarsk_agent::bridge: Clamped agent output tokens to the model metadata limit "
                "configured_max_tokens=8192 model_max_output_tokens=4096");
    } else {
      EXPECT_TRUE(warnings.empty()) << c.name;
    }
  }
}

TEST(BridgeErrors, StatusFromTheErrorText) {
  // In "API error x error 429" both markers are found first at the start, since "error " also
  // occurs inside "API error ", and no digits follow there; the later 429 is never looked at. For
  // the same reason the numbers 99 and 600 are tried by both markers and refused twice.
  static const struct {
    const char* text;
    std::optional<std::uint16_t> status;
  } cases[] = {
      {"OpenAI API error 401 Unauthorized: bad", 401},
      {"API error 503: down", 503},
      {"OpenAI API error 500", std::nullopt},         // nothing after the digits
      {"request error 404: gone", 404},               // the second marker
      {"API error x error 429: slow", std::nullopt},  // only first occurrences count
      {"API error 99: low", std::nullopt},
      {"API error 600: high", std::nullopt},
      {"API error 99999999: huge", std::nullopt},
      {"connection refused", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(status_in_error_text(c.text), c.status) << c.text;

  // The leading "Provider error: " does not get in the way, as "API error " is searched for first
  // and leads straight to 401. The mapped error keeps the whole text, prefix included.
  EXPECT_EQ(map_adapter_error("Provider error: X API error 401 Unauthorized: k", false),
            ApiError::authentication("Provider error: X API error 401 Unauthorized: k"));
  EXPECT_EQ(map_adapter_error("X API error 403 Forbidden: k", false).kind(),
            ApiError::Kind::Authentication);
  EXPECT_EQ(map_adapter_error("X API error 429 Too Many: k", false),
            ApiError::rate_limit("X API error 429 Too Many: k"));
  EXPECT_EQ(ApiError::rate_limit("X API error 429 Too Many: k").display(),
            "Rate limit exceeded: X API error 429 Too Many: k");
  EXPECT_EQ(map_adapter_error("X API error 404 Not Found: k", false),
            ApiError::http(404, "X API error 404 Not Found: k"));
  EXPECT_EQ(map_adapter_error("X API error 503 Down: k", false),
            ApiError::http(503, "X API error 503 Down: k"));
  EXPECT_EQ(map_adapter_error("X API error 500 Oops: k", false).display(),
            "HTTP error: 500 - X API error 500 Oops: k");
  // 301 is a valid status for the parser, but it is neither 4xx nor 5xx and so ends as Network.
  EXPECT_EQ(map_adapter_error("X API error 301 Moved: k", false).kind(), ApiError::Kind::Network);
  // The same kind of text that gave Authentication above gives StreamInterrupted once content has
  // been seen.
  EXPECT_EQ(map_adapter_error("X API error 401 Unauthorized: k", true),
            ApiError::stream_interrupted("X API error 401 Unauthorized: k"));
}

// The real OpenAI adapter against a loopback service scripted at the wire.
class LoopbackService {
 public:
  // The request is read before reply writes anything, so a scripted answer cannot come ahead of
  // the question; if read_request() gives false, reply is not run.
  explicit LoopbackService(std::function<void(FakeConnection&)> reply)
      : server_([reply = std::move(reply)](FakeConnection& c) {
          if (c.read_request()) reply(c);
        }) {}

  // Makes a new client on each call, with the default time-outs until a test sets others. The
  // client knows only the server's address, so the service must stay alive while calls run.
  std::shared_ptr<ProviderBridgeClient> client() const {
    providers::ProviderRequestContext ctx;
    ctx.api_key = "sk-test";
    ctx.provider_id = "p";
    std::string base = server_.url();
    // The last character of the URL is cut off so that appending "/v1" does not double the slash.
    base.pop_back();
    ctx.base_url = base + "/v1";
    return std::make_shared<ProviderBridgeClient>(std::make_shared<providers::OpenAiAdapter>(), ctx,
                                                  "openai");
  }
  const FakeHttpServer& server() const { return server_; }

 private:
  FakeHttpServer server_;
};

struct Call {
  cadrel::ApiResult result;
  std::vector<cadrel::SDKMessage> events;
};

// Runs create_message() to its end on this thread and drains the events only afterwards, so nobody
// reads while the call runs. The channel has room for 64 events, more than the scripted streams
// here produce; a longer script would need a larger channel.
Call call(const ProviderBridgeClient& client, std::stop_token stop = {}) {
  const std::vector<ApiMessage> messages = {cadrel::text_message(ApiRole::User, "hi")};
  const cadrel::ModelRequest request{.model = "gpt-4o",
                                     .max_tokens = 100,
                                     .messages = messages,
                                     .system = std::nullopt,
                                     .tools = std::nullopt,
                                     .thinking = std::nullopt};
  auto [events, receiver] = cadrel::sdk_channel(64);
  Call out{client.create_message(request, events, stop), {}};
  // The sender is given up first, so no further event can come in while the receiver is drained.
  events = cadrel::SdkSender();
  out.events = cadrel::testing::drain(receiver);
  return out;
}

void sse_head(FakeConnection& c) {
  c.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
}

TEST(BridgeStream, DeltasStagesAndTheAssembledAnswer) {
  LoopbackService service([](FakeConnection& c) {
    sse_head(c);
    // A chunk with only a role brings no content: it causes no event and leaves the call in its
    // first-packet phase.
    c.write_chunk(frame(R"({"choices":[{"delta":{"role":"assistant"}}]})"));
    c.write_chunk(frame(R"({"choices":[{"delta":{"reasoning_content":"Think."}}]})"));
    c.write_chunk(frame(R"({"choices":[{"delta":{"content":"Hel"}}]})"));
    c.write_chunk(frame(R"({"choices":[{"delta":{"content":"lo"}}]})"));
    // The arguments of the first call are split in the middle of the key "city". The adapter joins
    // the fragments by index, and the bridge sees the joined text {"city":"Oslo"}.
    c.write_chunk(frame(
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"ci"}}]}}]})"));
    c.write_chunk(frame(
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"ty\":\"Oslo\"}"}}]}}]})"));
    // The second call has empty arguments, which are not valid JSON; it must still come out, with
    // a null input.
    c.write_chunk(frame(
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_2","type":"function","function":{"name":"bad","arguments":""}}]}}]})"));
    c.write_chunk(frame(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"));
    // Usage arrives after the finish reason and with no choices, so the bridge has to read on past
    // the finish reason to report 25 and 7.
    c.write_chunk(frame(
        R"({"choices":[],"usage":{"prompt_tokens":25,"completion_tokens":7,"total_tokens":32}})"));
    c.write_chunk(frame("[DONE]"));
    c.end_chunks();
  });
  const Call result = call(*service.client());
  ASSERT_TRUE(result.result) << result.result.error().display();
  const auto& response = *result.result;
  // One thinking block, one text block joined from two deltas, and two tool calls.
  ASSERT_EQ(response.content.size(), 4u);
  EXPECT_EQ(response.content[0],
            cadrel::ContentBlock(cadrel::ThinkingBlock{"Think.", std::nullopt}));
  EXPECT_EQ(response.content[1], cadrel::ContentBlock(cadrel::TextBlock{"Hello"}));
  EXPECT_EQ(response.content[2],
            cadrel::ContentBlock(cadrel::ToolUseBlock{
                "call_1", "get_weather", tarsk::base::json::parse(R"({"city":"Oslo"})").value()}));
  EXPECT_EQ(response.content[3],
            cadrel::ContentBlock(cadrel::ToolUseBlock{"call_2", "bad", Json()}));
  EXPECT_EQ(response.stop_reason, "tool_use");
  EXPECT_EQ(response.usage, (cadrel::Usage{25, 7, 0, 0}));

  // The events are flattened to strings so that one comparison checks their kinds, texts and
  // order. Other kinds of events would not show up in the list.
  std::vector<std::string> seen;
  for (const auto& e : result.events) {
    if (const auto* s = std::get_if<cadrel::sdk::Stage>(&e)) seen.push_back("stage " + s->stage);
    if (const auto* t = std::get_if<cadrel::sdk::TextDelta>(&e)) seen.push_back("text " + t->text);
    if (const auto* t = std::get_if<cadrel::sdk::ThinkingDelta>(&e))
      seen.push_back("thinking " + t->thinking);
  }
  // The first delta stands before "stage streaming" because the bridge sends that stage after the
  // deltas of the chunk that first brought content. The tool calls add no entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"stage waiting_model", "thinking Think.",
                                            "stage streaming", "text Hel", "text lo"}));
  // Looks at the request as the server received it, so the adapter's own encoding is covered as
  // well; 100 is the max_tokens set in call().
  const auto body = tarsk::base::json::parse(service.server().requests().at(0).body).value();
  EXPECT_EQ(body.at("max_tokens"), 100);
  EXPECT_EQ(body.at("stream"), true);
}

TEST(BridgeStream, FinishReasons) {
  // Each row streams the text "partial" first, so the finish reason is judged with content already
  // seen. "length" appears twice: with a tool call it is an error, without one it is an answer
  // that was cut short. stop_reason is compared only for rows without an error.
  static const struct {
    const char* name;
    const char* finish;
    bool with_tool;
    std::optional<ApiError> error;
    const char* stop_reason;
  } cases[] = {
      {"filtered", "content_filter", false,
       ApiError::stream_interrupted("Provider filtered the response"), ""},
      {"cut tool call", "length", true,
       ApiError::stream_interrupted("Output limit reached before tool calls completed"), ""},
      {"cut text", "length", false, std::nullopt, "max_tokens"},
      {"stop", "stop", false, std::nullopt, "end_turn"},
  };
  for (const auto& c : cases) {
    LoopbackService service([&c](FakeConnection& conn) {
      sse_head(conn);
      conn.write_chunk(frame(R"({"choices":[{"delta":{"content":"partial"}}]})"));
      // The arguments stop after the opening brace, as they would in a call cut off by the output
      // limit.
      if (c.with_tool) {
        conn.write_chunk(frame(
            R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"f","arguments":"{"}}]}}]})"));
      }
      // fmt::format turns doubled braces into single ones, so only the {} inside the quotes takes
      // the finish reason.
      conn.write_chunk(
          frame(fmt::format(R"({{"choices":[{{"delta":{{}},"finish_reason":"{}"}}]}})", c.finish)));
      conn.write_chunk(frame("[DONE]"));
      conn.end_chunks();
    });
    cadrel::testing::LogLines logs;
    const Call result = call(*service.client());
    if (c.error) {
      EXPECT_EQ(result.result, cadrel::ApiResult(std::unexpected(*c.error))) << c.name;
      // Rows with an error end here; the content and the warnings are checked only for answers.
      continue;
    }
    ASSERT_TRUE(result.result) << c.name << ": " << result.result.error().display();
    EXPECT_EQ(result.result->stop_reason, c.stop_reason) << c.name;
    EXPECT_EQ(result.result->content,
              std::vector<cadrel::ContentBlock>{cadrel::TextBlock{"partial"}});
    const bool warned = !logs.warnings().empty();
    // The warning must come exactly when a cut answer is returned; the "stop" row checks that a
    // normal end stays quiet.
    EXPECT_EQ(warned, std::string_view(c.stop_reason) == "max_tokens") << c.name;
    if (warned) {
      EXPECT_EQ(logs.warnings()[0],
                "tarsk_agent::bridge: [agent] Provider stopped at the "
                "output-token limit; the reply may be incomplete");
    }
  }
}

TEST(BridgeStream, HttpFailuresMapForTheRetry) {
  // 404 and 503 share the kind Http, yet only 503 may be retried, so the status and is_retryable()
  // are checked besides the kind.
  static const struct {
    int status;
    ApiError::Kind kind;
  } cases[] = {{401, ApiError::Kind::Authentication},
               {403, ApiError::Kind::Authentication},
               {429, ApiError::Kind::RateLimit},
               {404, ApiError::Kind::Http},
               {503, ApiError::Kind::Http}};
  for (const auto& c : cases) {
    // The failure is the whole response and no stream begins, so content_seen is still false and
    // the status decides the kind.
    LoopbackService service(
        [&c](FakeConnection& conn) { conn.respond(c.status, R"({"error":"no"})"); });
    const Call result = call(*service.client());
    ASSERT_FALSE(result.result) << c.status;
    EXPECT_EQ(result.result.error().kind(), c.kind)
        << c.status << " " << result.result.error().display();
    if (c.kind == ApiError::Kind::Http) {
      EXPECT_EQ(result.result.error().status(), c.status);
    }
    // What the service said stays in the text, a 429's included.
    EXPECT_NE(result.result.error().display().find(R"({"error":"no"})"), std::string::npos)
        << c.status << " " << result.result.error().display();
    EXPECT_EQ(cadrel::is_retryable(result.result.error()), c.status == 429 || c.status == 503)
        << c.status;
  }
}

TEST(BridgeStream, TimeOutsByPhaseAndBrokenStreams) {
  // Only usage in the first chunk: still the first-packet phase.
  LoopbackService silent([](FakeConnection& c) {
    sse_head(c);
    c.write_chunk(frame(
        R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})"));
    // Keeps the connection open without writing, so the client meets silence and not the end of
    // the stream.
    c.wait_for_disconnect();
  });
  auto client = silent.client();
  // The idle limit is far shorter than the first-packet limit: if the usage chunk counted as
  // content, the call would end as "idle" after about 100 ms. The 1200 ms are reported as 1
  // because whole seconds are rounded down.
  client->set_timeouts(std::chrono::milliseconds(1200), std::chrono::milliseconds(100));
  Call result = call(*client);
  EXPECT_EQ(result.result,
            cadrel::ApiResult(std::unexpected(ApiError::stream_timeout(1, "first_packet"))));

  LoopbackService stalls([](FakeConnection& c) {
    sse_head(c);
    c.write_chunk(frame(R"({"choices":[{"delta":{"content":"a"}}]})"));
    c.wait_for_disconnect();
  });
  client = stalls.client();
  // Zero switches the first-packet limit off, so the time-out expected below can only be the idle
  // one, one second after "a".
  client->set_timeouts_secs(0, 1);
  result = call(*client);
  EXPECT_EQ(result.result, cadrel::ApiResult(std::unexpected(ApiError::stream_timeout(1, "idle"))));

  // A service that ends the body without the end marker.
  LoopbackService unfinished([](FakeConnection& c) {
    sse_head(c);
    c.write_chunk(frame(R"({"choices":[{"delta":{"content":"a"}}]})"));
    // The chunked body is closed properly, so HTTP itself reports no failure; only the "[DONE]"
    // event is missing, and that alone must make the call fail although text has arrived.
    c.end_chunks();
  });
  result = call(*unfinished.client());
  EXPECT_EQ(result.result, cadrel::ApiResult(std::unexpected(ApiError::stream_interrupted(
                               "Stream ended without a protocol terminal event"))));

  LoopbackService cut([](FakeConnection& c) {
    sse_head(c);
    c.write_chunk(frame(R"({"choices":[{"delta":{"content":"a"}}]})"));
    // The connection is reset instead of ended, so the error comes from the transport. Its wording
    // is not fixed here, and only the kind is compared.
    c.reset();
  });
  result = call(*cut.client());
  ASSERT_FALSE(result.result);
  EXPECT_EQ(result.result.error().kind(), ApiError::Kind::StreamInterrupted)
      << result.result.error().display();
}

TEST(BridgeStream, AStopAbandonsTheCall) {
  cadrel::testing::LogLines quiet;
  LoopbackService stalls([](FakeConnection& c) {
    sse_head(c);
    c.wait_for_disconnect();
  });
  std::stop_source stop;
  // The stop comes from a second thread because call() blocks this one, and the delay gives the
  // call time to get under way. The thread is declared after the stop source and so is joined
  // before the source is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // The client keeps its default limits, so without the stop the silent stream would hold the test
  // for the full 180 s of the first-packet time-out.
  const Call result = call(*stalls.client(), stop.get_token());
  EXPECT_FALSE(result.result);
  // The transfer was dropped: the service saw the client go.
  EXPECT_EQ(stalls.server().connection_count(), 1u);
}

}  // namespace
}  // namespace tarsk::agent
