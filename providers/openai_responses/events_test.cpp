/*
 * Feeds short event lists through process_responses_event and compares the chunks and the closing
 * error with what is expected. `run` plays the part of the stream task: it keeps one state for the
 * list and stops at the first error or terminal chunk. Small builders make the expected chunks and
 * calls, so whole values can be compared and an unexpected extra member fails the test. The last
 * two tests skip the stream and check extract_responses_output and parse_responses_response
 * directly.
 */
#include "providers/openai_responses/events.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <utility>
#include <variant>

#include "base/json/parse.hpp"

namespace tarsk::providers {
namespace {

using core::ChatStreamChunk;
using core::FinishReason;
using core::ToolCall;

// Holds views only, so the text behind them must outlive the call to `run`; the tests pass string
// literals.
struct Event {
  std::string_view name;  // empty: the type comes from the JSON
  std::string_view data;
};

// What a stream sends for these events: its chunks, then the error that
// ended it ("" when it ended with a terminal chunk, "<open>" when the
// events ran out first).
struct Sent {
  std::vector<ChatStreamChunk> chunks;
  // An error whose own message is empty also leaves "" here. The chunks tell the two apart: a
  // normal end leaves a terminal chunk as the last one.
  std::string error;
};

// Each call starts with a fresh state, so nothing carries over from one list to the next, even
// within one test.
Sent run(std::initializer_list<Event> events) {
  ResponsesStreamState state;
  Sent sent;
  for (const Event& event : events) {
    auto step = process_responses_event(state, event.name, event.data);
    if (!step) {
      // Every error a test provokes through `run` is also checked to be of the provider kind, so
      // the tests themselves compare only messages.
      EXPECT_EQ(step.error().kind(), core::CoreError::Kind::Provider);
      sent.error = step.error().message();
      return sent;
    }
    // The event was handled but sends nothing, as when a tool call is registered.
    if (!*step) continue;
    sent.chunks.push_back(**step);
    // Events listed after a terminal chunk are never processed, matching the rule that the stream
    // is then over.
    if ((*step)->done) return sent;
  }
  // Set only when the list runs out, which keeps an unfinished stream distinct from a finished
  // one.
  sent.error = "<open>";
  return sent;
}

ChatStreamChunk text(std::string content) {
  ChatStreamChunk chunk;
  chunk.content = std::move(content);
  return chunk;
}

// The optional members default to absent, which is not the same as empty: a chunk with the content
// "" does not equal one without content.
ChatStreamChunk final_chunk(FinishReason reason, std::optional<std::string> content = std::nullopt,
                            std::optional<std::vector<ToolCall>> calls = std::nullopt,
                            std::optional<core::TokenUsage> usage = std::nullopt) {
  ChatStreamChunk chunk;
  chunk.done = true;
  chunk.finish_reason = reason;
  chunk.content = std::move(content);
  chunk.tool_calls = std::move(calls);
  chunk.usage = usage;
  return chunk;
}

ToolCall call(std::string id, std::string name, std::string arguments) {
  return ToolCall{std::move(id), "function", {std::move(name), std::move(arguments)}};
}

// The text is split over two parts, "Hel" and "lo", so a test that gets "Hello" also shows that
// parts are joined. The three usage counts differ (5, 2, 7), so swapped members would be noticed.
constexpr std::string_view kCompletedWithText =
    R"({"response":{"id":"r1","output":[{"type":"message","content":[)"
    R"({"type":"output_text","text":"Hel"},{"type":"output_text","text":"lo"}]}],)"
    R"("usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}}})";

// The first delta sets `text_emitted`, so the "Hello" in the completed reply is left out and the
// last chunk has only the usage and the finish reason. The second event has no name and takes its
// type from the JSON.
TEST(ResponsesEventsTest, StreamedTextIsNotRepeatedAtTheEnd) {
  Sent sent = run({{"response.output_text.delta", R"({"delta":"Hel"})"},
                   {"", R"({"type":"response.output_text.delta","delta":"lo"})"},
                   {"response.completed", kCompletedWithText}});
  EXPECT_EQ(sent.error, "");
  EXPECT_EQ(sent.chunks,
            (std::vector<ChatStreamChunk>{text("Hel"), text("lo"),
                                          final_chunk(FinishReason::Stop, std::nullopt,
                                                      std::nullopt, core::TokenUsage{5, 2, 7})}));
}

// With no delta before it, the terminal chunk has to carry the whole text, since the receiver has
// seen none of it.
TEST(ResponsesEventsTest, UnstreamedTextComesWithTheTerminalChunk) {
  Sent sent = run({{"response.completed", kCompletedWithText}});
  ASSERT_EQ(sent.chunks.size(), 1u);
  EXPECT_EQ(sent.chunks[0],
            final_chunk(FinishReason::Stop, "Hello", std::nullopt, core::TokenUsage{5, 2, 7}));

  // An empty delta is still sent, but does not count as streamed text.
  sent = run({{"response.output_text.delta", R"({"delta":""})"},
              {"response.completed", kCompletedWithText}});
  ASSERT_EQ(sent.chunks.size(), 2u);
  EXPECT_EQ(sent.chunks[0], text(""));
  EXPECT_EQ(sent.chunks[1].content, "Hello");
}

TEST(ResponsesEventsTest, TextDeltaShapes) {
  // The part's delta wins over the event's own.
  EXPECT_EQ(run({{"response.output_text.delta", R"({"part":{"delta":"P"},"delta":"E"})"}}).chunks,
            std::vector{text("P")});
  // A part without a delta does not count as one, so the event's own "E" is used.
  EXPECT_EQ(run({{"response.output_text.delta", R"({"part":{},"delta":"E"})"}}).chunks,
            std::vector{text("E")});
  // Positional form.
  EXPECT_EQ(run({{"response.output_text.delta", R"([null,"pos"])"}}).chunks,
            std::vector{text("pos")});
  // The event name wins over the JSON type.
  EXPECT_EQ(
      run({{"response.output_text.delta", R"({"type":"response.completed","delta":"n"})"}}).chunks,
      std::vector{text("n")});
}

// The list has no terminal event, so the stream stays open. Only the chunks are checked, and the
// last one stands for all three names.
TEST(ResponsesEventsTest, ReasoningDeltasBecomeThinking) {
  Sent sent = run({{"response.reasoning.delta", R"({"delta":"a"})"},
                   {"response.reasoning_text.delta", R"({"delta":"b"})"},
                   {"response.reasoning_summary_text.delta", R"({"delta":"c"})"}});
  ASSERT_EQ(sent.chunks.size(), 3u);
  EXPECT_EQ(sent.chunks[2].thinking, "c");
  // Thinking must not leak into the reply text: `content` has to be absent, not merely empty.
  EXPECT_FALSE(sent.chunks[2].content);
  EXPECT_FALSE(sent.chunks[2].done);
}

// The deltas find the call through output index 1 and build `{"q":1}`. The done event then finds
// the same entry by its item id and replaces the arguments with `{"q":2}`. The call goes out as
// "call_1", not under its item id "fc_1", and its presence turns Stop into ToolCalls.
TEST(ResponsesEventsTest, ToolCallAddressedByIndexThenByItemId) {
  Sent sent = run({
      {"response.output_item.added",
       R"({"output_index":1,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"lookup"}})"},
      {"response.function_call_arguments.delta", R"({"output_index":1,"delta":"{\"q\":"})"},
      {"response.function_call_arguments.delta", R"({"output_index":1,"delta":"1}"})"},
      {"response.function_call_arguments.done", R"({"item_id":"fc_1","arguments":"{\"q\":2}"})"},
      {"response.completed", R"({"response":{}})"},
  });
  EXPECT_EQ(sent.error, "");
  // One chunk for five events: registering a call and filling in its arguments send nothing on
  // their own.
  EXPECT_EQ(sent.chunks,
            std::vector{final_chunk(FinishReason::ToolCalls, std::nullopt,
                                    std::vector{call("call_1", "lookup", R"({"q":2})")})});

  // Without call_id the item id is the call id; deltas accumulate.
  sent = run({
      {"response.output_item.added", R"({"item":{"type":"function_call","id":"fc_9","name":"f"}})"},
      {"response.function_call_arguments.delta", R"({"item_id":"fc_9","delta":"{"})"},
      {"response.function_call_arguments.delta", R"({"item_id":"fc_9","delta":"}"})"},
      {"response.completed", R"({"response":{}})"},
  });
  // No done event comes here, so the arguments are the two deltas joined, "{" and "}".
  EXPECT_EQ(sent.chunks.back().tool_calls, std::vector{call("fc_9", "f", "{}")});
}

// Item "b" is registered before "a", yet the calls come out as ca, cb, because the pending map is
// ordered by item id. The final cb replaces the pending one in its place, and "fc_new", which was
// never announced, goes to the end under its item id. The message item registers nothing, and the
// reasoning entry and the bare 7 in the output are skipped.
TEST(ResponsesEventsTest, PendingCallsComeInItemIdOrderAndMergeWithFinalOutput) {
  Sent sent = run({
      {"response.output_item.added",
       R"({"item":{"type":"function_call","id":"b","call_id":"cb","name":"g"}})"},
      {"response.output_item.added",
       R"({"item":{"type":"function_call","id":"a","call_id":"ca","name":"f"}})"},
      {"response.output_item.added", R"({"item":{"type":"message","id":"m"}})"},
      {"response.completed",
       R"({"response":{"output":[)"
       R"({"type":"function_call","call_id":"cb","name":"g","arguments":"{\"final\":true}"},)"
       R"({"type":"function_call","id":"fc_new","name":"h"},)"
       R"({"type":"reasoning","summary":[]}, 7]}})"},
  });
  // An assertion that stops the test, since the lines below index the first chunk.
  ASSERT_EQ(sent.chunks.size(), 1u);
  EXPECT_EQ(sent.chunks[0].tool_calls,
            (std::vector{call("ca", "f", ""), call("cb", "g", R"({"final":true})"),
                         call("fc_new", "h", "")}));
  EXPECT_EQ(sent.chunks[0].finish_reason, FinishReason::ToolCalls);
}

TEST(ResponsesEventsTest, IncompleteReasons) {
  // No argument event follows this item, so its call ends with empty arguments.
  constexpr std::string_view kAdded =
      R"({"item":{"type":"function_call","id":"i","call_id":"c","name":"f"}})";
  // The pending call is still handed over, but the reason stays OutputLimit; only Stop is turned
  // into ToolCalls.
  Sent sent = run({{"response.output_item.added", kAdded},
                   {"response.incomplete",
                    R"({"response":{"incomplete_details":{"reason":"max_output_tokens"}}})"}});
  EXPECT_EQ(sent.chunks, std::vector{final_chunk(FinishReason::OutputLimit, std::nullopt,
                                                 std::vector{call("c", "f", "")})});

  sent = run({{"response.incomplete",
               R"({"response":{"incomplete_details":{"reason":"content_filter"}}})"}});
  EXPECT_EQ(sent.chunks, std::vector{final_chunk(FinishReason::ContentFilter)});

  // Three ways to have no usable reason: no details at all, an unfamiliar string, and a value that
  // is not a string. Each must end in an error, not in a guessed finish reason.
  for (std::string_view data :
       {R"({"response":{}})", R"({"response":{"incomplete_details":{"reason":"other"}}})",
        R"({"response":{"incomplete_details":{"reason":5}}})"}) {
    EXPECT_EQ(run({{"response.incomplete", data}}).error, "Unknown Responses incomplete reason")
        << data;
  }
}

// Each case is a single event on a fresh state, so no tool item is ever registered. The argument
// events without text still report the missing text, not the missing item, because the text is
// checked before the lookup. The malformed cases pin the full messages, so a change of wording in
// the JSON reader shows up here.
TEST(ResponsesEventsTest, Failures) {
  const struct {
    Event event;
    std::string_view error;
  } cases[] = {
      {{"", "[DONE]"}, "Stream ended without a protocol terminal event"},
      {{"", " [DONE]\n"}, "Stream ended without a protocol terminal event"},
      {{"response.function_call_arguments.delta", R"({"output_index":0,"delta":"x"})"},
       "Responses tool arguments arrived before tool item"},
      {{"response.function_call_arguments.done", R"({"item_id":"nope","arguments":"{}"})"},
       "Responses tool arguments arrived before tool item"},
      {{"response.output_text.delta", R"({"part":{}})"}, "Missing Responses text delta"},
      {{"response.reasoning.delta", R"({})"}, "Missing Responses reasoning delta"},
      {{"response.output_item.added", R"({"output_index":0})"}, "Missing Responses output item"},
      {{"response.output_item.added", R"({"item":{"type":"function_call","name":"f"}})"},
       "Missing Responses tool item ID"},
      {{"response.output_item.added", R"({"item":{"type":"function_call","id":"i"}})"},
       "Missing Responses tool name"},
      {{"response.function_call_arguments.delta", R"({"item_id":"i"})"},
       "Missing Responses tool delta"},
      {{"response.function_call_arguments.done", R"({"item_id":"i"})"},
       "Missing Responses tool arguments"},
      // Error events.
      {{"error", R"({"error":{"message":"quota exceeded"}})"}, "quota exceeded"},
      {{"error", R"({"error":{"message":42}})"}, "Responses stream error"},
      {{"response.failed", R"({"response":{"error":{"message":"boom"}}})"}, "boom"},
      {{"response.failed", R"({"response":{"status_details":{"error":{"message":"sd"}}}})"}, "sd"},
      {{"", R"({"type":"error","message":"flat"})"}, "flat"},
      {{"", R"({"type":"error","message":""})"}, ""},
      {{"error", R"({})"}, "Responses stream error"},
      {{"response.output_text.delta", R"({"delta":"x","error":{"message":"hidden"}})"}, "hidden"},
      // Malformed data and payloads.
      {{"response.output_text.delta", "{not json"},
       "Malformed Responses stream event: parse error at line 1, column 3: syntax error while "
       "parsing object key - invalid literal; last read: '{no'; expected string literal"},
      {{"response.output_text.delta", R"({"delta":5})"},
       "Malformed Responses stream event: invalid type: integer `5`, expected a string"},
      {{"response.output_item.added", R"({"output_index":-1,"item":{}})"},
       "Malformed Responses stream event: invalid value: integer `-1`, expected u64"},
      {{"response.output_item.added", R"({"output_index":1.0,"item":{}})"},
       "Malformed Responses stream event: invalid type: floating point `1.0`, expected u64"},
      {{"response.completed", R"({})"},
       "Malformed Responses stream event: missing field `response`"},
      {{"response.completed", R"({"response":{"usage":{"input_tokens":"1"}}})"},
       "Malformed Responses stream event: invalid type: string \"1\", expected u32"},
      {{"response.output_text.delta", R"([null,"b","c"])"},
       "Malformed Responses stream event: invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    Sent sent = run({c.event});
    // Needed next to the message check: the case with the empty error message would otherwise look
    // like a stream that ended normally.
    EXPECT_TRUE(sent.chunks.empty()) << c.event.data;
    EXPECT_EQ(sent.error, c.error) << c.event.data;
  }
}

// Blank data, two types that are not handled, and an array without a type all pass silently. The
// last event shows that `"error":null` does not make an error, so its "x" is sent. With no
// terminal event the stream is still open at the end.
TEST(ResponsesEventsTest, SkippedEvents) {
  Sent sent = run({{"", "   \n"},
                   {"response.created", R"({"response":{}})"},
                   {"", R"({"type":"response.in_progress"})"},
                   {"", R"([1,2])"},
                   {"response.output_text.delta", R"({"delta":"x","error":null})"}});
  EXPECT_EQ(sent.error, "<open>");
  EXPECT_EQ(sent.chunks, std::vector{text("x")});
}

TEST(ResponsesEventsTest, ExtractOutput) {
  // Boxes each element of a JSON array by hand, so that the extraction is tested apart from the
  // reading of a reply.
  auto output_of = [](std::string_view json) {
    std::vector<base::json::JsonBox> items;
    const base::json::Json list = base::json::parse(json).value();
    for (const auto& item : list) items.emplace_back(item);
    return extract_responses_output(items);
  };
  // Covers the lenient paths in one list. The refusal, the text 7 and the bare "x" are dropped,
  // which leaves "a" and "b". The first call falls back to the id "i" because its `call_id` is a
  // number, and its object arguments read as "". The call with no members is kept with empty
  // strings, and the message with flat content adds nothing.
  ResponsesOutput out =
      output_of(R"([{"type":"message","content":[{"type":"output_text","text":"a"},)"
                R"({"type":"refusal","text":"no"},{"type":"output_text","text":7},"x",)"
                R"({"type":"output_text","text":"b"}]},)"
                R"({"type":"function_call","id":"i","call_id":5,"name":"f","arguments":{"a":1}},)"
                R"({"type":"function_call"},{"type":"message","content":"flat"}])");
  EXPECT_EQ(out.text, "ab");
  EXPECT_EQ(out.tool_calls, (std::vector{call("i", "f", ""), call("", "", "")}));
  // With no calls the list must be absent; an empty vector would not equal the default value.
  EXPECT_EQ(output_of("[]"), ResponsesOutput{});
}

TEST(ResponsesEventsTest, ReadWholeReply) {
  // Null for `output` and `usage`, an unknown member and a space after the value are all accepted
  // and leave a default reply.
  auto reply = parse_responses_response(R"({"output":null,"usage":null,"extra":[1]} )");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, ResponsesResponse{});

  // Only one count is given, so the other two stay 0 and no total is worked out: the result is 3,
  // 0, 0.
  reply = parse_responses_response(R"({"id":"r","model":"m","usage":{"input_tokens":3}})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->usage, (ResponsesUsage{3, 0, 0}));

  // A repeated member is refused outright; neither "a" nor "b" is picked.
  EXPECT_EQ(parse_responses_response(R"({"id":"a","id":"b"})").error().message,
            "duplicate field `id`");
  // Null is allowed for `output`, but an object is not taken for an empty list.
  EXPECT_EQ(parse_responses_response(R"({"output":{}})").error().message,
            "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace tarsk::providers
