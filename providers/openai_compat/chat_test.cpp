/*
 * Checks how the blocking chat call of the OpenAI-style vendors turns a reply into a ChatResponse,
 * and the exact request and error texts it produces. One table feeds bodies straight to the parser
 * and the conversion, with no network. The other two tests run the whole call against a local fake
 * server and then look at the requests it recorded or at the displayed error. They share one
 * context and one request, so an expected text can be traced back to those two helpers.
 */
#include "providers/openai_compat/chat.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "tests/support/fake_http_server.hpp"

namespace tarsk::providers {
namespace {

using testing::FakeConnection;
using testing::FakeHttpServer;

// Takes the two steps of the real call: parse, then convert. A body the parser refuses marks the
// test as failed but still returns an error, so the loop goes on to the later rows. The errors
// expected in the table therefore have to come from the conversion, not from the parse.
core::Result<ChatResponse> response_of(std::string_view body) {
  auto reply = parse_openai_response(body);
  EXPECT_TRUE(reply.has_value()) << body;
  if (!reply) return std::unexpected(core::CoreError::provider("unreadable"));
  return chat_response_from_reply(*reply, "requested-model");
}

// Expected values stand in the order id, model, content, reasoning, tool calls, usage. The model
// falls back to the requested one when the body names none.
TEST(OpenAiCompatChatReply, BuildsResponseFromFirstChoice) {
  struct Case {
    std::string body;
    core::Result<ChatResponse> expected;
  };
  // Both helpers return the same Result type, so a row can hold a success or a failure.
  auto fail = [](const char* text) -> core::Result<ChatResponse> {
    return std::unexpected(core::CoreError::provider(text));
  };
  auto ok = [](ChatResponse response) -> core::Result<ChatResponse> { return response; };
  // Used twice in the images row, whose expected content shows it once: equal images are merged.
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  // The rows fix the less obvious choices. A total of 100 is kept although 3 + 4 is 7;
  // "reasoning_content" wins over "reasoning"; only the first of the reasoning details counts; an
  // empty tool call list stays distinct from an absent one. A tool call without an id gets one
  // built from the reply's id and its index, "call_tarsk_abc123_0", or from the index alone,
  // "call_tarsk_4", when the reply has no id.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"Hi"}}]})",
       ok({"", "requested-model", "Hi", {}, {}, {0, 0, 0}})},
      {R"({"id":"r1","model":"gpt-4o-2024","choices":[{"message":{"content":"Hi"},"finish_reason":"length"}],)"
       R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":100}})",
       ok({"r1", "gpt-4o-2024", "Hi", {}, {}, {3, 4, 100}})},
      {R"({"choices":[{"message":{"content":null,"reasoning_content":"why","reasoning":"other"}}]})",
       ok({"", "requested-model", "", "why", {}, {0, 0, 0}})},
      {R"({"choices":[{"message":{"reasoning_details":[{"text":"d1"},{"text":"d2"}]}}]})",
       ok({"", "requested-model", "", "d1", {}, {0, 0, 0}})},
      {R"({"choices":[{"message":{}}]})", ok({"", "requested-model", "", {}, {}, {0, 0, 0}})},
      {R"({"choices":[{"message":{"tool_calls":[]}}]})",
       ok({"", "requested-model", "", {}, std::vector<core::ToolCall>{}, {0, 0, 0}})},
      {R"({"id":"abc123","choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"{}"}},)"
       R"({"id":"c9","type":"custom","index":0,"function":{"name":" g "}}]}}]})",
       ok({"abc123",
           "requested-model",
           "",
           {},
           std::vector<core::ToolCall>{{"call_tarsk_abc123_0", "function", {"f", "{}"}},
                                       {"c9", "custom", {"g", ""}}},
           {0, 0, 0}})},
      {R"({"choices":[{"message":{"tool_calls":[{"index":4,"function":{"name":"f"}}]}}]})",
       ok({"",
           "requested-model",
           "",
           {},
           std::vector<core::ToolCall>{{"call_tarsk_4", "function", {"f", ""}}},
           {0, 0, 0}})},
      {R"({"choices":[{"message":{"output_text":"alt","images":[{"image_url":")" + png +
           R"("},{"image_url":")" + png + R"("}]}}]})",
       ok({"", "requested-model", "alt\n\n![image](" + png + ")", {}, {}, {0, 0, 0}})},
      {R"({"choices":[]})", fail("No choices in response")},
      {R"({"choices":[{"finish_reason":"stop"},{"message":{"content":"x"}}]})",
       fail("No message in choice")},
      {R"({"choices":[{"delta":{"content":"x"}}]})", fail("No message in choice")},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"ok"}},{"id":"b"}]}}]})",
       fail("Tool call response missing function payload")},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"ok"}},{"function":{}}]}}]})",
       fail("Tool call response missing function.name")},
  };
  // The comparison covers value and error alike; the body is printed to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(response_of(c.body), c.expected) << c.body;
}

// The base URL ends in a slash, so the calls also exercise joining such a base with a path. The
// key and the custom header reappear in the header check.
ProviderRequestContext chat_context_for(const FakeHttpServer& server) {
  ProviderRequestContext ctx;
  ctx.api_key = "sk-test";
  ctx.provider_id = "p1";
  ctx.base_url = server.url("/v1/");
  ctx.custom_headers = CustomHeaders{{"X-Team", "blue"}};
  return ctx;
}

// For this model and the OpenAi vendor the limit of 512 is expected on the wire as
// "max_completion_tokens".
core::ChatRequest chat_hello_request() {
  core::ChatRequest request;
  request.model = "o3-mini";
  core::ChatMessage message;
  message.role = "user";
  message.content = std::string("hello");
  request.messages = {message};
  request.max_tokens = 512;
  request.stream = true;  // not consulted
  return request;
}

// The request asks for streaming, yet the expected body says "stream":false, because this call
// reads one whole reply.
TEST(OpenAiCompatChat, SendsOneNonStreamingRequest) {
  FakeHttpServer server([](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      connection.respond(200, R"({"id":"r1","choices":[{"message":{"content":"Hello!"}}]})",
                         {{"Content-Type", "application/json"}});
    }
  });
  HttpClient client;
  auto response = openai_compat_chat(client, chat_context_for(server), chat_hello_request(),
                                     OpenAiVendor::OpenAi);
  ASSERT_TRUE(response.has_value()) << response.error().display();
  // The reply names no model, so "o3-mini" comes from the request.
  EXPECT_EQ(*response, (ChatResponse{"r1", "o3-mini", "Hello!", {}, {}, {0, 0, 0}}));

  const auto recorded = server.requests().at(0);
  // Where the transport puts Content-Length is its own business; ours are
  // Authorization, Content-Type, the custom headers and User-Agent, in order.
  testing::Headers ours;
  // The remaining headers keep their order, so the comparison below catches a missing, an extra
  // and a moved header.
  for (const auto& header : recorded.headers) {
    if (header.first != "Host" && header.first != "Accept" && header.first != "Content-Length") {
      ours.push_back(header);
    }
  }
  EXPECT_EQ(ours, (testing::Headers{{"Authorization", "Bearer sk-test"},
                                    {"Content-Type", "application/json"},
                                    {"X-Team", "blue"},
                                    {"User-Agent", "Tarsk-linux_x86_64/0.0.1"}}));
  EXPECT_EQ(recorded.header("Content-Length"), std::to_string(recorded.body.size()));
  // Compared as text, so the order of the JSON members matters too.
  EXPECT_EQ(recorded.body, R"({"model":"o3-mini","messages":[{"role":"user","content":"hello"}],)"
                           R"("max_completion_tokens":512,"stream":false})");
}

// The API path chooses which canned answer the server gives, and the vendor chooses the label in
// the error text.
TEST(OpenAiCompatChat, FailureTexts) {
  FakeHttpServer server([](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      if (request->target == "/v1/unauthorized") {
        connection.respond(401, "Invalid API key\n", {{"Content-Type", "text/plain"}});
      } else if (request->target == "/v1/html") {
        // A success status gets past the status check, so the failure has to come from the JSON
        // parse.
        connection.respond(200, "<html>hello</html>", {{"Content-Type", "text/html"}});
      } else if (request->target == "/v1/cut") {
        // Announces 100 bytes, sends 7 and closes, so reading the error body fails. The status is
        // still reported, with an empty body in place of "partial".
        connection.write_head(502, {{"Content-Length", "100"}});
        connection.write("partial");
        connection.close();
        return;
      } else {
        connection.respond(200, R"({"choices":[]})");
      }
    }
  });
  HttpClient client;
  // Success becomes "ok", so a call that unexpectedly succeeds shows up as a plain text mismatch.
  auto call = [&](std::optional<std::string> path, OpenAiVendor vendor = OpenAiVendor::Custom) {
    ProviderRequestContext ctx = chat_context_for(server);
    ctx.api_path = std::move(path);
    auto response = openai_compat_chat(client, ctx, chat_hello_request(), vendor);
    return response ? std::string("ok") : response.error().display();
  };
  EXPECT_EQ(call("/v1/unauthorized"),
            "Provider error: OpenAI API error 401 Unauthorized: Invalid API key\n");
  EXPECT_EQ(call("/v1/cut", OpenAiVendor::Glm), "Provider error: GLM API error 502 Bad Gateway: ");
  // Only the start is compared, since the rest is the JSON parser's own message.
  EXPECT_EQ(call("/v1/html").rfind("Provider error: Parse error: ", 0), 0u);
  EXPECT_EQ(call({}), "Provider error: No choices in response");

  ProviderRequestContext unreachable = chat_context_for(server);
  unreachable.base_url = fmt::format("http://127.0.0.1:{}/v1", testing::unused_port());
  auto failed =
      openai_compat_chat(client, unreachable, chat_hello_request(), OpenAiVendor::DeepSeek);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display().rfind("Provider error: Request failed: ", 0), 0u)
      << failed.error().display();

  ProviderRequestContext no_base = chat_context_for(server);
  no_base.base_url.reset();
  // Counted after the earlier calls; an unchanged count shows that the missing base URL is refused
  // before anything is sent.
  const std::size_t before = server.requests().size();
  auto refused = openai_compat_chat(client, no_base, chat_hello_request(), OpenAiVendor::Custom);
  EXPECT_EQ(refused.error().display(), "Validation error: Base URL is required");
  EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace tarsk::providers
