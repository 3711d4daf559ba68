/*
 * Checks the reply side of the Anthropic adapter at three levels: the stop-reason table, whole
 * JSON replies, and streams of events fed through the state machine. `run` plays a list of events
 * through a fresh AnthropicStreamState until an error or a done chunk, and the table test compares
 * what came out with the expected chunks. The quick reader is checked by difference: `outcomes`
 * writes one line per event with `quick_reading` on and then off, and the two texts must be equal.
 * A few direct calls then pin which events the quick reader takes itself, which equal texts alone
 * would not show.
 */
#include "providers/anthropic/replies.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tarsk::providers {
namespace {

using core::FinishReason;
using core::TokenUsage;

// Names match exactly, case included: "END_TURN" and the empty text fall to Other just as the
// unlisted "pause_turn" does.
TEST(ParseAnthropicStopReasonTest, Table) {
  const std::pair<std::string_view, FinishReason> cases[] = {
      {"end_turn", FinishReason::Stop},         {"stop_sequence", FinishReason::Stop},
      {"tool_use", FinishReason::ToolCalls},    {"max_tokens", FinishReason::OutputLimit},
      {"refusal", FinishReason::ContentFilter}, {"pause_turn", FinishReason::Other},
      {"END_TURN", FinishReason::Other},        {"", FinishReason::Other},
  };
  for (const auto& [text, reason] : cases)
    EXPECT_EQ(parse_anthropic_stop_reason(text), reason) << text;
}

// The thinking block between the two text blocks does not split the answer: "Hel" and "lo" still
// join to "Hello". Of the three tool uses two come back: tu_2 has no name and is dropped, while
// tu_3 has no `input` and is kept with empty arguments. The redacted_thinking block adds nothing.
TEST(ParseAnthropicResponseTest, ReadsTextThinkingAndToolUses) {
  auto reply = parse_anthropic_response(
      R"({"id":"msg_1","type":"message","model":"claude-x","stop_reason":"tool_use","content":[)"
      R"({"type":"text","text":"Hel"},{"type":"thinking","thinking":"hmm","signature":"s"},)"
      R"({"type":"text","text":"lo"},{"type":"tool_use","id":"tu_1","name":"f","input":{"b":1,"a":[true]}},)"
      R"({"type":"tool_use","id":"tu_2","input":{}},{"type":"tool_use","id":"tu_3","name":"g"},)"
      R"({"type":"redacted_thinking","data":"x"}],)"
      R"("usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":3}})");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->id, "msg_1");
  EXPECT_EQ(reply->model, "claude-x");
  EXPECT_EQ(reply->content, "Hello");
  EXPECT_EQ(reply->thinking, "hmm");
  // The arguments keep the key order of the reply, `b` before `a`, so this fails if `input` ever
  // passes through a JSON object that sorts its keys.
  EXPECT_EQ(reply->tool_calls,
            (std::vector<core::ToolCall>{{"tu_1", "function", {"f", R"({"b":1,"a":[true]})"}},
                                         {"tu_3", "function", {"g", ""}}}));
  // The total is input plus output, 10 + 5 = 15; the 3 cache-read tokens are not added.
  EXPECT_EQ(reply->usage, (TokenUsage{10, 5, 15}));

  auto bare = parse_anthropic_response(
      R"({"id":"m","model":"c","content":[],"usage":{"input_tokens":0,"output_tokens":0}})");
  ASSERT_TRUE(bare);
  // With no blocks the content is an empty text, while thinking and the tool calls are absent
  // rather than empty.
  EXPECT_EQ(bare->content, "");
  EXPECT_FALSE(bare->thinking);
  EXPECT_FALSE(bare->tool_calls);
}

TEST(ParseAnthropicResponseTest, UnreadableReplies) {
  // Each body breaks one rule, in order: no model, no usage, a block without a type, a negative
  // count, a repeated key, text after the JSON value, and no JSON at all. The whole reply is
  // refused in each case; no default is filled in.
  const std::string_view cases[] = {
      R"({"id":"m","content":[],"usage":{"input_tokens":1,"output_tokens":1}})",
      R"({"id":"m","model":"c","content":[]})",
      R"({"id":"m","model":"c","content":[{"text":"no type"}],"usage":{"input_tokens":1,"output_tokens":1}})",
      R"({"id":"m","model":"c","content":[],"usage":{"input_tokens":-1,"output_tokens":1}})",
      R"({"id":"m","id":"n","model":"c","content":[],"usage":{"input_tokens":1,"output_tokens":1}})",
      R"({"id":"m","model":"c","content":[],"usage":{"input_tokens":1,"output_tokens":1}} x)",
      "<html>",
  };
  for (std::string_view body : cases) {
    auto reply = parse_anthropic_response(body);
    // This has to stop the test, because the next line reads the error, which a successful result
    // does not hold.
    ASSERT_FALSE(reply) << body;
    EXPECT_TRUE(reply.error().message().starts_with("Parse error: ")) << reply.error().message();
  }
}

// Owns both texts, so an event built by concatenation, as in `text_delta`, stays valid while the
// state machine views it. An empty `name` stands for an event without an event line.
struct Event {
  std::string name;
  std::string data;
};

// `chunks` keeps what was sent before an error, so a test can check both. `error` stays absent
// when the stream ended with a done chunk or the events simply ran out.
struct Outcome {
  std::vector<core::ChatStreamChunk> chunks;
  std::optional<std::string> error;
};

// Feeds the events until one ends the stream.
Outcome run(const std::vector<Event>& events) {
  // A new state per call, so no token count, open tool use or finish reason leaks from one table
  // row into the next.
  AnthropicStreamState state;
  Outcome out;
  for (const Event& event : events) {
    // There are two layers to unwrap: `!step` is an error that ends the stream, `!*step` is an
    // event that gives no chunk, and `**step` is the chunk itself.
    auto step = process_anthropic_event(state, event.name, event.data);
    if (!step) {
      out.error = step.error().message();
      return out;
    }
    if (!*step) continue;
    out.chunks.push_back(**step);
    // Events listed after the done chunk are not fed, so a table row cannot show what they would
    // give.
    if (out.chunks.back().done) return out;
  }
  return out;
}

core::ChatStreamChunk text_chunk(std::string text) {
  core::ChatStreamChunk chunk;
  chunk.content = std::move(text);
  return chunk;
}

core::ChatStreamChunk usage_chunk(TokenUsage usage) {
  core::ChatStreamChunk chunk;
  chunk.usage = usage;
  return chunk;
}

// Leaving out `calls` expects no tool list at all, which the optional holds apart from an empty
// list. In the same way an absent `usage` is what a stream with both counts at 0 ends with, not
// {0, 0, 0}.
core::ChatStreamChunk last(std::optional<FinishReason> reason, std::optional<TokenUsage> usage,
                           std::optional<std::vector<core::ToolCall>> calls = std::nullopt) {
  core::ChatStreamChunk chunk;
  chunk.done = true;
  chunk.finish_reason = reason;
  chunk.usage = usage;
  chunk.tool_calls = std::move(calls);
  return chunk;
}

// Gives no chunk of its own; its 25 input tokens stay in the state and show up in later usage, as
// in {25, 7, 32} once 7 output tokens have arrived.
const Event kStart{"message_start",
                   R"({"type":"message_start","message":{"usage":{"input_tokens":25}}})"};
const Event kStop{"message_stop", R"({"type":"message_stop"})"};

// `text` is pasted between the quotes unescaped, so it must already be valid inside a JSON string;
// a bare quote would end the string early.
Event text_delta(std::string_view text) {
  return {"content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
              std::string(text) + R"("}})"};
}

TEST(AnthropicStreamTest, StateMachine) {
  core::ChatStreamChunk thinking;
  thinking.thinking = "hmm";
  core::ChatStreamChunk empty_text;  // text delta without text

  // In the tool row the arguments come from the fragments `{"a":` and `1}` alone; the `{}` of the
  // start block is not put in front. tu_2 has no name and is still delivered, with an empty one,
  // unlike in a whole reply. In the row with 9 and then -2 output tokens the negative count reads
  // as 0, so both counts are 0 at the stop and the last chunk has no usage.
  const struct {
    std::string_view name;
    std::vector<Event> events;
    std::vector<core::ChatStreamChunk> chunks;
    std::optional<std::string> error;
  } cases[] = {
      {"text, usage, stop",
       {kStart,
        {"ping", R"({"type":"ping"})"},
        text_delta("Hel"),
        text_delta("lo"),
        {"message_delta",
         R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})"},
        kStop},
       {text_chunk("Hel"), text_chunk("lo"), usage_chunk({25, 7, 32}),
        last(FinishReason::Stop, TokenUsage{25, 7, 32})},
       {}},
      {"thinking and ignored deltas; kind from the event line when data has no type",
       {{"content_block_delta", R"({"delta":{"type":"thinking_delta","thinking":"hmm"}})"},
        {"content_block_delta", R"({"delta":{"type":"signature_delta","signature":"x"}})"},
        {"content_block_delta", R"({"delta":{"type":"text_delta","text":5}})"},
        {"message_stop", "{}"}},
       {thinking, empty_text, last(std::nullopt, std::nullopt)},
       {}},
      {"tool use delivered in the last chunk only; an unclosed one is dropped",
       {kStart,
        {{},
         R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"tu_1","name":"f","input":{}}})"},
        {{},
         R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"},
        {{},
         R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"1}"}})"},
        {{}, R"({"type":"content_block_stop"})"},
        {{}, R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"tu_2"}})"},
        {{}, R"({"type":"content_block_stop"})"},
        {{},
         R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"tu_3","name":"g"}})"},
        {{}, R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{}})"},
        kStop},
       {usage_chunk({25, 0, 25}),
        last(FinishReason::ToolCalls, TokenUsage{25, 0, 25},
             std::vector<core::ToolCall>{{"tu_1", "function", {"f", R"({"a":1})"}},
                                         {"tu_2", "function", {"", ""}}})},
       {}},
      {"blank data skipped; usage 0/0 left out; usage null still a usage chunk",
       {{"ping", ""},
        {"ping", " \r\n\t"},
        {{}, R"({"type":"message_delta","delta":{"stop_reason":"weird"},"usage":null})"},
        {"message_stop", "null"}},
       {usage_chunk({0, 0, 0}), last(FinishReason::Other, std::nullopt)},
       {}},
      {"a usage without output_tokens resets them",
       {{{}, R"({"type":"message_delta","usage":{"output_tokens":9}})"},
        {{}, R"({"type":"message_delta","usage":{"output_tokens":-2}})"},
        kStop},
       {usage_chunk({0, 9, 9}), usage_chunk({0, 0, 0}), last(std::nullopt, std::nullopt)},
       {}},
      {"malformed data",
       {text_delta("a"), {"content_block_delta", "{oops"}},
       {text_chunk("a")},
       "Malformed stream event"},
      {"error event with a message",
       {{"error",
         R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}},
       {},
       "Overloaded"},
      {"error event without a usable message",
       {{"error", R"("boom")"}},
       {},
       "Anthropic stream error"},
      {"error kind from the data",
       {{"message", R"({"type":"error","error":{"message":7}})"}},
       {},
       "Anthropic stream error"},
  };
  // Both parts are compared in each row: one that expects an error also fixes the chunks sent
  // before it, such as "a" ahead of the malformed event, and one that expects none fails if an
  // error turns up.
  for (const auto& c : cases) {
    Outcome outcome = run(c.events);
    EXPECT_EQ(outcome.chunks, c.chunks) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
  }
}

// ---- The quick reader ------------------------------------------------------

// Every event (event line, data) through the state machine with the quick
// reader on and off: the same chunks and errors, in order.
std::string outcomes(bool quick, const std::vector<std::pair<std::string, std::string>>& events) {
  // One state serves the whole list, and the loop goes on after an error or a done chunk. Later
  // events are therefore still compared, and a difference in what an earlier event left in the
  // state can show further down.
  AnthropicStreamState state;
  state.quick_reading = quick;
  std::string out;
  for (const auto& [name, data] : events) {
    auto step = process_anthropic_event(state, name, data);
    if (!step) {
      out += "error " + step.error().display() + "\n";
    } else if (!*step) {
      out += "nothing\n";
    } else {
      out += "content=" + (*step)->content.value_or("<none>") +
             " thinking=" + (*step)->thinking.value_or("<none>") +
             " done=" + std::to_string((*step)->done) +
             " usage=" + std::to_string((*step)->usage.has_value()) +
             " tools=" + std::to_string((*step)->tool_calls ? (*step)->tool_calls->size() : 0) +
             "\n";
    }
  }
  return out;
}

TEST(AnthropicQuickReaderTest, GivesWhatTheStrictReaderGives) {
  const std::string delta = "content_block_delta";
  // Takes a whole JSON value, quotes included, unlike `text_delta`. A caller can so pass 7 or null
  // in place of a text, or follow the value with a second `text` key.
  const auto text = [](std::string_view inner) {
    return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
           std::string(inner) + "}}";
  };
  // The checks at the end pick rows by position (7, 14, 22, 27, 35 and 37, counted from 0), so a
  // row put in before them shifts those numbers; new rows fit best at the end. Repeated keys,
  // invalid surrogates and bytes, cut data and wrong types are here because a quick match could
  // take what a full parser refuses or reads differently.
  const std::vector<std::pair<std::string, std::string>> events = {
      {"message_start",
       R"({"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":1}}})"},
      {delta, text(R"("Hello")")},
      {delta, "  " + text(R"(" wörld \"😀\" \\n")") + "\r\n"},
      {delta, text(R"("")")},
      {delta, text("7")},
      {delta, text("null")},
      {delta, text(R"("a","text":"b")")},
      {delta,
       R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}})"},
      {delta, R"({"type":"content_block_delta","delta":{"type":"text_delta"}})"},
      {delta, R"({"type":"content_block_delta","delta":{"text":"untyped"}})"},
      {delta, R"({"type":"content_block_delta","delta":"text"})"},
      {delta, R"({"type":"content_block_delta"})"},
      {delta, R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"1"},)"
              R"("delta":{"type":"text_delta","text":"2"}})"},
      {"ping",
       R"({"type":"ping","type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})"},
      {delta, R"({"type":5,"delta":{"type":"text_delta","text":"by the event line"}})"},
      {delta, R"({"delta":{"type":"text_delta","text":"no type"}})"},
      {delta, text(R"("bad \ud800 surrogate")")},
      {delta, text("\"bad \xff byte\"")},
      {delta, text(R"("x"),"n":-0)")},
      {delta, text(R"("x"),"n":1e400)")},
      {delta, text(R"("x"),"n":184467440737095516160)")},
      {delta, text(R"("x"),"deep":)" + std::string(70, '[') + std::string(70, ']'))},
      {delta, text('"' + std::string(70'000, 'x') + '"')},
      {delta, "[" + text(R"("in an array")") + "]"},
      {delta, text(R"("cut")").substr(5)},
      {delta, text(R"("trailing")") + " x"},
      // Escapes, and what the match without a parser leaves to the parser.
      {delta, text(R"("a\/b\b\f\n\r\t\\\"c")")},
      {delta, text(R"("caf\u00e9 \ud83d\ude00")")},
      {delta, text(R"("bad \a escape")")},
      {delta, text("\"raw \t tab\"")},
      {delta, text(R"("ends in \\")")},
      {delta, text(R"("x\")")},
      {delta,
       R"({"type":"content_block_delta","index":01,"delta":{"type":"text_delta","text":"z"}})"},
      {delta,
       R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"z"}})"},
      {delta, R"({"type":"content_block_delta","index":)" + std::string(400, '9') +
                  R"(,"delta":{"type":"text_delta","text":"z"}})"},
      {delta,
       R"({"type":"content_block_delta","index":3,"delta":{"type":"thinking_delta","thinking":"t\n"}})"},
      {delta,
       R"({"type":"content_block_delta","index":3,"delta":{"type":"thinking_delta","text":"t"}})"},
      {"content_block_start",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"f","input":{}}})"},
      {delta,
       R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{}"}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
      {"message_delta",
       R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":4}})"},
      {"error", R"({"type":"error","error":{"message":"overloaded"}})"},
      {"message_stop", R"({"type":"message_stop"})"},
  };
  // No row states its expected outcome: the strict reader supplies it, and the quick run has to
  // match it line for line.
  const std::string strict = outcomes(false, events);
  EXPECT_EQ(outcomes(true, events), strict);
  // Guards against two texts that are equal but say nothing, for example an error on every line.
  // The space after Hello is the one written before `thinking=`.
  EXPECT_NE(strict.find("content=Hello "), std::string::npos) << strict;

  // The quick reader itself takes the common deltas and leaves the rest.
  AnthropicFastReader quick;
  EXPECT_EQ(quick.read_delta(text(R"("Hello")")).value().content, "Hello");
  EXPECT_EQ(quick.read_delta(events[7].second).value().thinking, "hm");
  // `read_delta` gets only the data and not the event line, so with a `type` of 5 it has nothing
  // to tell the kind by.
  EXPECT_FALSE(quick.read_delta(events[14].second));  // type not a text
  EXPECT_FALSE(quick.read_delta(events[37].second));  // not a delta
  // The text alone is 70,000 bytes, above the limit of 65,536.
  EXPECT_FALSE(quick.read_delta(events[22].second));  // larger than 64 KiB
  EXPECT_EQ(quick.read_delta(text(R"("a\/\"b")")).value().content, "a/\"b");
  EXPECT_EQ(quick.read_delta(events[27].second).value().content, "café 😀");  // by the parser
  EXPECT_EQ(quick.read_delta(events[35].second).value().thinking, "t\n");
}

}  // namespace
}  // namespace tarsk::providers
