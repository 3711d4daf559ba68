/*
 * Feeds hand-built event-stream messages through `bedrock_stream_step` and `bedrock_stream_finish`
 * and checks the chunks, error texts and finish reasons that come out. Small builders paste the
 * JSON payloads together, and `run` plays a message list against one new state, so a case depends
 * on nothing before it. The stop reason mapping is checked directly, without a stream. The
 * builders do no escaping: ids and fragments must already be fit for JSON.
 */
#include "providers/bedrock/stream.hpp"

#include <gtest/gtest.h>

namespace tarsk::providers {
namespace {

base::aws::EventStreamMessage event(std::string type, std::string payload) {
  return {{{":event-type", 7, std::move(type)}, {":message-type", 7, "event"}}, std::move(payload)};
}

// Runs the messages through a fresh state; the items the stream would carry
// (text chunks, then the final chunk or the one error).
std::vector<core::Result<core::ChatStreamChunk>> run(
    const std::vector<base::aws::EventStreamMessage>& messages) {
  BedrockStreamState state;
  std::vector<core::Result<core::ChatStreamChunk>> items;
  for (const auto& message : messages) {
    auto step = bedrock_stream_step(state, message);
    if (!step) {
      // A failed step ends the run without calling `bedrock_stream_finish`, so the error is the
      // last item and no final chunk follows it.
      items.push_back(std::unexpected(step.error()));
      return items;
    }
    // A step that succeeds with an empty optional adds no item; the item counts in the tests rely
    // on this.
    if (*step) items.push_back(std::move(**step));
  }
  items.push_back(bedrock_stream_finish(state));
  return items;
}

// Needs a non-empty list, which `run` guarantees: it ends by pushing either a step's error or the
// result of the finish.
std::string last_error(const std::vector<core::Result<core::ChatStreamChunk>>& items) {
  return items.back() ? "<none>" : items.back().error().message();
}

base::aws::EventStreamMessage tool_start(int index, std::string id) {
  return event("contentBlockStart", R"({"contentBlockIndex":)" + std::to_string(index) +
                                        R"(,"start":{"toolUse":{"toolUseId":")" + id +
                                        R"(","name":"f"}}})");
}

// `json_text` is a JSON string literal with its own quotes and escapes, since the input travels as
// text. What it decodes to may be just a part of the arguments, such as `{"city": "`.
base::aws::EventStreamMessage tool_piece(int index, std::string json_text) {
  return event("contentBlockDelta", R"({"contentBlockIndex":)" + std::to_string(index) +
                                        R"(,"delta":{"toolUse":{"input":)" + json_text + "}}}");
}

const base::aws::EventStreamMessage kEndTurn = event("messageStop", R"({"stopReason":"end_turn"})");

TEST(BedrockStreamTest, ToolCallsInIndexOrderAndReplacedStarts) {
  // Block 2 starts before block 1, yet "a" must come before "b". The second start at index 1 must
  // drop both the id "old" and its fragment: kept, `{"lost":` would stay in front of `{"city":
  // "Oslo"}` and the joined text would not parse. The expected arguments have no space after the
  // colon, so they are written anew from the parsed JSON, not passed through.
  auto items = run(
      {tool_start(2, "b"), tool_piece(2, R"("{\"z\": 1}")"), tool_start(1, "old"),
       tool_piece(1, R"("{\"lost\":")"), tool_start(1, "a"), tool_piece(1, R"("{\"city\": \"")"),
       tool_piece(1, R"("Oslo\"}")"), event("contentBlockStop", R"({"contentBlockIndex":1})"),
       event("metadata", R"({"usage":{"inputTokens":-1,"outputTokens":5,"totalTokens":5}})"),
       event("messageStop", R"({"stopReason":"tool_use"})")});
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]) << last_error(items);
  EXPECT_EQ(items[0]->tool_calls,
            (std::vector<core::ToolCall>{{"a", "function", {"f", R"({"city":"Oslo"})"}},
                                         {"b", "function", {"f", R"({"z":1})"}}}));
  // The negative input count is raised to 0, while the total stays 5 as sent.
  EXPECT_EQ(items[0]->usage, (core::TokenUsage{0, 5, 5}));
  EXPECT_EQ(items[0]->finish_reason, core::FinishReason::ToolCalls);
  EXPECT_TRUE(items[0]->done);
  EXPECT_FALSE(items[0]->content);
}

TEST(BedrockStreamTest, TextAndFinalChunk) {
  // Only the empty text delta yields a chunk; the role message, the delta event without `delta`
  // and the start event without `start` are passed over without an error.
  auto items = run({event("messageStart", R"({"role":"assistant"})"),
                    event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":""}})"),
                    event("contentBlockDelta", R"({"contentBlockIndex":0})"),
                    event("contentBlockStart", R"({"contentBlockIndex":0})"), kEndTurn});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->content, "");
  EXPECT_FALSE(items[0]->done);
  EXPECT_TRUE(items[1]->done);
  EXPECT_FALSE(items[1]->usage);  // no metadata came
  EXPECT_FALSE(items[1]->tool_calls);
  EXPECT_EQ(items[1]->finish_reason, core::FinishReason::Stop);
}

TEST(BedrockStreamTest, Failures) {
  base::aws::EventStreamMessage exception{
      {{":exception-type", 7, "modelStreamErrorException"}, {":message-type", 7, "exception"}},
      "{}"};
  const struct {
    std::string_view name;
    std::vector<base::aws::EventStreamMessage> messages;
    std::string_view error;
  } cases[] = {
      {"reasoning delta",
       {event("contentBlockDelta",
              R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"text":"h"}}})")},
       "AWS Bedrock does not support reasoning content persistence"},
      {"citation delta",
       {event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"citation":{}}})")},
       "AWS Bedrock does not support this stream delta"},
      {"image block start",
       {event("contentBlockStart", R"({"contentBlockIndex":0,"start":{"image":{}}})")},
       "AWS Bedrock does not support this stream content block"},
      {"tool delta before its start",
       {tool_piece(3, R"("{}")")},
       "Bedrock tool delta arrived before tool start"},
      {"unknown event", {event("surprise", "{}")}, "Bedrock returned an unknown stream event"},
      {"exception frame", {exception}, "Bedrock stream failed: service error"},
      {"payload not JSON", {event("messageStop", "{")}, "Bedrock stream failed: response error"},
      {"no messageStop",
       {event("metadata", R"({"usage":{}})")},
       "Stream ended without a protocol terminal event"},
      {"tool use without input",
       {tool_start(0, "t"), kEndTurn},
       "Bedrock returned invalid tool arguments: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = run(c.messages);
    // Compares only the beginning, because the tool-argument error goes on with details after its
    // colon.
    EXPECT_EQ(last_error(items).substr(0, c.error.size()), c.error);
  }
}

TEST(BedrockStreamTest, StopReasons) {
  const std::pair<std::string_view, core::FinishReason> cases[] = {
      {"end_turn", core::FinishReason::Stop},
      {"stop_sequence", core::FinishReason::Stop},
      {"tool_use", core::FinishReason::ToolCalls},
      {"max_tokens", core::FinishReason::OutputLimit},
      {"content_filtered", core::FinishReason::ContentFilter},
      {"guardrail_intervened", core::FinishReason::ContentFilter},
      {"model_context_window_exceeded", core::FinishReason::Other},
      {"malformed_tool_use", core::FinishReason::Other},
      {"something_new", core::FinishReason::Other},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(bedrock_finish_reason(text), reason) << text;
}

}  // namespace
}  // namespace tarsk::providers
