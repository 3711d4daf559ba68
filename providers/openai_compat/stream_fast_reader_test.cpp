// The quick chunk reader against the strict one: it reads the common chunks
// into the same record, leaves everything unusual to the strict reader, and
// the stream parser gives the same items either way.

#include "providers/openai_compat/stream_fast_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/parse.hpp"
#include "providers/openai_compat/shared_records.hpp"
#include "providers/openai_compat/stream.hpp"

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

::testing::AssertionResult same_items_either_way(const std::vector<std::string>& events) {
  const auto quick = run(Reading::Quick, events);
  const auto strict = run(Reading::Strict, events);
  if (quick == strict) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "quick:\n"
                                       << describe(quick) << "strict:\n"
                                       << describe(strict);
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
    const std::string_view data = trim_ascii_white_space(event);
    auto quick = fast.read(data);
    ASSERT_TRUE(quick.has_value()) << event;
    auto strict = strict_record(data);
    ASSERT_TRUE(strict.has_value()) << event;
    EXPECT_EQ(*quick, *strict) << event;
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
      R"({"choices":[{"delta":{"reasoning_details":[{"text":"d"}]}}]})",
      R"({"choices":[{"delta":{"content":["a","b"]}}]})",
      R"({"choices":[{"delta":{"content":7}}]})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"choices":[{"delta":{"content":"a"},"delta":{}}]})",
      R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":-0,"function":{"name":"f"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1.0,"function":{"name":"f"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"name":"f"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":{"a":1}}}]}}]})",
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
  // All but the seven with a repeated key, a bad string or a number for
  // text.
  EXPECT_EQ(decided, events.size() - 7);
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

}  // namespace
}  // namespace tarsk::providers
