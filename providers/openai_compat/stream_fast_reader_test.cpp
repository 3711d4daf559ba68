// The quick chunk reader against the strict one: it reads the common chunks
// into the same record, leaves everything unusual to the strict reader, and
// the stream parser gives the same items either way. And the strict
// reader's reading straight from simdjson's document against the reading of
// the built JSON value it stands in for.

#include "providers/openai_compat/stream_fast_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/parse.hpp"
#include "providers/openai_compat/shared_records.hpp"
#include "providers/openai_compat/stream.hpp"
#include "providers/openai_compat/stream_direct_reader.hpp"
#include "providers/openai_compat/stream_strict_reader.hpp"

namespace tarsk::providers {
namespace {

using Reading = OpenAiCompatStreamParser::Reading;

// What a chat-completions service streams, as the benchmark's recording has
// it: the envelope around each choice.
std::string chunk(std::string_view choice, std::string_view usage = "null") {
  return fmt::format(
      R"({{"id":"chatcmpl-BQ7xZk3mT9vWc2LdRfHs8pYnEaJ4u","object":"chat.completion.chunk",)"
      R"("created":1745923012,"model":"gpt-4o-2024-08-06","service_tier":"default",)"
      R"("system_fingerprint":"fp_f5bdcc3276","choices":[{}],"usage":{}}})",
      choice, usage);
}

// The strict reader's record, without the extra fields the quick reader
// leaves out.
std::optional<OpenAIResponse> strict_record(std::string_view data) {
  auto parsed = base::json::parse(data);
  if (!parsed) return std::nullopt;
  auto reply = read_openai_response(*parsed);
  if (!reply) return std::nullopt;
  for (auto& choice : reply->choices) {
    if (choice.delta) choice.delta->extra_fields.clear();
    if (choice.message) choice.message->extra_fields.clear();
  }
  return std::move(*reply);
}

std::string describe(const std::vector<ChunkItem>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!item) {
      out += "error:" + item.error().display() + "\n";
      continue;
    }
    out += fmt::format("content={} thinking={} done={} usage={} tools={} finish={}\n",
                       item->content.value_or("-"), item->thinking.value_or("-"), item->done,
                       item->usage.has_value(), item->tool_calls.has_value(),
                       item->finish_reason.has_value());
  }
  return out;
}

// The items each reading gives for a sequence of events, the end of the
// body included.
std::vector<ChunkItem> run(Reading reading, const std::vector<std::string>& events) {
  OpenAiCompatStreamParser parser(reading);
  std::vector<ChunkItem> items;
  for (const auto& event : events) {
    if (parser.on_event(event, items)) return items;
  }
  items.push_back(parser.on_end());
  return items;
}

// The items of two readings of the same events, told apart when they differ.
::testing::AssertionResult same_items(Reading one, Reading other,
                                      const std::vector<std::string>& events) {
  const auto first = run(one, events);
  const auto second = run(other, events);
  if (first == second) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "one:\n"
                                       << describe(first) << "the other:\n"
                                       << describe(second);
}

::testing::AssertionResult same_items_either_way(const std::vector<std::string>& events) {
  return same_items(Reading::Quick, Reading::Strict, events);
}

// Where the quick reader gives a record, the strict one gives the same.
::testing::AssertionResult reads_as_the_strict_reader(FastChunkReader& fast,
                                                      std::string_view event) {
  const std::string_view data = trim_ascii_white_space(event);
  auto quick = fast.read(data);
  if (!quick) return ::testing::AssertionSuccess();
  auto strict = strict_record(data);
  if (!strict) return ::testing::AssertionFailure() << "only the quick reader reads it";
  if (*quick != *strict) return ::testing::AssertionFailure() << "the records differ";
  return ::testing::AssertionSuccess();
}

// The quick reader gives a record, and the strict one gives the same.
::testing::AssertionResult taken_as_the_strict_reader_takes_it(FastChunkReader& fast,
                                                               std::string_view event) {
  if (!fast.read(trim_ascii_white_space(event))) {
    return ::testing::AssertionFailure() << "the quick reader leaves it";
  }
  return reads_as_the_strict_reader(fast, event);
}

TEST(FastChunkReader, ReadsTheCommonChunksAsTheStrictReaderDoes) {
  const std::vector<std::string> events = {
      chunk(R"({"index":0,"delta":{"role":"assistant","content":"","refusal":null},)"
            R"("logprobs":null,"finish_reason":null})"),
      chunk(R"({"index":0,"delta":{"content":" caf\u00e9 \"quoted\" path\\to\n"},)"
            R"("logprobs":null,"finish_reason":null})"),
      chunk(R"({"index":0,"delta":{"content":"日本語 😀"},"logprobs":null,"finish_reason":null})"),
      chunk(R"({"index":0,"delta":{"reasoning_content":"plan","content":null}})"),
      chunk(R"({"index":0,"delta":{"reasoning":"r"},"finish_reason":"length"})"),
      chunk(
          R"({"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_Xk2pQ9rT","type":"function",)"
          R"("function":{"name":"save_notes","arguments":""}}]},"finish_reason":null})"),
      chunk(R"({"index":0,"delta":{"tool_calls":[{"index":3,"function":{"arguments":"{\"a\""}},)"
            R"({"index":18446744073709551615,"id":null,"type":null,"function":null}]}})"),
      chunk(R"({"index":0,"delta":{},"finish_reason":"tool_calls"})"),
      chunk(R"({"delta":null,"message":{"content":"whole","tool_calls":null}})"),
      chunk(R"({"delta":{"content":"a"}},{"delta":{"content":"b"},"finish_reason":"stop"})"),
      chunk(R"({"delta":{"content":"u"}})",
            R"({"prompt_tokens":1234,"completion_tokens":0,"total_tokens":4294967295,)"
            R"("prompt_tokens_details":{"cached_tokens":0}})"),
      R"( {"choices":[{"delta":{"content":"bare"}}],"id":null,"model":null,"id2":1,"id2":2} )",
      // Keys written with escapes, escapes of every kind, a NUL and a pair
      // of surrogates.
      R"({"ch\u006fices":[{"d\u0065lta":{"c\u006Fntent":"\u0000\/\b\f\r\t\ud83d\ude00\u20AC"}}]})",
      // Missing fields: no delta or message, a tool call without index or
      // function, a usage record with some counts or none.
      R"({"choices":[{"index":0}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"id":"c"},{}]}}]})",
      R"({"choices":[{"delta":{}}],"usage":{"prompt_tokens":5}})",
      R"({"choices":[{"delta":{"content":"x"}}],"usage":{}})",
      // Unknown fields of every kind, at every level, nested, repeated.
      R"({"x":{"error":{"message":"not ours"},"a":1,"a":[1,-0.5e-3,true,false,null,{}]},)"
      R"("choices":[{"logprobs":{"content":[{"token":"a","bytes":[97],"logprob":-0.1}]},)"
      R"("delta":{"role":"assistant","refusal":null,"audio":{"id":"a"},"content":"y"},"z":"\""}],)"
      R"("created":1.5})",
  };
  FastChunkReader fast;
  for (const auto& event : events) {
    EXPECT_TRUE(taken_as_the_strict_reader_takes_it(fast, event)) << event;
  }
  EXPECT_TRUE(same_items_either_way(events));
}

TEST(FastChunkReader, LeavesTheUnusualToTheStrictReader) {
  const std::vector<std::string> events = {
      R"({"error":null,"choices":[{"delta":{"content":"a"}}]})",
      R"({"error":{"message":"quota"},"choices":[{"delta":{"content":"a"}}]})",
      R"({"choices":[],"usage":{"total_tokens":9},"candidates":[{"finishReason":"STOP"}]})",
      R"({"usage":{"total_tokens":9}})",
      R"({"choices":null})",
      R"({"choices":[[{"content":"array form"}]]})",
      R"([null,null,[{"delta":{"content":"array form"}}]])",
      "\xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"bom\"}}]}",
      R"({"choices":[{"delta":{"content":"look","images":[]}}]})",
      R"({"choices":[{"delta":{"text":"alternative"}}]})",
      R"({"choices":[{"delta":{"content":null,"parts":[{"text":"p"}]}}]})",
      R"({"choices":[{"delta":{"reasoning_details":[["array form"]]}}]})",
      R"({"choices":[{"delta":{"reasoning_details":[{"text":"a","text":"b"}]}}]})",
      R"({"choices":[{"delta":{"reasoning_details":"x"}}]})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"choices":[{"delta":{"content":"a"},"delta":{}}]})",
      R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":-0,"function":{"name":"f"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1.0,"function":{"name":"f"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"name":"f"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":)" +
          std::string(70, '[') + std::string(70, ']') + "}}]}}]}",
      R"({"choices":[{"delta":{"content":"a"}}],"usage":{"total_tokens":4294967296}})",
      R"({"choices":[{"delta":{"content":"a"}}],"usage":[1,2,3]})",
      R"({"choices":[{"delta":{"content":"a"}}],"id":5})",
      R"({"choices":[{"delta":{"content":"a"},"finish_reason":1}]})",
      R"({"choices":[{"delta":{"content":"\ud800"}}]})",
      R"({"choices":[{"delta":{"content":"a"}}],"x":)" + std::string(100, '[') +
          std::string(100, ']') + "}",
      R"({"choices":[{"delta":{"content":"a"}}],"x":nul})",
      R"({"choices":[{"delta":{"content":"a"}}]} trailing)",
      "{\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}",
      chunk(R"({"delta":{"content":")" + std::string(FastChunkReader::kMaxEventBytes, 'x') +
            R"("}})"),
  };
  FastChunkReader fast;
  for (const auto& event : events) {
    EXPECT_FALSE(fast.read(trim_ascii_white_space(event)).has_value()) << event;
    EXPECT_TRUE(same_items_either_way({event})) << event;
  }
}

// Content and reasoning given as parts, as some OpenAI-compatible services
// send them, nested or not: the quick reader takes them, and reads them as
// the strict reader reads them (the text-value rule: each object's text is
// that of the first of its keys, in the rule's order, that gives any; of a
// key written twice, the first).
TEST(FastChunkReader, ReadsContentPartsOfAnyNestingAsTheStrictReaderDoes) {
  const std::vector<std::string> values = {
      R"(["a","b"])",
      R"(7)",
      R"(true)",
      R"([])",
      R"({"text":"an object"})",
      R"([{"type":"text","text":"Hello"},{"type":"text","text":" there"}])",
      R"([{"type":"thinking","thinking":[{"type":"text","text":"mull it over"}]},)"
      R"({"type":"text","text":"the answer"}])",
      R"([{"type":"thinking","thinking":[{"type":"text","text":"only thought"}]}])",
      R"([{"value":"v","text":""},{"output_text":"o","parts":[{"content":"c"}]}])",
      R"([{"text":"","text":"second"}])",
      R"([{"text":"first","text":"second"}])",
      R"([{"part":"p","delta":{"text":null},"content":[1,null,{"text":"c"}]}])",
      R"([[[[{"delta":{"content":[{"part":"deep"}]}}]]]])",
      R"([{"t\u0065xt":"caf\u00e9 \ud83d\ude00 \"q\""}, "日本語"])",
      R"([ {"type" : "text" , "text" : "spaced"} ])",
  };
  FastChunkReader fast;
  for (const std::string& value : values) {
    for (const char* key : {"content", "reasoning_content", "reasoning"}) {
      const std::string event = chunk(fmt::format(
          R"({{"index":0,"delta":{{"{}":{}}},"logprobs":null,"finish_reason":null}})", key, value));
      EXPECT_TRUE(taken_as_the_strict_reader_takes_it(fast, event)) << event;
      EXPECT_NE(fast.read_shown(event), nullptr) << event;
      EXPECT_TRUE(same_items_either_way({event})) << event;
    }
  }
  // Parts nested deeper than the quick reader goes are the strict reader's.
  const std::string deep = chunk(R"({"index":0,"delta":{"content":)" + std::string(70, '[') +
                                 R"("x")" + std::string(70, ']') + "}}");
  EXPECT_FALSE(fast.read(deep).has_value());
  EXPECT_TRUE(same_items_either_way({deep}));
}

// Reasoning details and tool calls whose arguments are not a string, as
// OpenAI-compatible routers send them: the quick reader takes them and
// reads them as the strict reader does (a detail's "text" by the text-value
// rule, the other keys passed over; arguments as their compact JSON text).
TEST(FastChunkReader, ReadsReasoningDetailsAndObjectArgumentsAsTheStrictReaderDoes) {
  const std::vector<std::string> deltas = {
      R"({"content":null,"reasoning":"r","reasoning_details":[{"type":"reasoning.text",)"
      R"("text":"think","signature":null,"format":"unknown","index":0}]})",
      R"({"content":"","reasoning_details":[{"type":"reasoning.summary","summary":"s",)"
      R"("format":"openai-responses-v1","index":0}]})",
      R"({"reasoning_details":[{"type":"reasoning.encrypted","data":"x"},{"text":""},)"
      R"({"text":[{"type":"text","text":"in parts"}]},{"text":null},{}]})",
      R"({"reasoning_details":[]})",
      R"({"reasoning_details":null,"content":"c"})",
      R"({"reasoning_details":[{"text":"caf\u00e9 \"q\" 日本"}],"content":"after"})",
      R"({"tool_calls":[{"index":1,"id":"call_0","type":"function","function":{"name":"f",)"
      R"("arguments":{"notes":"part 0","tags":["a","b"],"draft":true}}}]})",
      R"({"tool_calls":[{"index":0,"function":{"arguments":{ "b" : [1, 2.5, -0, 1e3, null],)"
      R"( "a" : {"\u00e9":"\n"}, "a" : 2 }}}]})",
      R"({"tool_calls":[{"index":0,"function":{"arguments":[]}}]})",
      R"({"tool_calls":[{"index":0,"function":{"arguments":false}}]})",
      R"({"tool_calls":[{"index":0,"function":{"arguments":{"a":1}}},)"
      R"({"index":1,"function":{"arguments":"{\"x\":"}}]})",
  };
  FastChunkReader fast;
  std::vector<std::string> events;
  for (const std::string& delta : deltas) {
    const std::string event = chunk(
        fmt::format(R"({{"index":0,"delta":{},"logprobs":null,"finish_reason":null}})", delta));
    EXPECT_TRUE(taken_as_the_strict_reader_takes_it(fast, event)) << event;
    EXPECT_NE(fast.read_shown(event), nullptr) << event;
    EXPECT_TRUE(same_items_either_way({event})) << event;
    events.push_back(event);
  }
  // In turn with the other shapes, as a stream holds them.
  events.push_back(chunk(R"({"index":0,"delta":{"content":"plain"}})"));
  EXPECT_TRUE(same_items_either_way(events));
}

// Events where it is not ours to say which reader decides (the quick one
// may or may not refuse them), only that the items are the same.
TEST(FastChunkReader, GivesTheSameItemsWhereverItDecides) {
  const std::vector<std::string> events = {
      R"({"choices":[{"delta":{"content":"\udc00"}}]})",
      R"({"choices":[{"delta":{"content":"\ude00\ud83d"}}]})",
      R"({"choices":[{"delta":{"content":"\ud83d\u0041"}}]})",
      R"({"choices":[{"delta":{"content":"a"}}],"x":1e400})",
      R"({"choices":[{"delta":{"content":"a"}}],"x":-18446744073709551617})",
      R"({"choices":[{"delta":{"content":"a"}}],"x":18446744073709551616})",
      R"({"choices":[{"delta":{"content":"a:-0"}}],"usage":{"total_tokens":0}})",
      R"({"choices":[{"delta":{"content":"a"}}],"usage":{"total_tokens":-0}})",
      R"({"choices":[{"delta":{"content":"a"}}],"usage":{"total_tokens":1e1}})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":null}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":7}}]}}]})",
      R"({"choices":[{"delta":{"content":"a"},"finish_reason":null}],"usage":null,"error":false})",
      R"({"choices":[{"delta":{"content":""}}]})",
      R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"r"}}]})",
      R"({"choices":[{"delta":{"content":"a"}}]}   )",
      "{\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"\xC3\xA9\"}}]}",
      R"({"choices":[{"delta":{"content":"a"}}])",
      R"({"choices":[{"delta":{"content":"a"}}]}})",
      R"({'choices':[]})",
      R"(not json at all)",
      R"({"choices":[{"delta":{"content":[{"text":"a"},{"text":1e400}]}}]})",
      R"({"choices":[{"delta":{"content":[{"text":"a"},{"text":"\ud800"}]}}]})",
      R"({"choices":[{"delta":{"content":[{"text":"a"},]}}]})",
      R"({"choices":[{"delta":{"content":)" + std::string(130, '[') + std::string(130, ']') +
          "}}]}",
  };
  FastChunkReader fast;
  for (const auto& event : events) {
    EXPECT_TRUE(reads_as_the_strict_reader(fast, event)) << event;
    EXPECT_TRUE(same_items_either_way({event})) << event;
  }
}

// Events of one stream that differ from the one before in a single string
// (the text piece, the arguments piece) are read from the last event's
// record; those that differ in more (a string that closes early and goes
// on, another kind of value) are read afresh. Either way what the quick
// reader gives is the strict reader's record, and the items are the same.
TEST(FastChunkReader, EventsThatDifferInOneStringReadAsTheStrictReaderReadsThem) {
  const auto text = [](std::string_view piece) {
    return chunk(
        fmt::format(R"({{"index":0,"delta":{{"content":"{}"}},"finish_reason":null}})", piece));
  };
  const auto arguments = [](std::string_view piece) {
    return chunk(fmt::format(
        R"({{"index":0,"delta":{{"tool_calls":[{{"index":1,"function":{{"arguments":"{}"}}}}]}}}})",
        piece));
  };
  const std::vector<std::string> events = {
      text("Hel"),
      text("lo"),
      text(""),
      text(R"(\"q\" \\ \n \u00e9 \ud83d\ude00)"),
      text("日本語"),
      text(R"(a"},"finish_reason":"stop","x":{"y":")"),
      text(R"(a","content":"b)"),
      text(R"(\ud800)"),
      text("\x01"),
      text("\xC3"),
      text(R"(\x)"),
      text("tail"),
      chunk(R"({"index":0,"delta":{"content":7},"finish_reason":null})"),
      text("again"),
      arguments(""),
      arguments(R"({\"a\": )"),
      arguments("1}"),
      chunk(R"({"index":0,"delta":{"reasoning_content":"think","content":"shown"}})"),
      chunk(R"({"index":0,"delta":{"reasoning_content":"think","content":"more"}})"),
      chunk(R"({"index":0,"delta":{"reasoning_content":"think","content":""}})"),
      chunk(R"({"index":0,"delta":{"content":"x"},"finish_reason":"stop"})",
            R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"),
  };
  FastChunkReader fast;
  std::size_t decided = 0;
  for (const auto& event : events) {
    const ShownChunk* shown = fast.read_shown(event);
    if (shown == nullptr) continue;
    ++decided;
    auto strict = strict_record(event);
    ASSERT_TRUE(strict.has_value()) << event;
    ASSERT_FALSE(strict->choices.empty()) << event;
    EXPECT_EQ(shown->first_choice, strict->choices.front()) << event;
    EXPECT_EQ(shown->usage, strict->usage) << event;
  }
  // All but the six with a repeated key or a bad string (a number for text
  // reads as no text).
  EXPECT_EQ(decided, events.size() - 6);
  EXPECT_TRUE(same_items_either_way(events));
}

// The same for strings in content parts: events that differ from one of
// the last two read in full in one string of their parts (a thinking part's
// text, a text part's, one of two texts in one field, a text the rule takes
// or passes over by whether it is empty) read as the strict reader reads
// them, whichever shape came between.
// A reasoning stream's events differ in a string the reading passes over
// (a detail's summary) or in two strings (the reasoning and its detail's
// text), and mix four shapes, each read from the event of its shape read
// before: each reads as the strict reader reads it, strings that close
// early or are not strings included.
TEST(FastChunkReader, EventsThatDifferInAStringPassedOverOrInTwoReadAsTheStrictReaderReadsThem) {
  const auto delta = [](std::string_view fields) {
    return chunk(fmt::format(R"({{"index":0,"delta":{{{}}},"finish_reason":null}})", fields));
  };
  const auto summary = [&](std::string_view piece) {
    return delta(fmt::format(R"("content":"","reasoning_details":[{{"type":"reasoning.summary",)"
                             R"("summary":"{}","format":"openai-responses-v1","index":0}}])",
                             piece));
  };
  const auto reasoning = [&](std::string_view piece) {
    return delta(fmt::format(R"("content":null,"reasoning":"{}","reasoning_details":[{{)"
                             R"("type":"reasoning.text","text":"{}","signature":null}}])",
                             piece, piece));
  };
  const auto two = [&](std::string_view text, std::string_view detail) {
    return delta(fmt::format(R"("content":null,"reasoning":"{}","reasoning_details":[{{)"
                             R"("type":"reasoning.text","text":"{}","signature":null}}])",
                             text, detail));
  };
  const auto three = [&](std::string_view content, std::string_view text, std::string_view detail) {
    return delta(fmt::format(R"("content":"{}","reasoning":"{}","reasoning_details":[{{)"
                             R"("type":"reasoning.text","text":"{}","signature":null}}])",
                             content, text, detail));
  };
  const auto part = [&](std::string_view piece) {
    return delta(fmt::format(R"("content":[{{"type":"text","text":"{}"}}])", piece));
  };
  const auto call = [&](std::string_view piece) {
    return delta(fmt::format(R"("tool_calls":[{{"index":0,"function":{{"arguments":{{"notes":)"
                             R"("{}"}}}}}}])",
                             piece));
  };
  const struct {
    std::string event;
    bool quick;  // read by the quick reader
  } cases[] = {
      {summary("one"), true},
      {summary("two"), true},
      {summary(R"(\"q\" \u00e9 日本)"), true},
      {summary(R"(a","text":"taken)"), true},
      {summary(R"(b"},{"text":"a detail more)"), true},
      {summary(R"(a","summary":"twice)"), true},
      {summary("\xC3"), false},
      {summary(""), true},
      {reasoning("r1"), true},
      {part("p1"), true},
      {call("c1"), true},
      {summary("back"), true},
      {reasoning("r2"), true},
      {part("p2"), true},
      {summary("again"), true},
      {call("c2"), true},
      {part(""), true},
      {delta(R"("content":"","reasoning_details":[{"type":"reasoning.summary","summary":7,)"
             R"("format":"openai-responses-v1","index":0}])"),
       true},
      {summary("last"), true},
      {two("a", "b"), true},
      {two("a longer text", "x"), true},
      {two("", "y"), true},
      {two("z", ""), true},
      {two("z", R"(c"},{"text":"a detail more)"), true},
      {two(R"(q","reasoning":"twice)", "w"), false},
      {two(R"(\u00e9 \"q\")", R"(\n)"), true},
      {two("\xC3", "v"), false},
      {two("u", "v"), true},
      {three("c", "u", "v"), true},
      {three("d", "e", "f"), true},
      {three("d", "e", "g"), true},
      {two("back", "again"), true},
  };
  FastChunkReader fast;
  std::vector<std::string> events;
  for (const auto& c : cases) {
    events.push_back(c.event);
    const ShownChunk* shown = fast.read_shown(c.event);
    EXPECT_EQ(shown != nullptr, c.quick) << c.event;
    if (shown == nullptr) continue;
    auto strict = strict_record(c.event);
    ASSERT_TRUE(strict.has_value()) << c.event;
    ASSERT_FALSE(strict->choices.empty()) << c.event;
    EXPECT_EQ(shown->first_choice, strict->choices.front()) << c.event;
  }
  EXPECT_TRUE(same_items_either_way(events));
}

TEST(FastChunkReader, EventsThatDifferInOneStringOfTheirPartsReadAsTheStrictReaderReadsThem) {
  const auto delta = [](std::string_view fields) {
    return chunk(fmt::format(R"({{"index":0,"delta":{{{}}},"finish_reason":null}})", fields));
  };
  const auto thinking = [&](std::string_view piece) {
    return delta(fmt::format(R"("content":[{{"type":"thinking","thinking":[{{"type":"text",)"
                             R"("text":"{}"}}],"signature":null}}])",
                             piece));
  };
  const auto text_parts = [&](std::string_view piece) {
    return delta(fmt::format(R"("content":[{{"type":"text","text":"{}"}},{{"type":"output_text",)"
                             R"("content":[{{"type":"text","text":" "}}]}}])",
                             piece));
  };
  const auto two_texts = [&](std::string_view a, std::string_view b) {
    return delta(fmt::format(R"("content":[{{"text":"{}"}},{{"text":"{}"}}])", a, b));
  };
  const auto preferred = [&](std::string_view piece) {
    return delta(fmt::format(R"("content":[{{"value":"v","text":"{}"}}])", piece));
  };
  const auto mixed = [&](std::string_view reasoning, std::string_view content) {
    return delta(
        fmt::format(R"("reasoning_content":[{{"text":"{}"}}],"content":"{}")", reasoning, content));
  };
  const std::vector<std::string> events = {
      thinking("a"),
      thinking("bb"),
      text_parts("x"),
      thinking("ccc"),
      text_parts("yy"),
      text_parts(""),
      text_parts("zz"),
      two_texts("p", "q"),
      two_texts("pp", "q"),
      two_texts("pp", "qqq"),
      two_texts("p", "qqq"),
      two_texts("", "q"),
      two_texts("p", "q"),
      two_texts("pp", "q"),
      two_texts("p", "qq"),
      two_texts("ppp", "q"),
      two_texts("p", "q"),
      preferred("t"),
      preferred("tt"),
      preferred(""),
      preferred("u"),
      mixed("r", "c"),
      mixed("rr", "c"),
      mixed("rr", "cc"),
      mixed("r", "cc"),
      mixed("r", ""),
      thinking(R"(\u00e9\ud83d\ude00 \"q\")"),
      thinking(R"(\ud800)"),
      thinking("\xC3"),
      thinking(R"(a"}],"signature":null},{"type":"text","text":"b)"),
      thinking("end"),
  };
  FastChunkReader fast;
  for (const auto& event : events) {
    const ShownChunk* shown = fast.read_shown(event);
    if (shown == nullptr) continue;
    auto strict = strict_record(event);
    ASSERT_TRUE(strict.has_value()) << event;
    ASSERT_FALSE(strict->choices.empty()) << event;
    EXPECT_EQ(shown->first_choice, strict->choices.front()) << event;
  }
  EXPECT_TRUE(same_items_either_way(events));
}

// Every event one edit away from the common chunks (a byte removed,
// doubled, or replaced by one that changes the JSON's meaning) gives the
// same items with either reading.
TEST(FastChunkReader, EditedChunksGiveTheSameItemsEitherWay) {
  const std::vector<std::string> seeds = {
      R"({"id":"c1","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi \"x\" \u00e9"},"finish_reason":null}],"usage":null})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":0,"total_tokens":10}})",
  };
  const std::string replacements = "\"\\{}[],:0-.e n\x01\xC3";
  std::size_t decided = 0;
  std::size_t compared = 0;
  FastChunkReader fast;
  for (const auto& seed : seeds) {
    std::vector<std::string> variants;
    for (std::size_t at = 0; at < seed.size(); ++at) {
      variants.push_back(seed.substr(0, at) + seed.substr(at + 1));
      variants.push_back(seed.substr(0, at + 1) + seed.substr(at));
      for (char c : replacements) {
        std::string edited = seed;
        edited[at] = c;
        variants.push_back(std::move(edited));
      }
    }
    for (const auto& variant : variants) {
      if (fast.read(trim_ascii_white_space(variant))) ++decided;
      ++compared;
      ASSERT_TRUE(reads_as_the_strict_reader(fast, variant)) << variant;
      ASSERT_TRUE(same_items_either_way({variant})) << variant;
    }
  }
  // The quick reader did read a good share of them itself.
  EXPECT_GT(decided, compared / 10);
}

// The strict reader's reading straight from simdjson's document against the
// reading of the built JSON value it stands in for: every event gives the
// same items either way, and the events it can vouch for are read from the
// document, never handed to the built value.

using Outcome = DirectChunkReader::Outcome;

::testing::AssertionResult same_items_as_the_built_value(const std::vector<std::string>& events) {
  return same_items(Reading::StrictDocument, Reading::StrictTree, events);
}

std::string delta_chunk(std::string_view delta, std::string_view rest = "") {
  return fmt::format(R"({{"id":"c1","model":"m","choices":[{{"index":0,"delta":{}{}}}]}})", delta,
                     rest);
}

TEST(DirectChunkReader, ReadsEveryShapeAsTheBuiltValueIsRead) {
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const std::string large =
      delta_chunk(fmt::format(R"({{"content":"{}"}})", std::string(std::size_t{70} << 10, 'x')));
  const struct {
    std::string event;
    Outcome outcome;
  } cases[] = {
      // What services send, extra members and every value kind included.
      {delta_chunk(R"({"role":"assistant","content":"","refusal":null})",
                   R"(,"finish_reason":null)"),
       Outcome::Shown},
      {delta_chunk(R"({"content":" caf\u00e9 \"q\" \ud83d\ude00"})"), Outcome::Shown},
      {delta_chunk(R"({"reasoning_content":"plan","reasoning":"r","content":null})"),
       Outcome::Shown},
      {delta_chunk(R"({"reasoning_details":[{"text":"a"},["b"],{"text":{"content":"c"}}]})"),
       Outcome::Shown},
      {delta_chunk(R"({"content":[{"type":"text","text":"a"},{"parts":[{"value":"b"}]},7,null]})"),
       Outcome::Shown},
      {delta_chunk(R"({"content":{"text":"","content":"second"}})"), Outcome::Shown},
      {delta_chunk(R"({"content":7})"), Outcome::Shown},
      {delta_chunk(R"({"role":"a","role":"b","audio":{"x":[1,-2,0.5,1e3,true]},"content":"c"})"),
       Outcome::Shown},
      {delta_chunk(R"({"content":"see","images":[{"type":"image_url",)"
                   R"("image_url":{"url":"data:image/png;base64,AAAA"}}]})"),
       Outcome::Shown},
      {delta_chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
                   R"("function":{"name":"f","arguments":""}}]})"),
       Outcome::Shown},
      {delta_chunk(
           R"({"tool_calls":[{"index":1,"function":{"arguments":{"a":[1,2.5,"x",null]}}}]})"),
       Outcome::Shown},
      {delta_chunk(R"({"tool_calls":[[0,"c","function",["f","{}"]],[2,null,null,null]]})"),
       Outcome::Shown},
      {delta_chunk(R"({"tool_calls":[{"index":0,"function":["g"]}]})"), Outcome::Shown},
      {delta_chunk(R"({"tool_calls":null,"reasoning_details":null})"), Outcome::Shown},
      {R"({"choices":[{"message":{"content":"whole"},"delta":null,"finish_reason":"stop"}]})",
       Outcome::Shown},
      {R"({"choices":[[null,{"content":"array form"},"stop"]]})", Outcome::Shown},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}],"usage":[1,2,3]})",
       Outcome::Shown},
      {R"({"choices":[{"delta":{}}],"usage":[]})", Outcome::Shown},
      {R"({"choices":[{"delta":{}}],"usage":{"prompt_tokens":4294967295}})", Outcome::Shown},
      {R"({"error":null,"choices":[{"delta":{"content":"a"}}],"error":"later"})", Outcome::Shown},
      {R"({"choices":[{"delta":{"content":"a"}}],"x":{"error":"not ours"}})", Outcome::Shown},
      // A "-0" is a floating-point number to the strict reader, but only a
      // zero integer read can be one.
      {delta_chunk(R"({"content":"a","x":-0.0})"), Outcome::Shown},
      {delta_chunk(R"({"content":"[-0","tool_calls":[{"index":1}]})"), Outcome::Shown},
      // A "-0" inside a string leaves a zero as it is.
      {delta_chunk(R"({"content":"[-0","tool_calls":[{"index":0}]})"), Outcome::Shown},
      // Read from the document, decided by the built value: error
      // payloads, replies without choices, Gemini-shaped chunks, and
      // replies the record reader refuses.
      {R"({"error":{"message":"boom"},"choices":[{"delta":{"content":"a"}}]})", Outcome::Value},
      {R"({"choices":[{"delta":{"content":"a"}}],"error":"plain"})", Outcome::Value},
      {R"({"error":{"code":1}})", Outcome::Value},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
       Outcome::Value},
      {R"({"candidates":[{"content":{"parts":[{"text":"hi"},{"text":"t","thought":true}]},)"
       R"("finishReason":"STOP"}],"usageMetadata":{"totalTokenCount":3}})",
       Outcome::Value},
      {R"({"choices":null})", Outcome::Value},
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", Outcome::Value},
      {delta_chunk(R"({"content":"a","content":"b"})"), Outcome::Value},
      {delta_chunk(R"({"tool_calls":[{"index":-1}]})"), Outcome::Value},
      {delta_chunk(R"({"tool_calls":[{"index":1.0}]})"), Outcome::Value},
      {delta_chunk(R"({"tool_calls":[[0,"c","function"]]})"), Outcome::Value},
      {delta_chunk(R"({"tool_calls":[{"function":[]}]})"), Outcome::Value},
      {delta_chunk(R"({"tool_calls":{}})"), Outcome::Value},
      {delta_chunk(R"({"reasoning_details":"x"})"), Outcome::Value},
      {delta_chunk("[]"), Outcome::Value},
      {R"({"choices":[[null,{"content":"a"}]]})", Outcome::Value},
      {R"({"choices":[[null,null,null,null]]})", Outcome::Value},
      {R"({"choices":[{"delta":{}}],"usage":{"total_tokens":4294967296}})", Outcome::Value},
      {R"({"choices":[{"delta":{}}],"usage":[1,2,3,4]})", Outcome::Value},
      {R"({"choices":[{"delta":{},"finish_reason":1}]})", Outcome::Value},
      {R"({"id":7,"choices":[{"delta":{}}]})", Outcome::Value},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":[]}]})", Outcome::Value},
      // Left to the built value: what simdjson cannot read the same way.
      {delta_chunk(R"({"tool_calls":[{"index":-0}]})"), Outcome::Undecided},
      {delta_chunk(R"({"content":"a","x":[-0]})"), Outcome::Undecided},
      {delta_chunk(R"({"content":"a","x":)" + deep + "}"), Outcome::Undecided},
      {delta_chunk(R"({"content":"a","x":18446744073709551616})"), Outcome::Undecided},
      {large, Outcome::Undecided},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}", Outcome::Undecided},
      {R"({"choices":[{"delta":{"content":"a"}}]} x)", Outcome::Undecided},
      {R"([null,null,[{"delta":{"content":"array reply"}}],null])", Outcome::Undecided},
      {"not json", Outcome::Undecided},
  };
  DirectChunkReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.substr(0, 200));
    base::json::Json value;
    EXPECT_EQ(reader.read(c.event, value), c.outcome);
    if (c.outcome == Outcome::Value) {
      EXPECT_EQ(value, *base::json::parse(c.event));
    }
    EXPECT_TRUE(same_items_as_the_built_value({c.event}));
  }
}

// A whole reply, tool call pieces and the terminal item included, and a
// stream that the reader takes over from the built value and back.
TEST(DirectChunkReader, AWholeStreamGivesTheItemsOfTheBuiltValue) {
  const std::vector<std::string> events = {
      delta_chunk(R"({"role":"assistant","content":""})"),
      delta_chunk(R"({"content":"Hel"})"),
      delta_chunk(R"({"content":"lo","x":-0})"),
      delta_chunk(R"({"reasoning_content":"hm"})"),
      delta_chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
                  R"("function":{"name":"f","arguments":"{\"a\""}}]})"),
      delta_chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]})"),
      delta_chunk("{}", R"(,"finish_reason":"tool_calls")"),
      R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
      "[DONE]",
  };
  EXPECT_TRUE(same_items_as_the_built_value(events));
  EXPECT_EQ(run(Reading::Quick, events), run(Reading::StrictTree, events));
  const auto items = run(Reading::Strict, events);
  ASSERT_FALSE(items.empty());
  ASSERT_TRUE(items.back());
  ASSERT_TRUE(items.back()->tool_calls);
  ASSERT_EQ(items.back()->tool_calls->size(), 1u);
  EXPECT_EQ(items.back()->tool_calls->front().function.arguments, R"({"a":1})");
}

// The strict reader's one pass over an event's text against the reading of
// the built JSON value: what it reads is the record read_openai_response
// gives (extra fields included), and what it hands on it hands on whole, so
// that every reading gives the same items. It reads what the document
// reading leaves too: nesting past 64, "-0", integers past 64 bits, events
// past 64 KiB.

// What read_openai_response gives for the event's built value, when it
// shows a choice.
std::optional<ShownChunk> shown_by_the_built_value(std::string_view event) {
  auto parsed = base::json::parse(event);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (auto error = parsed->find("error"); error != parsed->end() && !error->is_null()) {
    return std::nullopt;
  }
  auto reply = read_openai_response(*parsed);
  if (!reply || reply->choices.empty()) return std::nullopt;
  return ShownChunk{reply->usage, reply->choices.front()};
}

TEST(StrictChunkReader, ReadsEveryChoiceAsTheBuiltValueAndHandsOnTheRest) {
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  const std::string large =
      delta_chunk(fmt::format(R"({{"content":"{}"}})", std::string(std::size_t{70} << 10, 'x')));
  const struct {
    std::string event;
    bool read;
  } cases[] = {
      // What services send, extra members and every value kind included.
      {chunk(R"({"index":0,"delta":{"role":"assistant","content":"","refusal":null},)"
             R"("logprobs":null,"finish_reason":null})"),
       true},
      {chunk(R"({"index":0,"delta":{},"finish_reason":"stop"})",
             R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"),
       true},
      {delta_chunk(R"({"content":" caf\u00e9 \"q\" \ud83d\ude00 日本"})"), true},
      {delta_chunk(R"({"reasoning_content":"plan","reasoning":"r","content":null})"), true},
      {delta_chunk(R"({"reasoning_details":[{"text":"a"},["b"],{"text":{"content":"c"}}]})"), true},
      {delta_chunk(R"({"content":[{"type":"text","text":"a"},{"parts":[{"value":"b"}]},7,null]})"),
       true},
      // Lists of parts, as services write them and otherwise: "text" is
      // taken first wherever it stands, an empty one gives way to the
      // other keys, a repeated one and nested lists are read whole.
      {delta_chunk(R"({"content":[{"type":"text","text":"a \"q\""},"b",{"text":"c"}]})"), true},
      {delta_chunk(R"({"content":[{"content":"x","text":"t","type":"text"}]})"), true},
      {delta_chunk(R"({"content":[{"text":""},{"content":"c"}]})"), true},
      {delta_chunk(R"({"content":[{"text":"a","text":"b"}]})"), true},
      {delta_chunk(R"({"content":[{"text":"a"},[{"text":"n"}],{"text":5}]})"), true},
      {delta_chunk(R"({"content":[],"reasoning":[""]})"), true},
      {delta_chunk(R"({"role":"a","role":"b","audio":{"x":[1,-2,0.5,1e3,true,-0]},"content":"c"})"),
       true},
      {delta_chunk(R"({"content":"see","images":[{"type":"image_url",)"
                   R"("image_url":{"url":"data:image/png;base64,AAAA"}}]})"),
       true},
      {delta_chunk(
           R"({"tool_calls":[{"index":1,"function":{"arguments":{"a":[1,2.5,"x",null,-0]}}}]})"),
       true},
      {delta_chunk(R"({"tool_calls":[[0,"c","function",["f","{}"]],[2,null,null,null]]})"), true},
      {delta_chunk(R"({"tool_calls":null,"reasoning_details":null})"), true},
      {R"({"choices":[[null,{"content":"array form"},"stop"]]})", true},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}],"usage":[1,2,3]})",
       true},
      {R"({"choices":[{"delta":{}}],"usage":{"prompt_tokens":4294967295}})", true},
      {R"({"ch\u006fices":[{"d\u0065lta":{"c\u006fntent":"escaped keys"}}]})", true},
      {" {\n \"choices\" : [ { \"delta\" : { \"content\" : \"spaced\" } } ] } ", true},
      {R"({"error":null,"choices":[{"delta":{"content":"a"}}],"x":{"error":"not ours"}})", true},
      // Members that look like the usual ones at first: keys that start
      // as an expected key does, a number that is not a plain integer
      // where "created" stands, the usage's keys near the end of the text.
      {R"({"ids":"x","id":"y","objects":1,"object":"o","created":-1.5e3,"model":"m",)"
       R"("choices":[{"indexes":[],"index":0,"deltas":1,"delta":{"contents":"x","content":"y"},)"
       R"("finish_reasons":7,"finish_reason":"stop"}],"usage":{"prompt_tokens":1,)"
       R"("total_tokens":2}})",
       true},
      {R"({"id":"x","object":"o","created":"now","model":"m","choices":[{"delta":{}}]})", true},
      {R"({"choices":[{"delta":{}}],"created":18446744073709551616,"usagf":null})", true},
      {R"({"model":"m","id":"x","choices":[{"finish_reason":null,"delta":{"content":"a"}}]})",
       true},
      // What the document reading leaves to the built value.
      {delta_chunk(R"({"content":"a","x":-0})"), true},
      {delta_chunk(R"({"content":"a","x":18446744073709551616})"), true},
      {delta_chunk(R"({"content":"a","x":)" + nested(70) + "}"), true},
      {R"({"choices":[{"delta":{"content":"a","x":)" + nested(123) + "}}]}", true},
      {large, true},
      // Handed on: error payloads, replies without choices, Gemini-shaped
      // chunks, replies the record reader refuses, text `parse` refuses
      // (nesting past its limit, bad UTF-8, escapes or numbers, trailing
      // bytes) and numbers the reader cannot vouch for.
      {R"({"error":{"message":"boom"},"choices":[{"delta":{"content":"a"}}]})", false},
      {R"({"error":null,"choices":[{"delta":{"content":"a"}}],"error":"later"})", false},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
       false},
      {R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}]})", false},
      {R"({"choices":null})", false},
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", false},
      {delta_chunk(R"({"content":"a","content":"b"})"), false},
      {delta_chunk(R"({"tool_calls":[{"index":-1}]})"), false},
      {delta_chunk(R"({"tool_calls":[{"index":-0}]})"), false},
      {delta_chunk(R"({"tool_calls":[{"index":1.0}]})"), false},
      {delta_chunk(R"({"tool_calls":[[0,"c","function"]]})"), false},
      {delta_chunk("[]"), false},
      {R"({"choices":[{"delta":{}}],"usage":{"total_tokens":4294967296}})", false},
      {R"({"choices":[{"delta":{}}],"usage":[1,2,3,4]})", false},
      {R"({"id":"x","id":"y","choices":[{"delta":{}}]})", false},
      {R"({"i\u0064":"x","id":"y","choices":[{"delta":{}}]})", false},
      {R"({"choices":[{"delta":{}}],"created":01})", false},
      {R"({"choices":[{"delta":{}}],"created":1e400})", false},
      {R"({"choices":[{"delta":{}}],"usag)", false},
      {R"({"choices":[{"delta":{}}],"usage")", false},
      {R"({"choices":[{"delta":{}}],"usage":)", false},
      {R"({"choices":[{"index":0,"delta":{"content":"a"},"delta":{}}]})", false},
      {R"({"id":7,"choices":[{"delta":{}}]})", false},
      {R"({"choices":[{"delta":{"content":"a","x":)" + nested(124) + "}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xC0\x80\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xED\xA0\x80\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}", false},
      {R"({"choices":[{"delta":{"content":"\ud800"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\q"}}]})", false},
      {R"({"choices":[{"delta":{"content":[{"text":"a\ud800"}]}}]})", false},
      {R"({"choices":[{"delta":{"content":[{"text":"a"},]}}]})", false},
      {R"({"choices":[{"delta":{"content":"a"}}],"x":01})", false},
      {R"({"choices":[{"delta":{"content":"a"}}],"x":1e400})", false},
      {R"({"choices":[{"delta":{"content":"a"}}],"x":1e300})", false},
      {R"({"choices":[{"delta":{"content":"a"}}]} x)", false},
      {R"({"choices":[{"delta":{"content":"a"}}]})"
       "\xEF\xBB\xBF",
       false},
      {"\xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}", false},
      {"not json", false},
  };
  StrictChunkReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.substr(0, 200));
    const ShownChunk* shown = reader.read(trim_ascii_white_space(c.event));
    EXPECT_EQ(shown != nullptr, c.read);
    if (shown != nullptr) {
      const std::optional<ShownChunk> built = shown_by_the_built_value(c.event);
      ASSERT_TRUE(built);
      EXPECT_EQ(shown->first_choice, built->first_choice);
      EXPECT_EQ(shown->usage, built->usage);
    }
    EXPECT_TRUE(same_items(Reading::Strict, Reading::StrictTree, {c.event}));
    EXPECT_TRUE(same_items(Reading::Quick, Reading::StrictTree, {c.event}));
  }
}

// The reader keeps nothing of one event for the next: a reply whose choice
// has fewer members than the one before reads as it does alone.
TEST(StrictChunkReader, ReadsEachEventAfreshAfterTheLast) {
  const std::vector<std::string> events = {
      chunk(R"({"index":0,"delta":{"content":"a","tool_calls":[{"index":0,"id":"c"}]},)"
            R"("finish_reason":"length"})",
            R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"),
      delta_chunk(R"({"reasoning":"r"})"),
      R"({"choices":[{"message":{"content":"m"}},{"delta":{"content":"later"}}]})",
      delta_chunk(R"({"content":"b"})"),
      delta_chunk(R"({"reasoning_details":[{"text":"one"},{"text":"two"}]})"),
      delta_chunk(R"({"reasoning_details":[{"type":"reasoning.encrypted","data":"x"}]})"),
      delta_chunk(R"({"reasoning_details":[["arr"],{"text":"three"},{}]})"),
      delta_chunk(R"({"content":[{"type":"text","text":"p"}]})"),
      delta_chunk(R"({"content":[{"text":""},{"content":"q"}]})"),
      delta_chunk(R"({"content":[""]})"),
      "[DONE]",
  };
  StrictChunkReader reader;
  for (const auto& event : events) {
    if (event == "[DONE]") continue;
    SCOPED_TRACE(event);
    const ShownChunk* shown = reader.read(event);
    ASSERT_NE(shown, nullptr);
    const std::optional<ShownChunk> built = shown_by_the_built_value(event);
    ASSERT_TRUE(built);
    EXPECT_EQ(shown->first_choice, built->first_choice);
    EXPECT_EQ(shown->usage, built->usage);
  }
  EXPECT_TRUE(same_items(Reading::Strict, Reading::StrictTree, events));
}

}  // namespace
}  // namespace tarsk::providers
