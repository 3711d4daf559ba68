/*
 * Checks the budget table, the estimate, the cutting and the request list against hand-worked
 * numbers. The inputs sit on the edges: a text of exactly the limit and one byte more, a limit
 * that falls inside a character, a history of exactly the budget and one token more. The padding
 * assumes the JSON layout of a text block, so a change to that layout shifts the numbers.
 */
#include "cadrel-kit/utils/compaction.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cadrel {
namespace {

// The image is there to show that cutting leaves items other than text in place.
ApiMessage tool_result_message(std::string text) {
  return ApiMessage{
      .content = {ToolResultBlock{.tool_use_id = "t",
                                  .content = {ToolResultText{std::move(text)},
                                              ToolResultImage{{"base64", "image/png", "AA"}}},
                                  .is_error = false}},
      .role = ApiRole::User};
}

// Relies on the text being the first item of the first block, as `tool_result_message` builds it;
// `std::get` throws otherwise.
const std::string& result_text(const ApiMessage& message) {
  return std::get<ToolResultText>(std::get<ToolResultBlock>(message.content[0]).content[0]).text;
}

TEST(Compaction, BudgetByModelName) {
  // "my-deepseek" shows that the deepseek rule looks at the start of the name only, and
  // "sonnet-1m" that "1m" has no effect without "opus".
  static const struct {
    const char* model;
    std::uint64_t budget;
  } cases[] = {{"claude-opus-4-1m", 987000},  {"opus-4", 187000},
               {"claude-haiku", 187000},      {"gpt-4o-mini", 115000},
               {"deepseek-reasoner", 115000}, {"gemini-pro", 187000},
               {"my-deepseek", 187000},       {"sonnet-1m", 187000}};
  for (const auto& c : cases) EXPECT_EQ(compaction_token_budget(c.model), c.budget) << c.model;
}

TEST(Compaction, EstimateIsAQuarterOfTheJsonBytesRoundedUpPlusFourPerMessage) {
  // [{"type":"text","text":"abc"}] is 30 bytes: ceil(7.5) + 4 = 12.
  const std::vector<ApiMessage> one = {text_message(ApiRole::User, "abc")};
  EXPECT_EQ(estimate_history_tokens(one), 12u);
  // A message that cannot be written counts 4.
  const std::vector<ApiMessage> two = {text_message(ApiRole::User, "abc"),
                                       text_message(ApiRole::Assistant, "\xff")};
  // The byte 0xff is not valid UTF-8, so the second message adds only its fixed 4: 12 + 4 = 16.
  EXPECT_EQ(estimate_history_tokens(two), 16u);
  EXPECT_EQ(estimate_history_tokens({}), 0u);
}

TEST(Compaction, CutsLongToolResultTextsOnlyAtCharacterBoundaries) {
  const std::string chinese = [] {
    std::string s;
    while (s.size() <= 50010) s += "中";  // 3 bytes each: 50000 falls inside one
    return s;
  }();
  std::vector<ApiMessage> history = {
      tool_result_message(std::string(50000, 'a')),
      tool_result_message(std::string(50001, 'b')),
      tool_result_message(chinese),
      text_message(ApiRole::Assistant, std::string(60000, 'c')),
  };
  EXPECT_TRUE(truncate_tool_results(history));
  // Exactly at the limit, so it is neither cut nor marked.
  EXPECT_EQ(result_text(history[0]).size(), 50000u);
  EXPECT_EQ(result_text(history[1]), std::string(50000, 'b') + "... (truncated)");
  const std::string& cut = result_text(history[2]);
  ASSERT_TRUE(cut.ends_with("... (truncated)"));
  // 50000 = 3 × 16666 + 2, so the two bytes of the split character are dropped and 3 × 16666 =
  // 49998 remain.
  EXPECT_EQ(cut.size() - kTruncatedMarker.size(), 49998u);
  EXPECT_EQ(cut.substr(0, 49998), chinese.substr(0, 49998));
  // The image item and texts outside tool results stay.
  EXPECT_EQ(std::get<ToolResultBlock>(history[1].content[0]).content.size(), 2u);
  EXPECT_EQ(std::get<TextBlock>(history[3].content[0]).text.size(), 60000u);
}

TEST(Compaction, CutsOnlyWhenTheEstimateIsOverTheBudget) {
  std::vector<ApiMessage> history = {tool_result_message(std::string(60000, 'x'))};
  const std::uint64_t estimate = estimate_history_tokens(history);
  // gpt-4o has the budget 115000: pad the history to exactly that (a text
  // message of N bytes is 27 + N bytes of JSON), then go one token over.
  EXPECT_FALSE(compact_history_if_needed(history, "claude-sonnet"));
  std::vector<ApiMessage> big = history;
  while (estimate_history_tokens(big) + estimate <= 115000) big.push_back(history[0]);
  const std::uint64_t under = estimate_history_tokens(big);
  ASSERT_LE(under, 115000u);
  std::vector<ApiMessage> at_budget = big;
  // The JSON is N + 27 = (115000 - under - 4) × 4 bytes, a multiple of four, so nothing is rounded
  // and the message counts exactly 115000 - under. At least 11 tokens must be left here, or the
  // unsigned N would wrap around.
  at_budget.push_back(text_message(ApiRole::User, std::string((115000 - under - 4) * 4 - 27, 'p')));
  ASSERT_EQ(estimate_history_tokens(at_budget), 115000u);
  EXPECT_FALSE(compact_history_if_needed(at_budget, "gpt-4o"));
  // Four more bytes are one more token, which makes 115001.
  std::get<TextBlock>(at_budget.back().content[0]).text += "pppp";
  EXPECT_TRUE(compact_history_if_needed(at_budget, "gpt-4o"));
  EXPECT_TRUE(result_text(at_budget[0]).ends_with("... (truncated)"));
}

TEST(Compaction, RequestListMergesNeighboursAndStartsWithTheUser) {
  const std::vector<ApiMessage> history = {
      text_message(ApiRole::User, "u1"), text_message(ApiRole::User, "u2"),
      text_message(ApiRole::Assistant, "a1"), text_message(ApiRole::Assistant, "a2"),
      text_message(ApiRole::User, "u3")};
  const auto list = build_request_messages(history);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].content, (std::vector<ContentBlock>{TextBlock{"u1"}, TextBlock{"u2"}}));
  EXPECT_EQ(list[1].role, ApiRole::Assistant);
  EXPECT_EQ(list[1].content.size(), 2u);
  // A message without a neighbour of its own role is passed on whole.
  EXPECT_EQ(list[2], history[4]);

  const auto continued = build_request_messages({text_message(ApiRole::Assistant, "a")});
  ASSERT_EQ(continued.size(), 2u);
  EXPECT_EQ(continued[0], text_message(ApiRole::User, "(continuing conversation)"));
  EXPECT_TRUE(build_request_messages({}).empty());
}

}  // namespace
}  // namespace cadrel
