/*
 * Pins down the token estimate, the joining of message parts and the exact transcript layout. The
 * estimate is tested on short strings whose rounding can be done by hand, then at both ends of the
 * weighted ranges. The message tests build contents both as plain text and as parts, since the two
 * take different forms in the result.
 */
#include "core/context/chat_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/text.hpp"

namespace tarsk::core {
namespace {

using testing::repeat;

TEST(EstimateTokens, CountsCharactersWithCjkWeight) {
  static const struct {
    std::string text;
    std::uint64_t tokens;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {"abcd", 1},
      {"abcde", 2},
      {"中", 1},
      {"中文", 2},
      {"中文字符", 3},  // (2*4+2)/3
      {"中a", 2},       // 1 + 1: each share rounds up on its own
      {"hello 世界", 2 + 2},
      // Characters, not bytes: five 4-byte emoji are 5 other characters.
      {repeat("😀", 5), 2},
      // Malformed bytes count as one other character each.
      {"\xff\xfe\xfd\xfc\xfb", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text;
  }
}

// Neighbours on each side of a bound are listed, such as U+30FF and U+3100, so a range that is off
// by one fails.
TEST(EstimateTokens, WeightedRangesEndExactlyAtTheirBounds) {
  // Four of a weighted character estimate 3, four of an other character 1.
  static const struct {
    const char* character;
    bool weighted;
  } cases[] = {
      {"\u2FFF", false}, {"\u3000", true},      {"\u303F", true},  {"\u3040", true},
      {"\u30FF", true},  {"\u3100", false},     {"\u33FF", false}, {"\u3400", true},
      {"\u4DBF", true},  {"\u4DC0", false},     {"\u4E00", true},  {"\u9FFF", true},
      {"\uA000", false}, {"\uABFF", false},     {"\uAC00", true},  {"\uD7AF", true},
      {"\uD7B0", false}, {"\uF8FF", false},     {"\uF900", true},  {"\uFAFF", true},
      {"\uFB00", false}, {"\uFF00", true},      {"\uFFEF", true},  {"\uFFF0", false},
      {"\uFFFD", false}, {"\U00020000", false},
  };
  for (const auto& c : cases) {
    // One character would not tell the kinds apart, as both round up to 1; with four, (8+2)/3 is 3
    // and (4+3)/4 is 1.
    EXPECT_EQ(estimate_tokens(repeat(c.character, 4)), c.weighted ? 3u : 1u) << c.character;
  }
}

TEST(ChatMessageText, TextOrJoinedTextParts) {
  ChatMessage parts;
  parts.role = "user";
  parts.content = std::vector<ContentPart>{
      {"text", "look", std::nullopt},
      {"image_url", std::nullopt, ImageUrl{"data:image/png;base64,AAAA"}},
      {"text", "", std::nullopt},
      {"text", "here", std::nullopt},
  };
  // The two spaces come from the empty text part, which is joined like any other; the image part
  // has no text and adds no separator.
  EXPECT_EQ(chat_message_text(parts), "look  here");
  EXPECT_EQ(chat_message_text(text_message("user", "plain  text ")), "plain  text ");

  ChatMessage images_only;
  images_only.content =
      std::vector<ContentPart>{{"image_url", std::nullopt, ImageUrl{"https://x/y.png"}}};
  EXPECT_EQ(chat_message_text(images_only), "");
}

TEST(BuildSummaryTranscript, LinesUnderTheirHeader) {
  // The line feed inside "hi\nthere" is kept as it is, so one message can span several lines of
  // the transcript.
  std::vector<ChatMessage> batch = {text_message("user", "你好"),
                                    text_message("assistant", "hi\nthere")};
  ChatMessage parts;
  parts.role = "tool";
  parts.content =
      std::vector<ContentPart>{{"text", "a", std::nullopt}, {"text", "b", std::nullopt}};
  batch.push_back(parts);

  EXPECT_EQ(build_summary_transcript(batch, std::nullopt),
            "对话内容：\nuser: 你好\nassistant: hi\nthere\ntool: a b");
  EXPECT_EQ(build_summary_transcript(batch, std::string("旧摘要")),
            "已有摘要：\n旧摘要\n\n新增对话内容：\nuser: 你好\nassistant: hi\nthere\ntool: a b");
  // An empty batch leaves the header alone, with its line feed.
  EXPECT_EQ(build_summary_transcript({}, std::nullopt), "对话内容：\n");
  // An empty summary is not the same as none: both headers appear, with nothing between the first
  // one's line feed and the blank line.
  EXPECT_EQ(build_summary_transcript({}, std::string()), "已有摘要：\n\n\n新增对话内容：\n");
}

}  // namespace
}  // namespace tarsk::core
