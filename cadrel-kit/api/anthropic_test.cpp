#include "cadrel-kit/api/anthropic.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"

namespace cadrel {
namespace {

namespace json = tarsk::base::json;

std::string sse(std::string_view payload) { return "data: " + std::string(payload) + "\n"; }

ModelResponse read_all(const std::vector<std::string>& chunks, const SdkSender& events = {}) {
  AnthropicStreamReader reader(events);
  for (const auto& chunk : chunks) {
    auto fed = reader.feed(chunk);
    EXPECT_TRUE(fed.has_value()) << fed.error().display();
  }
  return reader.finish();
}

std::string blocks_text(const ModelResponse& response) {
  return messages_to_api_json(response.content).value();
}

TEST(AnthropicStream, ToolInputFromPiecesWithOrWithoutItsStopEvent) {
  const std::vector<std::string> events = {
      sse(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu1","name":"Read","input":{}}})"),
      sse(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})"),
      sse(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"a.txt\"}"}})"),
  };
  const std::string expected = R"([{"type":"tool_use","id":"tu1","name":"Read","input":{"path":"a.txt"}}])";
  auto stopped = events;
  stopped.push_back(sse(R"({"type":"content_block_stop","index":1})"));
  EXPECT_EQ(blocks_text(read_all(stopped)), expected);
  EXPECT_EQ(blocks_text(read_all(events)), expected);

  EXPECT_EQ(blocks_text(read_all(
                {sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{broken"}})")})),
            R"([{"type":"tool_use","id":"","name":"","input":{}}])");
}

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
  EXPECT_EQ(blocks_text(read_all(chunks)),
            R"([{"type":"text","text":"two"},{"type":"text","text":"zero"},)"
            R"({"type":"thinking","thinking":"hm","signature":"s2"},{"type":"text","text":"three"}])");
}

TEST(AnthropicStream, LinesUsageStopReasonAndDone) {
  auto response = read_all({
      "event: message_start\n",
      sse(R"({"type":"message_start","message":{"usage":{"input_tokens":25,"output_tokens":3,"cache_read_input_tokens":4}}})"),
      ": comment\n\n",
      "data:" R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"no space"}})" "\n",
      "not json\ndata: [1,2]\ndata: {\"no\":\"type\"}\n",
      "  " + sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})").substr(0, 40),
      sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})").substr(40) + "\r\n",
      sse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})"),
      sse(R"({"type":"ping"})"),
      sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lost"}})").substr(0, 70),
  });
  EXPECT_EQ(blocks_text(response), R"([{"type":"text","text":"a"}])");
  EXPECT_EQ(response.usage, (Usage{25, 7, 0, 4}));
  EXPECT_EQ(response.stop_reason, "end_turn");

  AnthropicStreamReader reader({});
  ASSERT_TRUE(reader.feed("data: [DONE]\n" +
                          sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"late"}})")));
  EXPECT_TRUE(reader.done());
  EXPECT_TRUE(reader.finish().content.empty());
}

TEST(AnthropicStream, SplitUtf8ArrivesWholeInTheDeltaSent) {
  auto [sender, receiver] = sdk_channel(8);
  const std::string line =
      sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"h€llo"}})");
  const auto cut = line.find("\xE2\x82\xAC") + 1;  // inside the euro sign
  auto response = read_all({line.substr(0, cut), line.substr(cut)}, sender);
  EXPECT_EQ(blocks_text(response), R"([{"type":"text","text":"h€llo"}])");
  auto delta = receiver.recv();
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(std::get<sdk::TextDelta>(*delta).text, "h€llo");
}

TEST(AnthropicStream, AnErrorEventFailsTheCall) {
  AnthropicStreamReader reader({});
  auto fed = reader.feed(
      sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"half"}})") +
      "event: error\n" +
      sse(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error(), ApiError::network("stream error overloaded_error: Overloaded"));
}

TEST(Utf8Lossy, ReplacesBadBytesAndHoldsBackAnUnfinishedTail) {
  static const struct {
    std::string_view in;
    std::string_view out;
    std::size_t held;
  } cases[] = {
      {"abc", "abc", 0},
      {"a\xE2\x82", "a", 2},
      {"a\xF0\x9F\x98", "a", 3},
      {"\xFF" "b", "\xEF\xBF\xBD" "b", 0},
      {"\xE2\x28" "b", "\xEF\xBF\xBD(b", 0},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", 0},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0},
  };
  for (const auto& c : cases) {
    std::string out = "seed:";
    EXPECT_EQ(append_utf8_lossy(out, c.in), c.held);
    EXPECT_EQ(out, "seed:" + std::string(c.out));
  }
}

TEST(AnthropicRequest, BodyKeysInOrderAndOptionalPartsOnlyWhenGiven) {
  const std::vector<ApiMessage> messages = {
      ApiMessage{.content = {TextBlock{"hi"}, ThinkingBlock{"t", std::nullopt}},
                 .role = ApiRole::User}};
  const std::vector<SystemBlock> system = {
      SystemBlock{.text = "base", .cache_control = CacheControl{"ephemeral"}},
      SystemBlock{.text = "git", .cache_control = std::nullopt}};
  const std::vector<ToolDefinition> tools = {
      ToolDefinition{"Read", "reads", json::parse(R"({"type":"object","z":1,"a":2})").value()}};
  ModelRequest request{.model = "claude-x",
                       .max_tokens = 1024,
                       .messages = messages,
                       .system = system,
                       .tools = tools,
                       .thinking = ThinkingConfig{"enabled", std::nullopt}};
  EXPECT_EQ(anthropic_request_body(request),
            R"({"model":"claude-x","max_tokens":1024,"messages":[{"role":"user","content":[)"
            R"({"type":"text","text":"hi"},{"type":"thinking","thinking":"t","signature":null}]}],)"
            R"("system":[{"type":"text","text":"base","cache_control":{"type":"ephemeral"}},)"
            R"({"type":"text","text":"git"}],)"
            R"("tools":[{"name":"Read","description":"reads","input_schema":{"type":"object","z":1,"a":2}}],)"
            R"("stream":true,"thinking":{"type":"enabled","budget_tokens":null}})");

  const std::vector<ToolDefinition> none;
  EXPECT_EQ(anthropic_request_body({.model = "m", .max_tokens = 1, .messages = {}, .system = std::nullopt,
                                    .tools = none, .thinking = std::nullopt}),
            R"({"model":"m","max_tokens":1,"messages":[],"stream":true})");
}

}  // namespace
}  // namespace cadrel
