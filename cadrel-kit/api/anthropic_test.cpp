/*
 * Feeds hand-written event lines to the stream reader, compares request bodies as exact text,
 * checks the lossy UTF-8 decoder and runs the whole client against a fake HTTP server on the local
 * machine. Reader tests mostly build lines with sse, pass them through read_all and compare the
 * blocks as JSON text from blocks_text. Client tests take their settings from config_for and their
 * request from hello, then look at both the result and what the server received.
 */
#include "cadrel-kit/api/anthropic.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "tests/support/fake_http_server.hpp"

#include <thread>

namespace cadrel {
namespace {

namespace json = tarsk::base::json;

// One line end is enough, because the reader works line by line and does not need the blank line
// that separates events.
std::string sse(std::string_view payload) { return "data: " + std::string(payload) + "\n"; }

// The default sender is a temporary that lives until the calling expression ends, so it outlasts
// the reader that refers to it.
ModelResponse read_all(const std::vector<std::string>& chunks, const SdkSender& events = {}) {
  AnthropicStreamReader reader(events);
  for (const auto& chunk : chunks) {
    auto fed = reader.feed(chunk);
    EXPECT_TRUE(fed.has_value()) << fed.error().display();
  }
  return reader.finish();
}

// Comparing the blocks as one string checks their order, their members and the order of the keys
// at once.
std::string blocks_text(const ModelResponse& response) {
  return messages_to_api_json(response.content).value();
}

TEST(AnthropicStream, ToolInputFromPiecesWithOrWithoutItsStopEvent) {
  const std::vector<std::string> events = {
      sse(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu1","name":"Read","input":{}}})"),
      sse(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})"),
      sse(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"a.txt\"}"}})"),
  };
  const std::string expected =
      R"([{"type":"tool_use","id":"tu1","name":"Read","input":{"path":"a.txt"}}])";
  // The same events run with and without the stop event: in the first case handle_event closes the
  // block, in the second finish does, and both must give the same input.
  auto stopped = events;
  stopped.push_back(sse(R"({"type":"content_block_stop","index":1})"));
  EXPECT_EQ(blocks_text(read_all(stopped)), expected);
  EXPECT_EQ(blocks_text(read_all(events)), expected);

  // No start event here, so the delta itself opens a tool block with an empty id and name. The
  // text {broken does not parse, which leaves the input as {}.
  EXPECT_EQ(
      blocks_text(read_all({sse(
          R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{broken"}})")})),
      R"([{"type":"tool_use","id":"","name":"","input":{}}])");
}

// Blocks open in the order 3, 0, 2, 1 and stop in the order 2, 0; the stop for 9 matches nothing.
// That leaves 1 and 3 for finish, so the answer reads two, zero, hm, three.
TEST(AnthropicStream, BlocksInStopOrderThenOpenOnesByIndex) {
  auto text_at = [](int index, const char* text) {
    return sse(std::string(R"({"type":"content_block_delta","index":)") + std::to_string(index) +
               R"(,"delta":{"type":"text_delta","text":")" + text + R"("}})");
  };
  const std::vector<std::string> chunks = {
      text_at(3, "three"),
      text_at(0, "zero"),
      text_at(2, "two"),
      sse(R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":""}})"),
      sse(R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"hm"}})"),
      sse(R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"s1"}})"),
      sse(R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"s2"}})"),
      sse(R"({"type":"content_block_stop","index":2})"),
      sse(R"({"type":"content_block_stop","index":0})"),
      sse(R"({"type":"content_block_stop","index":9})"),
  };
  // The signature is "s2" because the second signature delta replaces the first instead of being
  // appended to it.
  EXPECT_EQ(
      blocks_text(read_all(chunks)),
      R"([{"type":"text","text":"two"},{"type":"text","text":"zero"},)"
      R"({"type":"thinking","thinking":"hm","signature":"s2"},{"type":"text","text":"three"}])");
}

TEST(AnthropicStream, LinesUsageStopReasonAndDone) {
  // Mixes lines that must be skipped with ones that count: event names, a comment, "data:" without
  // its space, text that is not JSON, an array and an object without a type. One good line has
  // leading blanks and is cut after 40 characters, so it is complete only with the next chunk. The
  // last line is cut at 70 and never gets its line end.
  auto response = read_all({
      "event: message_start\n",
      sse(R"({"type":"message_start","message":{"usage":{"input_tokens":25,"output_tokens":3,"cache_read_input_tokens":4}}})"),
      ": comment\n\n",
      "data:"
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"no space"}})"
      "\n",
      "not json\ndata: [1,2]\ndata: {\"no\":\"type\"}\n",
      "  " +
          sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})")
              .substr(0, 40),
      sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})")
              .substr(40) +
          "\r\n",
      sse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})"),
      sse(R"({"type":"ping"})"),
      sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lost"}})")
          .substr(0, 70),
  });
  // Only "a" remains: "no space" lacks the blank after the colon, and "lost" sits in the
  // unterminated last line.
  EXPECT_EQ(blocks_text(response), R"([{"type":"text","text":"a"}])");
  // The output count is 7 from message_delta, not the 3 that message_start carried; 25 and 4 are
  // the input and cache-read counts.
  EXPECT_EQ(response.usage, (Usage{25, 7, 0, 4}));
  EXPECT_EQ(response.stop_reason, "end_turn");

  // The reader keeps a reference to the sender, so it has to be a named object; the constructor
  // for temporaries is deleted.
  const SdkSender no_channel;
  AnthropicStreamReader reader(no_channel);
  // Both lines arrive in one chunk, so this checks that the loop inside feed stops at "[DONE]",
  // not merely that later calls are ignored.
  ASSERT_TRUE(reader.feed(
      "data: [DONE]\n" +
      sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"late"}})")));
  EXPECT_TRUE(reader.done());
  EXPECT_TRUE(reader.finish().content.empty());
}

TEST(AnthropicStream, SplitUtf8ArrivesWholeInTheDeltaSent) {
  auto [sender, receiver] = sdk_channel(8);
  const std::string line = sse(
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"h€llo"}})");
  // find gives the position of E2, so the first chunk ends with that byte and the second begins
  // with 82 AC.
  const auto cut = line.find("\xE2\x82\xAC") + 1;  // inside the euro sign
  auto response = read_all({line.substr(0, cut), line.substr(cut)}, sender);
  EXPECT_EQ(blocks_text(response), R"([{"type":"text","text":"h€llo"}])");
  // The first chunk holds no complete line and sends nothing; the first delta received must
  // therefore already contain the whole character.
  auto delta = receiver.recv();
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(std::get<sdk::TextDelta>(*delta).text, "h€llo");
}

TEST(AnthropicStream, AnErrorEventFailsTheCall) {
  const SdkSender no_channel;
  AnthropicStreamReader reader(no_channel);
  // The text delta before the error is read without trouble, yet the call to feed as a whole must
  // fail.
  auto fed = reader.feed(
      sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"half"}})") +
      "event: error\n" +
      sse(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error(), ApiError::network("stream error overloaded_error: Overloaded"));
}

// The cap is 16 << 20 = 16777216 bytes, counted without the line end but with the "data: " prefix.
TEST(AnthropicStream, ALineLongerThanTheCapFailsTheCall) {
  const SdkSender no_channel;
  const std::string piece(1 << 20, 'x');
  // Without a line end: refused as soon as the held part passes the cap.
  AnthropicStreamReader endless(no_channel);
  // The ping line is complete and leaves the buffer, so exactly the 6 bytes of "data: " are held
  // when the loop begins.
  ASSERT_TRUE(endless.feed(sse(R"({"type":"ping"})") + "data: ").has_value());
  std::expected<void, ApiError> fed;
  // Counts the accepted pieces; the bound of 40 ends the loop even if the cap were never applied.
  std::size_t chunks = 0;
  while ((fed = endless.feed(piece)) && chunks < 40) ++chunks;
  ASSERT_FALSE(fed.has_value());
  // After 15 pieces of 1048576 bytes the buffer holds 15728640 + 6 bytes, still under the cap. The
  // 16th brings it to 16777222 and is refused, so it is not counted.
  EXPECT_EQ(chunks, 15u);
  EXPECT_EQ(fed.error(), ApiError::parse("Stream line longer than 16777216 bytes"));
  // A whole line past the cap in one chunk too; one at the cap is read.
  AnthropicStreamReader whole(no_channel);
  // 6 bytes of prefix plus the cap less 5 make a line one byte too long.
  EXPECT_EQ(whole.feed("data: " + std::string(kMaxStreamLineBytes - 5, 'x') + "\n").error(),
            ApiError::parse("Stream line longer than 16777216 bytes"));
  // Here the prefix and the text add up to exactly the cap. The payload is not JSON, so the line
  // is accepted and then skipped without an error.
  AnthropicStreamReader at_cap(no_channel);
  EXPECT_TRUE(at_cap.feed("data: " + std::string(kMaxStreamLineBytes - 6, 'x') + "\n"));
}

// The returned count is the number of bytes at the end that could still become a character once
// more input arrives; these are not written to the output.
TEST(Utf8Lossy, ReplacesBadBytesAndHoldsBackAnUnfinishedTail) {
  // Some literals are split before "b" because b is a hex digit and would otherwise be taken into
  // the escape. E2 followed by 28 loses only the E2, as 28 is a plain "(". The overlong C0 AF and
  // the surrogate ED A0 80 give one U+FFFD for each byte.
  static const struct {
    std::string_view in;
    std::string_view out;
    std::size_t held;
  } cases[] = {
      {"abc", "abc", 0},
      {"a\xE2\x82", "a", 2},
      {"a\xF0\x9F\x98", "a", 3},
      {"\xFF"
       "b",
       "\xEF\xBF\xBD"
       "b",
       0},
      {"\xE2\x28"
       "b",
       "\xEF\xBF\xBD(b", 0},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", 0},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0},
  };
  for (const auto& c : cases) {
    // Starting from text that is already there shows that the function appends and does not
    // overwrite.
    std::string out = "seed:";
    EXPECT_EQ(append_utf8_lossy(out, c.in), c.held);
    EXPECT_EQ(out, "seed:" + std::string(c.out));
  }
  // With no further input to come, the two held bytes turn into a single U+FFFD.
  EXPECT_EQ(utf8_lossy("ok\xE2\x82"), "ok\xEF\xBF\xBD");
}

TEST(AnthropicRequest, BodyKeysInOrderAndOptionalPartsOnlyWhenGiven) {
  // The thinking block has no signature, which the expected body shows as null.
  const std::vector<ApiMessage> messages = {ApiMessage{
      .content = {TextBlock{"hi"}, ThinkingBlock{"t", std::nullopt}}, .role = ApiRole::User}};
  const std::vector<SystemBlock> system = {
      SystemBlock{.text = "base", .cache_control = CacheControl{"ephemeral"}},
      SystemBlock{.text = "git", .cache_control = std::nullopt}};
  // The schema puts "z" before "a", so the test fails if its keys are sorted on the way to the
  // body.
  const std::vector<ToolDefinition> tools = {
      ToolDefinition{"Read", "reads", json::parse(R"({"type":"object","z":1,"a":2})").value()}};
  ModelRequest request{.model = "claude-x",
                       .max_tokens = 1024,
                       .messages = messages,
                       .system = system,
                       .tools = tools,
                       .thinking = ThinkingConfig{"enabled", std::nullopt}};
  // The system block without cache control has no such key at all, whereas the missing budget
  // appears as null.
  EXPECT_EQ(
      anthropic_request_body(request),
      R"({"model":"claude-x","max_tokens":1024,"messages":[{"role":"user","content":[)"
      R"({"type":"text","text":"hi"},{"type":"thinking","thinking":"t","signature":null}]}],)"
      R"("system":[{"type":"text","text":"base","cache_control":{"type":"ephemeral"}},)"
      R"({"type":"text","text":"git"}],)"
      R"("tools":[{"name":"Read","description":"reads","input_schema":{"type":"object","z":1,"a":2}}],)"
      R"("stream":true,"thinking":{"type":"enabled","budget_tokens":null}})");

  // The tools list is present but empty, and must leave no "tools" key behind, just like the
  // absent system.
  const std::vector<ToolDefinition> none;
  EXPECT_EQ(anthropic_request_body({.model = "m",
                                    .max_tokens = 1,
                                    .messages = {},
                                    .system = std::nullopt,
                                    .tools = none,
                                    .thinking = std::nullopt}),
            R"({"model":"m","max_tokens":1,"messages":[],"stream":true})");
}

}  // namespace
}  // namespace cadrel

namespace cadrel {
namespace {

using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;
using tarsk::testing::Signal;

// The extra header lets a test check that custom headers are sent, and that they follow the
// client's own.
ApiClientConfig config_for(const FakeHttpServer& server) {
  return ApiClientConfig{.api_key = "sk-test",
                         .base_url = "http://127.0.0.1:" + std::to_string(server.port()),
                         .timeout = std::chrono::seconds(30),
                         .custom_headers = {{"X-Extra", "1"}}};
}

const std::vector<ApiMessage> kHello = {text_message(ApiRole::User, "hello")};

// System, tools and thinking stay unset, so the body has just the model, max_tokens, messages and
// stream keys.
ModelRequest hello(std::string_view model, std::uint64_t max_tokens) {
  ModelRequest request;
  request.model = model;
  request.max_tokens = max_tokens;
  request.messages = kHello;
  return request;
}

// The server holds back the rest of the answer until the test has received the first delta. A
// client that passed text on only at the end would leave both sides waiting.
TEST(AnthropicClient, StreamsDeltasAsTheyArriveAndSendsTheExactRequest) {
  Signal delta_seen;
  FakeHttpServer server([&](FakeConnection& c) {
    if (!c.read_request()) return;
    c.write_chunked_head(200, {{"content-type", "text/event-stream"}});
    const std::string first = sse(
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"h€"}})");
    // The cut falls after two of the three bytes of the euro sign, so the first chunk ends with E2
    // 82.
    const auto cut = first.find("\xE2\x82\xAC") + 2;
    c.write_chunk(first.substr(0, cut));
    c.write_chunk(first.substr(cut));
    // Nothing more until the client has passed the first piece on.
    delta_seen.wait();
    c.write_chunk(sse(
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})"));
    c.write_chunk("data: [DONE]\n\n");
    c.end_chunks();
  });
  auto [sender, receiver] = sdk_channel(8);
  AnthropicMessagesClient client(config_for(server));
  // Written by the calling thread and read here only after join, so it needs no lock.
  std::optional<ApiResult> result;
  std::jthread call(
      [&, s = sender] { result = client.create_message(hello("claude-x", 64), s, {}); });
  auto delta = receiver.recv();
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(std::get<sdk::TextDelta>(*delta).text, "h€");
  // Must come before join: the server waits for this signal, and the call cannot end until the
  // server goes on.
  delta_seen.notify();
  call.join();

  ASSERT_TRUE(result->has_value()) << result->error().display();
  EXPECT_EQ((*result)->content, (std::vector<ContentBlock>{TextBlock{"h€"}}));
  EXPECT_EQ((*result)->stop_reason, "end_turn");
  EXPECT_EQ((*result)->usage.output_tokens, 2u);

  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/messages");
  std::vector<std::string> names;
  // Host, Accept and Content-Length are set aside; the remaining names must match in number and
  // order.
  for (const auto& [name, value] : request.headers)
    if (name != "Host" && name != "Accept" && name != "Content-Length") names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"x-api-key", "anthropic-version", "anthropic-beta",
                                             "content-type", "X-Extra"}));
  EXPECT_EQ(request.header("x-api-key"), "sk-test");
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(request.header("anthropic-beta"), "prompt-caching-2024-07-31");
  EXPECT_EQ(request.body,
            R"({"model":"claude-x","max_tokens":64,"messages":[{"role":"user","content":[)"
            R"({"type":"text","text":"hello"}]}],"stream":true})");
}

// The 429 and 401 answers give fixed errors that ignore the body. The 400 becomes its own kind
// because its body says the prompt is too long, and the 500 keeps both status and body.
TEST(AnthropicClient, ErrorStatusesAndRefusedHeaders) {
  static const struct {
    int status;
    const char* body;
    ApiError error;
  } cases[] = {
      {429, "slow down", ApiError::rate_limit()},
      {401, "whatever", ApiError::authentication("Invalid API key")},
      {400, R"({"error":"prompt is too long: 250000 tokens"})",
       ApiError::prompt_too_long(R"({"error":"prompt is too long: 250000 tokens"})")},
      {500, "boom", ApiError::http(500, "boom")},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](FakeConnection& conn) {
      if (conn.read_request()) conn.respond(c.status, c.body);
    });
    AnthropicMessagesClient client(config_for(server));
    auto result = client.create_message(hello("m", 1), {}, {});
    ASSERT_FALSE(result.has_value()) << c.status;
    EXPECT_EQ(result.error(), c.error) << result.error().display();
  }

  // A header value containing a line break would start a new header on the wire. The call must
  // fail as Network and, as the empty request list shows, before a request reaches the server.
  FakeHttpServer untouched([](FakeConnection& conn) { conn.read_request(); });
  ApiClientConfig bad = config_for(untouched);
  bad.custom_headers = {{"X-Bad", "a\r\nInjected: 1"}};
  auto refused = AnthropicMessagesClient(bad).create_message(hello("m", 1), {}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ApiError::Kind::Network) << refused.error().display();
  EXPECT_TRUE(untouched.requests().empty());
}

TEST(AnthropicClient, ACallIsNotSentAgainWhenItsKeptConnectionClosesUnanswered) {
  // The first call's error answer is read whole (a 429's body is not, so
  // its connection would not be kept), which keeps the connection.
  FakeHttpServer server([](FakeConnection& conn) {
    // The first connection answers one request, reads the next and then returns without a reply.
    // Any later connection would answer 500, so a resent call would show up as an Http error
    // instead of a Network one.
    if (conn.index() == 0) {
      if (conn.read_request()) conn.respond(500, "busy");
      conn.read_request();  // the next call, on the kept connection: no answer
      return;
    }
    while (conn.read_request()) conn.respond(500, "busy");
  });
  AnthropicMessagesClient client(config_for(server));
  EXPECT_EQ(client.create_message(hello("m", 1), {}, {}).error(), ApiError::http(500, "busy"));
  auto second = client.create_message(hello("m", 1), {}, {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), ApiError::Kind::Network) << second.error().display();
  const auto seen = server.requests();
  // Exactly two requests, the second on connection 0, prove both that the connection was reused
  // and that the call was not sent again.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].connection, 0u);
}

TEST(AnthropicClient, TimeOutBeforeTheHeadAndAFailureInTheStream) {
  // This server reads the request but sends no status line, so only the client's 200 ms limit can
  // end the call.
  FakeHttpServer silent([](FakeConnection& c) {
    if (c.read_request()) c.wait_for_disconnect();
  });
  ApiClientConfig quick = config_for(silent);
  quick.timeout = std::chrono::milliseconds(200);
  auto timed_out = AnthropicMessagesClient(quick).create_message(hello("m", 1), {}, {});
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), ApiError::timeout());

  // The head and one delta arrive before the connection is reset. The call must fail and not
  // return "par" as if it were a finished answer.
  FakeHttpServer cut([](FakeConnection& c) {
    if (!c.read_request()) return;
    c.write_chunked_head(200);
    c.write_chunk(sse(
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})"));
    c.reset();
  });
  auto broken = AnthropicMessagesClient(config_for(cut)).create_message(hello("m", 1), {}, {});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), ApiError::Kind::Network) << broken.error().display();
}

}  // namespace
}  // namespace cadrel
