/*
 * Feeds replies to ThinkTagSplitter in chosen pieces and checks what is released after each push,
 * what is still held, what finish() returns and whether reasoning was seen. One table fixes the
 * exact output of each piece, while another cuts a few texts at every pair of positions and
 * compares only the joined text and the flag. The remaining tests cover an empty push, the flags
 * after finish() and the suffix helper by itself.
 */
#include "core/think_tags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsk::core {
namespace {

struct SplitOutcome {
  std::vector<std::string> outputs;  // one per piece
  std::string finished;
  std::string pending_before_finish;
  bool saw_reasoning = false;
};

// Uses a new splitter for each call, so no state passes from one case to the next.
SplitOutcome run(const std::vector<std::string>& pieces) {
  ThinkTagSplitter splitter;
  SplitOutcome result;
  for (const auto& piece : pieces) result.outputs.push_back(splitter.push(piece));
  // Copied before finish(), which empties the field.
  result.pending_before_finish = splitter.pending;
  result.finished = splitter.finish();
  EXPECT_TRUE(splitter.pending.empty());
  result.saw_reasoning = splitter.saw_reasoning;
  return result;
}

// The held text goes last because it follows everything released so far in the input.
std::string joined(const SplitOutcome& r) {
  std::string out;
  for (const auto& o : r.outputs) out += o;
  return out + r.finished;
}

// Checks each push separately, so text released too early or too late fails even when the joined
// result is right. For "Hello <thi", "nk>plan</th", "ink>World", the first push releases "Hello "
// and holds "<thi"; the second completes the opening tag, releases nothing and holds "</th"; the
// third completes the closing tag and releases "World".
TEST(ThinkTagSplitterTest, PiecesGiveTheVisibleTextAsTheyArrive) {
  static const struct {
    std::vector<std::string> pieces;
    std::vector<std::string> outputs;
    std::string pending;  // before finish
    std::string finished;
    bool saw_reasoning;
  } cases[] = {
      {{"Hello <think>plan</think>World"}, {"Hello World"}, "", "", true},
      {{"Hello <thi", "nk>plan</th", "ink>World"}, {"Hello ", "", "World"}, "", "", true},
      {{"a <", "b"}, {"a ", "<b"}, "", "", false},
      {{"<thinking>x</thinking>"}, {"<thinking>x</thinking>"}, "", "", false},
      {{"<THINK>x</THINK>"}, {"<THINK>x</THINK>"}, "", "", false},
      {{"a</think>b"}, {"a</think>b"}, "", "", false},
      {{"<think data-tarsk=\"1\">r</think>v"}, {"v"}, "", "", true},
      {{"<think>\n\n</think>ok"}, {"ok"}, "", "", false},
      {{"<think>\xe3\x80\x80\t</think>ok"}, {"ok"}, "", "", false},  // ideographic space
      {{"<think>a<think>b</think>c</think>d"}, {"c</think>d"}, "", "", true},
      // Ends inside a block: the reasoning never shows.
      {{"x<think>never", " shown"}, {"x", ""}, "", "", true},
      {{"x<think>ab</thi"}, {"x"}, "</thi", "", true},
      // A lone tag beginning or an unclosed opening tag shows at the end.
      {{"tail <thi"}, {"tail "}, "<thi", "<thi", false},
      {{"tail <think attr"}, {"tail "}, "<think attr", "<think attr", false},
      {{"tail <think"}, {"tail "}, "<think", "<think", false},
      // "<think" held back, then decided by the next piece.
      {{"a<think", "ing b"}, {"a", "<thinking b"}, "", "", false},
      {{"a<think", ">r</think>b"}, {"a", "b"}, "", "", true},
      {{"a<think", "\tid=\"x\">r</think>b"}, {"a", "b"}, "", "", true},
      // Opening tag split inside its attributes; the first '>' ends it, quotes or not.
      {{"<think id=", "\"a>b\">r</think>v"}, {"", "v"}, "", "", true},
      {{"<think id=\"q", "\">r", "</think>v"}, {"", "", "v"}, "", "", true},
      // Closing tag split at every point.
      {{"<think>r<", "/think>v"}, {"", "v"}, "", "", true},
      {{"<think>r</think", ">v"}, {"", "v"}, "", "", true},
      // White space only in the part seen so far, content later.
      {{"<think> ", " x</think>v"}, {"", "v"}, "", "", true},
      {{"<think> ", "</think>v"}, {"", "v"}, "", "", false},
      // Vertical tab is not ASCII white space for the opening tag.
      {{"<think\x0bx>y"}, {"<think\x0bx>y"}, "", "", false},
      {{"", "a", ""}, {"", "a", ""}, "", "", false},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.pieces);
    // The expectations below do not stop the loop, so one run reports every failing case, with its
    // pieces as the label.
    SplitOutcome r = run(c.pieces);
    EXPECT_EQ(r.outputs, c.outputs) << label;
    EXPECT_EQ(r.pending_before_finish, c.pending) << label;
    EXPECT_EQ(r.finished, c.finished) << label;
    EXPECT_EQ(r.saw_reasoning, c.saw_reasoning) << label;
  }
}

// The visible text and the flag must not depend on where the input is cut, even inside a tag or a
// multibyte character. What each push returns does depend on it, so only the joined text is
// compared.
TEST(ThinkTagSplitterTest, EverySplitPointGivesTheSameText) {
  static const struct {
    const char* text;
    const char* visible;
    bool saw_reasoning;
  } cases[] = {
      {"Hello <think>plan</think>World", "Hello World", true},
      {"<think data-x=\"1\">r</think>v <thinking> w</think>", "v <thinking> w</think>", true},
      {"a <b <th <thin </think> c", "a <b <th <thin </think> c", false},
      {"<think>\n \n</think>\xe4\xbd\xa0\xe5\xa5\xbd<think>z", "\xe4\xbd\xa0\xe5\xa5\xbd", true},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      // Starting j at i lets the middle piece be empty, and the first and last can be empty too.
      // The first text has 30 bytes, which gives 31 * 32 / 2 = 496 ways to cut it.
      for (std::size_t j = i; j <= text.size(); ++j) {
        SplitOutcome r = run({text.substr(0, i), text.substr(i, j - i), text.substr(j)});
        // ASSERT ends the test at the first bad cut, so one fault does not print hundreds of
        // failures.
        ASSERT_EQ(joined(r), c.visible) << text << " split at " << i << "," << j;
        ASSERT_EQ(r.saw_reasoning, c.saw_reasoning) << text << " split at " << i << "," << j;
      }
    }
  }
}

// Sets in_think directly, so the state is that of a block just opened with nothing held. The empty
// push must return before the scan and leave that state alone.
TEST(ThinkTagSplitterTest, EmptyPieceWithNothingPendingChangesNothing) {
  ThinkTagSplitter splitter;
  splitter.in_think = true;
  EXPECT_EQ(splitter.push(""), "");
  EXPECT_TRUE(splitter.in_think);
  EXPECT_FALSE(splitter.saw_reasoning);
  EXPECT_EQ(splitter.pending, "");
}

// The push sees "r" as reasoning and holds "</th"; finish() then drops the held bytes. in_think
// stays true, so a caller can still tell afterwards that the stream ended inside a block.
TEST(ThinkTagSplitterTest, FinishKeepsTheFlags) {
  ThinkTagSplitter splitter;
  EXPECT_EQ(splitter.push("<think>r</th"), "");
  EXPECT_EQ(splitter.finish(), "");
  EXPECT_TRUE(splitter.in_think);
  EXPECT_TRUE(splitter.saw_reasoning);
}

// A complete tag gives 0, as only proper beginnings count: "x</think" gives 7, but "x</think>"
// gives 0. In "<t<th" the earlier "<t" is no longer at the end, so the answer is 3 for "<th".
TEST(PartialTagSuffixLenTest, LongestProperBeginningOfTheTag) {
  static const struct {
    const char* text;
    const char* tag;
    std::size_t expected;
  } cases[] = {
      {"abc <", "<think", 1},
      {"abc <thin", "<think", 5},
      {"<think", "<think", 0},
      {"x</thin", "</think>", 6},
      {"x</think", "</think>", 7},
      {"x</think>", "</think>", 0},
      {"<", "</think>", 1},
      {"", "<think", 0},
      {"abc", "<think", 0},
      {"<t<th", "<think", 3},
      {"ab", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(partial_tag_suffix_len(c.text, c.tag), c.expected) << c.text << " / " << c.tag;
  }
}

}  // namespace
}  // namespace tarsk::core
