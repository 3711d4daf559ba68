// Reading the stored history and provider usage back: the defaults, the
// refusals and the round trip through the writer.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "cadrel-kit/types/messages.hpp"

namespace cadrel {
namespace {

namespace json = tarsk::base::json;

// Repeated keys have to survive this parse, because the duplicate cases below expect the refusal
// from the reader.
Json parsed(std::string_view text) { return json::parse(text).value(); }

// Comparing text instead of records makes the key order and the written defaults part of the
// check.
std::string block_text(const ContentBlock& block) {
  return json::compact(content_block_json(block));
}

// Reading and writing back is not the identity here: absent "content" and "is_error" come back as
// [] and false, an absent signature as null, unknown keys vanish, and the tag moves to the front.
// A tool call's null input is a value that is present, unlike the absent one refused in the next
// test.
TEST(ContentBlockRead, DefaultsAndTagPlacementReadAndWriteBackInTheFixedForm) {
  static const struct {
    const char* input;
    const char* written;
  } cases[] = {
      {R"({"type":"tool_result","tool_use_id":"t1"})",
       R"({"type":"tool_result","tool_use_id":"t1","content":[],"is_error":false})"},
      {R"({"type":"thinking","thinking":"x"})",
       R"({"type":"thinking","thinking":"x","signature":null})"},
      {R"({"type":"thinking","thinking":"x","signature":null})",
       R"({"type":"thinking","thinking":"x","signature":null})"},
      {R"({"text":"hi","type":"text"})", R"({"type":"text","text":"hi"})"},
      {R"({"input":null,"name":"n","type":"tool_use","id":"i"})",
       R"({"type":"tool_use","id":"i","name":"n","input":null})"},
      {R"({"type":"text","text":"a","cache_control":{"type":"ephemeral"},"citations":[]})",
       R"({"type":"text","text":"a"})"},
      {R"({"source":{"data":"AA","media_type":"image/png","type":"base64"},"type":"image"})",
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}})"},
      {R"({"type":"tool_result","tool_use_id":"t","is_error":true,"content":[{"text":"o","type":"text"},)"
       R"({"type":"image","source":{"type":"u","media_type":"m","data":"d"}}]})",
       R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"o"},)"
       R"({"type":"image","source":{"type":"u","media_type":"m","data":"d"}}],"is_error":true})"},
  };
  // All rows share the same assertion lines, so each failure prints its input to tell which row it
  // was.
  for (const auto& c : cases) {
    auto block = read_content_block(parsed(c.input));
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // block that was read.
    ASSERT_TRUE(block.has_value()) << c.input << ": " << block.error().message;
    EXPECT_EQ(block_text(*block), c.written) << c.input;
  }
}

// The messages are compared in full, so their wording is part of the contract. The list of choices
// changes form with its length: five block tags give "expected one of ...", while the two item
// tags of a tool result give "expected `text` or `image`".
TEST(ContentBlockRead, RefusesWithTheReadersMessage) {
  static const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"type":"document","text":"x"})",
       "unknown variant `document`, expected one of `text`, `tool_use`, `tool_result`, "
       "`thinking`, `image`"},
      {R"({"text":"x"})", "missing field `type`"},
      {R"({"type":"text","type":"text","text":"x"})", "duplicate field `type`"},
      {R"({"type":"text","text":"x","text":"y"})", "duplicate field `text`"},
      {R"({"type":"tool_result","tool_use_id":"t","content":"done"})",
       "invalid type: string \"done\", expected a sequence"},
      {R"({"type":"tool_result","tool_use_id":"t","is_error":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"tool_use"}]})",
       "unknown variant `tool_use`, expected `text` or `image`"},
      {R"({"type":"tool_use","id":"i","name":"n"})", "missing field `input`"},
      {R"({"type":"image","source":{"type":"base64","data":"x"}})", "missing field `media_type`"},
      {R"({"type":"text","text":null})", "invalid type: null, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentBlock"},
  };
  for (const auto& c : cases) {
    auto block = read_content_block(parsed(c.input));
    // This must stop the test when a block was read, since the next line uses error().
    ASSERT_FALSE(block.has_value()) << c.input;
    EXPECT_EQ(block.error().message, c.error) << c.input;
  }
}

TEST(MessageRead, ExtraKeysAreIgnoredAndAnyBadBlockOrRoleFailsTheMessage) {
  // "content" comes before "role" and an extra key leads, so neither order nor additions may
  // matter.
  auto message = read_message(parsed(
      R"({"userMessageId":"m1","content":[{"type":"text","text":"a"}],"role":"assistant"})"));
  ASSERT_TRUE(message.has_value()) << message.error().message;
  EXPECT_EQ(*message, text_message(ApiRole::Assistant, "a"));

  // System is not a role of the history, so a stored message that carries it is refused, not
  // mapped to another role.
  EXPECT_EQ(read_message(parsed(R"({"role":"system","content":[]})")).error().message,
            "unknown variant `system`, expected `user` or `assistant`");
  EXPECT_EQ(read_message(parsed(R"({"role":"user"})")).error().message, "missing field `content`");
  // The first block is valid and the second is not. The read must fail as a whole, not return a
  // message with one block.
  EXPECT_FALSE(
      read_message(
          parsed(R"({"role":"user","content":[{"type":"text","text":"ok"},{"type":"document"}]})"))
          .has_value());
}

// The first text mixes a line break, quotes, a backslash, a tab, a control byte and characters of
// two and four UTF-8 bytes, so escaping has to work in both directions. The other messages cover
// the remaining block kinds, with and without a signature and with empty and filled results.
TEST(HistoryJson, ReadsBackToEqualRecordsAndTheSameBytes) {
  const std::vector<ApiMessage> history = {
      text_message(ApiRole::User, "line\n\"quoted\" \\ tab\t \u00e9 \U0001F600 \x01"),
      ApiMessage{
          .content = {ThinkingBlock{"plan", std::nullopt}, ThinkingBlock{"p2", "sig=="},
                      ToolUseBlock{"t1", "Read", parsed(R"({"z":1,"a":{"n":[1.5,-2,true]}})")}},
          .role = ApiRole::Assistant},
      ApiMessage{.content = {ToolResultBlock{"t1", {ToolResultText{"out"}}, true},
                             ToolResultBlock{"t2", {}, false},
                             ImageBlock{{"base64", "image/png", "iVBOR"}}},
                 .role = ApiRole::User},
  };
  auto text = history_to_json(history);
  ASSERT_TRUE(text.has_value());
  auto back = read_history(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, history);
  // Equal records alone would not show a change in key order or escaping, so the second writing
  // must match the first byte for byte.
  EXPECT_EQ(history_to_json(*back).value(), *text);
  // The expected prefix is exactly 41 bytes long: 16 up to the comma after "user", 12 more through
  // the opening of the first block, and 13 for its type. It pins "role" before "content" and
  // "type" first in the block.
  EXPECT_EQ(text->substr(0, 41), R"([{"role":"user","content":[{"type":"text")");
}

// The largest accepted count is 2^64 - 1, which must come back exactly; a detour through a double
// would round it to 2^64.
TEST(UsageRead, AbsentCountsAreZeroAndOnlyWhole64BitCountsRead) {
  auto usage = read_usage(parsed(R"({"input_tokens":10,"output_tokens":5,"service_tier":"x"})"));
  ASSERT_TRUE(usage.has_value());
  // The two cache counts are absent and read as 0, and the unknown "service_tier" is skipped.
  EXPECT_EQ(*usage, (Usage{10, 5, 0, 0}));
  EXPECT_EQ(read_usage(parsed(R"({"cache_read_input_tokens":18446744073709551615})"))
                ->cache_read_input_tokens,
            18446744073709551615ull);

  // The wording separates kind from range: null and 1.5 are an invalid type, while -1 is an
  // integer and so an invalid value. 18446744073709551616 is one past the largest count; it
  // reaches the reader as a floating point number and is refused as such.
  static const struct {
    const char* input;
    const char* error;
  } refused[] = {
      {R"({"cache_read_input_tokens":null})", "invalid type: null, expected u64"},
      {R"({"input_tokens":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"input_tokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"input_tokens":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"input_tokens":1,"input_tokens":2})", "duplicate field `input_tokens`"},
  };
  for (const auto& c : refused) {
    auto result = read_usage(parsed(c.input));
    // A count that cannot be read must fail the whole object and not fall back to 0, which is kept
    // for absent keys.
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error().message, c.error) << c.input;
  }
}

}  // namespace
}  // namespace cadrel
