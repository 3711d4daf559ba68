/*
 * Exercises the chat-completions code from its pure functions outward: exact request bodies from
 * `chat_request_body`, answers from `read_chat_stream`, then whole calls against an HTTP server on
 * the loopback address, and last the client that `create_api_client` picks. Requests start from
 * `request_of`, so the bodies compared as strings share one model and token limit. Server handlers
 * choose their answer from the request itself, by its key or its target, which lets one server
 * play several services in a test. Bodies are compared as exact text, so a mere change of key
 * order in the JSON fails them too.
 */
#include "cadrel-kit/api/openai.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "cadrel-kit/api/create_client.hpp"
#include "tests/support/fake_http_server.hpp"

namespace cadrel {
namespace {

namespace json = tarsk::base::json;
using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;

// A null `system` or `tools` leaves that field at its default, and the expected bodies then hold
// neither a system message nor a `tools` key. Thinking is set on every request built here, so each
// exact body comparison also shows that it stays out.
ModelRequest request_of(const std::vector<ApiMessage>& messages,
                        const std::vector<SystemBlock>* system = nullptr,
                        const std::vector<ToolDefinition>* tools = nullptr) {
  ModelRequest request;
  request.model = "gpt-x";
  request.max_tokens = 100;
  request.messages = messages;
  if (system) request.system = *system;
  if (tools) request.tools = *tools;
  request.thinking = ThinkingConfig{"enabled", 10};  // never sent
  return request;
}

TEST(ChatRequest, ConvertsTheConversation) {
  // The third message mixes text with tool results: its text "dropped" must vanish, and its two
  // results must become two separate messages. The last two messages have no content at all, to
  // pin down how each role is written when empty.
  const std::vector<ApiMessage> messages = {
      ApiMessage{.content = {TextBlock{"look "}, ImageBlock{{"base64", "image/png", "AA"}},
                             TextBlock{"here"}},
                 .role = ApiRole::User},
      ApiMessage{.content = {ThinkingBlock{"hm", "s"}, TextBlock{"a"}, TextBlock{"b"},
                             ToolUseBlock{"c1", "Read", json::parse(R"({"p":"x","n":1})").value()}},
                 .role = ApiRole::Assistant},
      ApiMessage{.content = {TextBlock{"dropped"},
                             ToolResultBlock{"c1",
                                             {ToolResultText{"l1"},
                                              ToolResultImage{{"base64", "image/png", "AA"}},
                                              ToolResultText{"l2"}},
                                             true},
                             ToolResultBlock{"c2", {}, false}},
                 .role = ApiRole::User},
      ApiMessage{.content = {}, .role = ApiRole::Assistant},
      ApiMessage{.content = {}, .role = ApiRole::User},
  };
  const std::vector<SystemBlock> system = {SystemBlock{.text = "A", .cache_control = {}},
                                           SystemBlock{.text = "B", .cache_control = {}}};
  const std::vector<ToolDefinition> tools = {
      ToolDefinition{"Read", "reads", json::parse(R"({"type":"object"})").value()}};
  // The arguments keep "p" before "n", as parsed, so the JSON value must preserve insertion order.
  // The image between "l1" and "l2" leaves no extra newline, and the true or false in each tool
  // result leaves no trace. An empty assistant turn loses its `content` key, while an empty user
  // turn keeps it as an empty string.
  EXPECT_EQ(chat_request_body(request_of(messages, &system, &tools)),
            R"({"model":"gpt-x","max_tokens":100,"messages":[)"
            R"({"role":"system","content":"A\n\nB"},)"
            R"({"role":"user","content":"look here"},)"
            R"({"role":"assistant","content":"ab","tool_calls":[{"id":"c1","type":"function",)"
            R"("function":{"name":"Read","arguments":"{\"p\":\"x\",\"n\":1}"}}]},)"
            R"({"role":"tool","content":"l1\nl2","tool_call_id":"c1"},)"
            R"({"role":"tool","content":"","tool_call_id":"c2"},)"
            R"({"role":"assistant"},{"role":"user","content":""}],)"
            R"("tools":[{"type":"function","function":{"name":"Read","description":"reads",)"
            R"("parameters":{"type":"object"}}}],"stream":true})");

  // Whether a system message is sent depends on the joined text, not on the number of blocks: two
  // empty blocks join to "\n\n" and are sent, one empty block joins to nothing and the message is
  // left out.
  const std::vector<SystemBlock> empties = {SystemBlock{}, SystemBlock{}};
  const std::vector<SystemBlock> one_empty = {SystemBlock{}};
  EXPECT_EQ(
      chat_request_body(request_of({}, &empties)),
      R"({"model":"gpt-x","max_tokens":100,"messages":[{"role":"system","content":"\n\n"}],"stream":true})");
  EXPECT_EQ(chat_request_body(request_of({}, &one_empty)),
            R"({"model":"gpt-x","max_tokens":100,"messages":[],"stream":true})");
}

TEST(ChatStream, TextThenToolCallsByIndexWithUsageAndReason) {
  // Index 1 arrives before index 0, and its arguments come in two pieces, `{"a":` and `1}`, that
  // are valid JSON only once joined. Index 0 never gets an id, and its arguments are broken on
  // purpose. The line without a `data:` prefix and the one that is not JSON must be skipped
  // without ending the read; the text after `[DONE]` must not be read.
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hi \"}}]}\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"call_b\",\"function\":{"
      "\"name\":\"Write\"}}]}}]}\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"content\":\"there\",\"tool_calls\":[{\"index\":1,\"function\":{"
      "\"arguments\":\"{\\\"a\\\":\"}}]}}]}\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"arguments\":\"1}\"}},"
      "{\"index\":0,\"function\":{\"name\":\"Read\",\"arguments\":\"{bad\"}}]}}]}\n"
      "ignored line\ndata: not json\n"
      "data: "
      "{\"choices\":[{\"finish_reason\":\"tool_calls\",\"delta\":{}}],\"usage\":{\"prompt_tokens\":"
      "12,\"completion_tokens\":3}}\n"
      "data: [DONE]\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n";
  const ModelResponse response = read_chat_stream(body);
  // Stops the test here on a wrong size, since the lines below index into the content. The three
  // blocks are one text and two tool calls.
  ASSERT_EQ(response.content.size(), 3u);
  // "Hi " and "there" become one block although a tool-call chunk came between them.
  EXPECT_EQ(response.content[0], ContentBlock(TextBlock{"Hi there"}));
  const auto& first = std::get<ToolUseBlock>(response.content[1]);
  EXPECT_EQ(first.name, "Read");
  // `{bad` cannot be parsed, so the call is kept with an empty object as input rather than failing
  // the answer.
  EXPECT_EQ(*first.input, Json::object());
  // "call_" takes 5 characters and a UUID in text form 36, so the id is 41 long.
  ASSERT_EQ(first.id.size(), 5u + 36u) << first.id;
  EXPECT_TRUE(first.id.starts_with("call_"));
  // The version digit of a UUID stands at offset 14 of its text: 8 hex digits, a dash, 4 hex
  // digits and a dash come before it.
  EXPECT_EQ(first.id[5 + 14], '4') << first.id;  // version 4
  EXPECT_EQ(response.content[2],
            ContentBlock(ToolUseBlock{"call_b", "Write", json::parse(R"({"a":1})").value()}));
  EXPECT_EQ(response.stop_reason, "tool_use");
  EXPECT_EQ(response.usage, (Usage{12, 3, 0, 0}));

  // "tool_calls" is missing from this table because the stream above already covers it;
  // "content_filter" stands for the reasons passed through unchanged.
  static const struct {
    const char* reason;
    const char* translated;
  } reasons[] = {{"stop", "end_turn"},
                 {"length", "max_tokens"},
                 {"content_filter", "content_filter"},
                 {"", ""}};
  for (const auto& r : reasons) EXPECT_EQ(translate_finish_reason(r.reason), r.translated);

  // A plain JSON answer has no `data:` line, so nothing in it is read: the result is an empty
  // response with no stop reason and zero usage, not an error.
  const ModelResponse plain = read_chat_stream(R"({"choices":[{"message":{"content":"x"}}]})");
  EXPECT_TRUE(plain.content.empty());
  EXPECT_EQ(plain.stop_reason, std::nullopt);
  EXPECT_EQ(plain.usage, Usage{});
}

TEST(ChatClient, SendsItsHeadersAndReadsTheWholeBody) {
  // Every request a connection brings is answered, as a keep-alive service
  // answers them: each call may go out on the connection the last one kept.
  FakeHttpServer server([](FakeConnection& c) {
    while (auto request = c.read_request()) {
      // The key selects the outcome, so the three calls below can share one server and differ in
      // their config alone.
      if (request->header("authorization") == "Bearer bad") {
        c.respond(401, "no");
      } else if (request->header("authorization") == "Bearer busy") {
        c.respond(503, "try later");
      } else {
        c.write_chunked_head(200, {{"content-type", "text/event-stream"}});
        // The two bytes of "é" (C3 A9) are split across two chunks. A reader that decoded each
        // chunk by itself would spoil the character; joining the bytes first keeps it whole.
        c.write_chunk("data: {\"choices\":[{\"delta\":{\"content\":\"o\xC3");
        c.write_chunk("\xA9k\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
        c.end_chunks();
      }
    }
  });
  // The base URL carries no path: the client adds `/v1/chat/completions` itself, as the check of
  // the target shows. The port is known only once the server runs, hence the lambda.
  auto config = [&](std::string key) {
    return ApiClientConfig{.api_key = std::move(key),
                           .base_url = "http://127.0.0.1:" + std::to_string(server.port()),
                           .timeout = std::chrono::seconds(30),
                           .custom_headers = {{"X-Org", "o"}}};
  };
  const std::vector<ApiMessage> hello = {text_message(ApiRole::User, "hi")};
  // The empty sender will do because this client sends nothing on the channel, and a default stop
  // token can never ask for a stop.
  auto result = ChatCompletionsClient(config("good")).create_message(request_of(hello), {}, {});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->content, (std::vector<ContentBlock>{TextBlock{"o\xC3\xA9k"}}));
  EXPECT_EQ(result->stop_reason, "end_turn");

  const auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/v1/chat/completions");
  std::vector<std::string> names;
  // These three headers are left out of the comparison. The others must match in spelling and
  // order, with the custom header after the client's own.
  for (const auto& [name, value] : request.headers)
    if (name != "Host" && name != "Accept" && name != "Content-Length") names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"authorization", "content-type", "X-Org"}));
  EXPECT_EQ(
      request.body,
      R"({"model":"gpt-x","max_tokens":100,"messages":[{"role":"user","content":"hi"}],"stream":true})");

  // A 401 becomes a fixed text and the server's "no" is lost, whereas a 503 keeps both its status
  // and its body.
  EXPECT_EQ(ChatCompletionsClient(config("bad")).create_message(request_of(hello), {}, {}).error(),
            ApiError::authentication("Invalid API key"));
  EXPECT_EQ(ChatCompletionsClient(config("busy")).create_message(request_of(hello), {}, {}).error(),
            ApiError::http(503, "try later"));
}

TEST(ChatClient, ABodyPastTheCapFailsTheCall) {
  // The answer never ends: a comment line of 1 MiB after another.
  FakeHttpServer server([](FakeConnection& c) {
    if (!c.read_request()) return;
    c.write_chunked_head(200, {{"content-type", "text/event-stream"}});
    // A colon, 1048574 letters and a newline make exactly 1048576 bytes. Event streams treat such
    // a line as a comment, so only its size counts.
    const std::string comment = ":" + std::string((1 << 20) - 2, 'x') + "\n";
    // At most 100 MiB are offered, well past the 64 MiB cap, and the loop ends early once a write
    // reports failure. The closing chunk is never sent, so the client cannot take the body for
    // complete.
    for (int i = 0; i < 100 && c.write_chunk(comment); ++i) {
    }
  });
  const ApiClientConfig config{.api_key = "k",
                               .base_url = "http://127.0.0.1:" + std::to_string(server.port()),
                               .timeout = std::chrono::seconds(60),
                               .custom_headers = {}};
  auto result = ChatCompletionsClient(config).create_message(
      request_of({text_message(ApiRole::User, "hi")}), {}, {});
  ASSERT_FALSE(result.has_value());
  // 64 << 20 is 67108864. The failure is a parse error although the status was 200.
  EXPECT_EQ(result.error(), ApiError::parse("response body exceeds 67108864 bytes"));
}

}  // namespace
}  // namespace cadrel

namespace cadrel {
namespace {

TEST(CreateApiClient, TheChosenClientTalksToTheResolvedServiceWithTheResolvedKey) {
  // Every request a connection brings is answered: the client keeps its
  // connection for the next case, as it would with any HTTP/1.1 service.
  FakeHttpServer server([](FakeConnection& c) {
    // The two targets answer in different stream formats and with different words, so the text
    // read back proves which service was called and that the matching parser read it.
    while (auto request = c.read_request())
      c.respond(200, request->target == "/v1/chat/completions"
                         ? "data: {\"choices\":[{\"delta\":{\"content\":\"chat\"}}]}\n"
                         : "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
                           "{\"type\":\"text_delta\",\"text\":\"messages\"}}\n");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::vector<ApiMessage> hello = {text_message(ApiRole::User, "hi")};
  // The last two cases share a model and differ in the type alone, which shows that a type of
  // "openai-completions" outweighs what the model name would choose.
  static const struct {
    const char* model;
    const char* type;
    bool openai;
    const char* answer;
  } cases[] = {
      {"qwen2.5", "", true, "chat"},
      {"claude-x", "", false, "messages"},
      {"claude-x", "openai-completions", true, "chat"},
  };
  for (const auto& c : cases) {
    // Key and model are not given directly, so both must come through the lookup; only the base
    // URL is passed in.
    auto resolved =
        create_api_client({.api_key = std::nullopt, .base_url = base, .model = std::nullopt},
                          [&](std::string_view name) -> std::optional<std::string> {
                            if (name == "ANTHROPIC_MODEL") return c.model;
                            if (name == "VORLANE_API_TYPE") return c.type;
                            if (name == "ANTHROPIC_API_KEY") return "k1";
                            return std::nullopt;
                          });
    EXPECT_EQ(resolved.model, c.model);
    EXPECT_EQ(resolved.is_openai_format, c.openai);
    // The flag beside the client and the client's own answer must agree.
    EXPECT_EQ(resolved.client->is_openai_format(), c.openai);
    auto request = request_of(hello);
    // Replaces the fixed model of `request_of` with the resolved one, as the client sends what the
    // request names.
    request.model = resolved.model;
    auto answer = resolved.client->create_message(request, {}, {});
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(answer->content, (std::vector<ContentBlock>{TextBlock{c.answer}})) << c.model;
  }
  const auto requests = server.requests();
  // Each case sends one request, so positions here follow the case table: 0 is the chat service
  // with a bearer token, 1 the Messages service with its own key header.
  EXPECT_EQ(requests.at(0).header("authorization"), "Bearer k1");
  EXPECT_EQ(requests.at(1).header("x-api-key"), "k1");
}

}  // namespace
}  // namespace cadrel
