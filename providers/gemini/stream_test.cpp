/*
 * Tests the Gemini stream state machine from raw event text to chat chunks, with quick reading
 * switched on and off. The run helper carries most of it: it feeds events one by one to
 * process_gemini_event, closes with finish_gemini_stream and gathers chunks and error in an
 * Outcome. One test compares outcomes with a table of expected ones, another takes the strict path
 * as the reference for the quick one. Tool call ids come from an injected tick source, which makes
 * them predictable.
 */
#include "providers/gemini/stream.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/json/parse.hpp"

namespace tarsk::providers {
namespace {

using core::FinishReason;
using core::TokenUsage;

TEST(GeminiToolCallIdsTest, EachIdOfAReplyIsLargerThanTheOneBefore) {
  std::vector<std::uint64_t> ticks = {500, 500, 499, 900};
  std::size_t next = 0;
  // The lambda reads the local ticks by reference and moves on one entry per call, so the four
  // entries allow four calls at most.
  GeminiToolCallIds ids([&] { return ticks[next++]; });
  EXPECT_EQ(ids.next(), "gemini_500");
  // A repeated or backward tick gives the last id plus one: the second 500 becomes 501 and 499
  // becomes 502. At 900 the clock is ahead again and is used as it is.
  EXPECT_EQ(ids.next(), "gemini_501");
  EXPECT_EQ(ids.next(), "gemini_502");
  EXPECT_EQ(ids.next(), "gemini_900");

  // With the default tick source the values are unknown, so only the prefix and the order are
  // checked.
  GeminiToolCallIds real;
  const std::string first = real.next();
  const std::string second = real.next();
  ASSERT_TRUE(first.starts_with("gemini_"));
  // Skips the seven characters of "gemini_" and compares numbers, because as text "1000" would
  // sort before "999".
  EXPECT_LT(std::stoull(first.substr(7)), std::stoull(second.substr(7)));
}

// Both fields can be filled: chunks produced before a failure stay, so a test can check what was
// delivered ahead of the error.
struct Outcome {
  std::vector<core::ChatStreamChunk> chunks;
  std::optional<std::string> error;
};

// Feeds the events' data, then ends the stream as the server would.
Outcome run(const std::vector<std::string>& events, bool quick = true) {
  // The clock stands still, so the ids of one run count up from it: gemini_1000, gemini_1001. It
  // is declared before the state, whose id source refers to it.
  std::uint64_t tick = 1000;
  GeminiStreamState state;
  state.ids = GeminiToolCallIds([&] { return tick; });
  state.quick_reading = quick;
  Outcome out;
  for (const std::string& data : events) {
    // There are three results: an error, success without a chunk (a blank event such as " \n"),
    // and success with one.
    auto step = process_gemini_event(state, data);
    if (!step) {
      out.error = step.error().message();
      // A failed event ends the run without finish_gemini_stream, so the error reported is that of
      // the event and not one about a missing end.
      return out;
    }
    if (*step) out.chunks.push_back(**step);
  }
  // The closing chunk exists only if the events gave a reason to finish; otherwise this step
  // yields the error about a missing terminal event.
  auto last = finish_gemini_stream(state);
  if (last) {
    out.chunks.push_back(*last);
  } else {
    out.error = last.error().message();
  }
  return out;
}

core::ChatStreamChunk chunk(std::optional<std::string> content,
                            std::optional<std::string> thinking = {},
                            std::optional<TokenUsage> usage = {}) {
  core::ChatStreamChunk out;
  out.content = std::move(content);
  out.thinking = std::move(thinking);
  out.usage = usage;
  return out;
}

// The closing chunk carries no text. It repeats the latest usage, so a stream without usage
// figures expects nullopt here.
core::ChatStreamChunk last(FinishReason reason, std::optional<TokenUsage> usage) {
  core::ChatStreamChunk out;
  out.done = true;
  out.finish_reason = reason;
  out.usage = usage;
  return out;
}

// The extra text lands inside the candidate object, after its content, so it has to start with a
// comma, as in ,"finishReason":"STOP".
std::string candidate(std::string_view parts, std::string_view extra = "") {
  return R"({"candidates":[{"content":{"role":"model","parts":[)" + std::string(parts) + "]}" +
         std::string(extra) + "}]}";
}

TEST(GeminiStreamTest, StateMachine) {
  // The expected result of an event with two text parts, an image and two calls: the part marked
  // as thought goes to thinking, the plain one to content, and the image and the part without text
  // leave no trace. The calls take ids in part order.
  core::ChatStreamChunk mixed = chunk("say", "think");
  mixed.tool_calls = std::vector<core::ToolCall>{{"gemini_1000", "function", {"f", R"({"a":1})"}},
                                                 {"gemini_1001", "function", {"g", "{}"}}};
  // Each row gives events, the chunks expected before any error, and the error, if one is due.
  // Counts the event leaves out are expected as zero: a lone promptTokenCount of 9 gives {9, 0,
  // 0}. An event with nothing to show still gives an empty chunk.
  const struct {
    std::string_view name;
    std::vector<std::string> events;
    std::vector<core::ChatStreamChunk> chunks;
    std::optional<std::string> error;
  } cases[] = {
      {"text per event, usage replaced, finish reason held to the end",
       {candidate(R"({"text":"Hel"})"),
        R"({"candidates":[{"content":{"parts":[{"text":"lo"}]}}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":1,"totalTokenCount":4}})",
        " \n", candidate(R"({"text":"!"})", R"(,"finishReason":"STOP")"),
        R"({"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":5}})"},
       {chunk("Hel"), chunk("lo", {}, TokenUsage{3, 1, 4}), chunk("!"),
        chunk({}, {}, TokenUsage{3, 2, 5}), last(FinishReason::Stop, TokenUsage{3, 2, 5})},
       {}},
      {"reasoning and answer in one chunk; function calls in part order; later candidates unused",
       {R"({"candidates":[{"content":{"parts":[{"text":"think","thought":true},{"text":"say"},{"thought":true},)"
        R"({"inlineData":{"mimeType":"image/png","data":"AA=="}},{"functionCall":{"name":"f","args":{"a":1}}},)"
        R"({"functionCall":{"name":"g","args":{}}}]},"finishReason":"MAX_TOKENS"},{"content":{"parts":[{"text":"other"}]}}]})"},
       {mixed, last(FinishReason::OutputLimit, std::nullopt)},
       {}},
      {"blocked prompt: empty chunk, content filter at the end",
       {R"({"promptFeedback":{"blockReason":"SAFETY"},"usageMetadata":{"promptTokenCount":9}})"},
       {chunk({}, {}, TokenUsage{9, 0, 0}), last(FinishReason::ContentFilter, TokenUsage{9, 0, 0})},
       {}},
      {"a later finish reason replaces a pending content filter; unspecified or empty block "
       "reasons do not count",
       {R"({"promptFeedback":{"blockReason":"OTHER"},"candidates":[{"finishReason":"STOP"}]})",
        R"({"promptFeedback":{"blockReason":"BLOCK_REASON_UNSPECIFIED"}})",
        R"({"promptFeedback":{"blockReason":""}})"},
       {chunk({}), chunk({}), chunk({}), last(FinishReason::Stop, std::nullopt)},
       {}},
      {"no finish reason",
       {candidate(R"({"text":"Half"})")},
       {chunk("Half")},
       "Stream ended without a protocol terminal event"},
      {"no events", {}, {}, "Stream ended without a protocol terminal event"},
      {"[DONE] is not JSON",
       {candidate(R"({"text":"a"})", R"(,"finishReason":"STOP")"), "[DONE]"},
       {chunk("a")},
       "Malformed stream event"},
      {"a function call without args",
       {candidate(R"({"functionCall":{"name":"f"}})")},
       {},
       "Malformed stream event"},
      {"a content without parts",
       {R"({"candidates":[{"content":{"role":"model"}}]})"},
       {},
       "Malformed stream event"},
      {"an error with a message",
       {R"({"error":{"code":500,"message":"Internal"},"candidates":[]})"},
       {},
       "Internal"},
      {"an error given as text", {R"({"error":"bad"})"}, {}, "Gemini stream error"},
      {"an error whose message is a number",
       {R"({"error":{"message":5}})"},
       {},
       "Gemini stream error"},
      {"an error given as null is none",
       {R"({"error":null,"candidates":[{"finishReason":"SAFETY"}]})"},
       {chunk({}), last(FinishReason::ContentFilter, std::nullopt)},
       {}},
  };
  for (const auto& c : cases) {
    // Each row must hold in both modes, so its expectations may not depend on which reader took
    // the event.
    for (const bool quick : {true, false}) {
      Outcome outcome = run(c.events, quick);
      EXPECT_EQ(outcome.chunks.size(), c.chunks.size()) << c.name << " quick " << quick;
      EXPECT_EQ(outcome.error, c.error) << c.name << " quick " << quick;
      // The size check above does not stop the test, so the loop stays within the shorter list and
      // still shows which chunks differ.
      for (std::size_t i = 0; i < std::min(outcome.chunks.size(), c.chunks.size()); ++i) {
        EXPECT_EQ(outcome.chunks[i], c.chunks[i]) << c.name << " chunk " << i;
      }
    }
  }
}

TEST(GeminiStreamTest, TheQuickReaderGivesWhatTheStrictReaderGives) {
  // Wraps parts in a reply with extra keys such as index and modelVersion, which the quick reader
  // has to pass over. The rest goes before the last brace and must begin with a comma.
  const auto text = [](std::string_view parts, std::string_view rest = "") {
    return R"({"candidates":[{"content":{"parts":[)" + std::string(parts) +
           R"(],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":12,)"
           R"("totalTokenCount":12,"promptTokensDetails":[{"modality":"TEXT","tokenCount":12}]},)"
           R"("modelVersion":"gemini-2.5-flash","responseId":"r1")" +
           std::string(rest) + "}";
  };
  // Checks further down pick events by position (0, 2, 11 and 21), so new ones belong at the end.
  // The entries probe edges: the largest 32-bit count and the one after it, 70,000 characters
  // against the 64 KiB limit, doubled keys, and text cut off at the front.
  const std::string events[] = {
      text(R"({"text":"Hello"})"),
      "\r\n " + text(R"({"text":" wörld \"😀\" \\n"})") + " \t",
      text(R"({"text":"think","thought":true},{"text":"say","thought":false})"),
      text(R"({"text":"a","thought":null},{"text":null})"),
      text(R"({"text":""})"),
      text(R"({"text":"a"})", R"(,"modelVersion":"again")"),
      text(R"({"text":"a"})", R"(,"usageMetadata":null)"),
      text(R"({"text":"a","text":"b"})"),
      text(R"({"text":5})"),
      text(R"({"text":"a","thought":"yes"})"),
      text(R"({"text":"a","inlineData":null,"functionCall":null})"),
      text(R"({"functionCall":{"name":"f","args":{"a":1}}})"),
      text(R"(["as","array"])"),
      R"({"candidates":[["content","STOP"]]})",
      R"({"candidates":[{"finishReason":"STOP","finishReason":"STOP"}]})",
      R"({"candidates":[{"finishReason":7}]})",
      R"({"candidates":[{"content":null,"finishReason":null}],"error":null,"promptFeedback":null})",
      R"({"candidates":null})",
      R"({"candidates":{}})",
      R"({"candidates":[{"content":{"role":"model"}}]})",
      R"({"candidates":[{"content":{"parts":[],"role":5}}]})",
      R"({"promptFeedback":{"blockReason":"SAFETY"}})",
      R"({"error":{"message":"quota"}})",
      R"({"usageMetadata":{"promptTokenCount":4294967295,"candidatesTokenCount":null}})",
      R"({"usageMetadata":{"promptTokenCount":4294967296}})",
      R"({"usageMetadata":{"promptTokenCount":-0}})",
      R"({"usageMetadata":{"promptTokenCount":0,"x":-0}})",
      R"({"usageMetadata":{"promptTokenCount":0,"x":"-0"}})",
      R"({"usageMetadata":{"promptTokenCount":5.0}})",
      R"({"usageMetadata":{"promptTokenCount":-3}})",
      R"({"usageMetadata":{"totalTokenCount":1,"totalTokenCount":2}})",
      R"({"usageMetadata":[1,2,3]})",
      text(R"({"text":"bad \ud800"})"),
      text("{\"text\":\"bad \xff\"}"),
      text(R"({"text":")" + std::string(70'000, 'x') + "\"}"),
      text(R"({"text":"a"})", R"(,"deep":)" + std::string(70, '[') + std::string(70, ']')),
      text(R"({"text":"a"})").substr(3),
      "[" + text(R"({"text":"a"})") + "]",
      "[DONE]",
  };
  for (const std::string& data : events) {
    // Events without a finish reason end in the same missing-end error in both modes, so for those
    // the chunks are the telling comparison.
    const Outcome quick = run({data}, true);
    const Outcome strict = run({data}, false);
    EXPECT_EQ(quick.error, strict.error) << data;
    EXPECT_EQ(quick.chunks, strict.chunks) << data;
  }

  // The quick reader itself takes the common events and leaves the rest.
  GeminiFastReader reader;
  // The loop above would also pass if the quick reader declined everything, because the strict one
  // would then answer. Direct calls show that it really takes the common events.
  auto common = reader.read(events[0]);
  ASSERT_TRUE(common);
  EXPECT_EQ(*common, read_gemini_response(events[0]).value());
  EXPECT_TRUE(reader.read(events[2]));
  EXPECT_FALSE(reader.read(events[11]));  // a function call
  EXPECT_FALSE(reader.read(events[21]));  // prompt feedback
}

}  // namespace
}  // namespace tarsk::providers
