/*
 * Checks the transcript's markup, the choice of tool-call summaries and the repair of a turn
 * against the provider's blocks. The tests use a real media capture on a temporary directory, so
 * its holding back of text and staging of images take part in the results. The reconcile tests
 * call begin_turn, stream or set the text, then compare the whole transcript after reconcile_turn.
 */
#include "app/commands/agent/agent_transcript.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

using Json = base::json::Json;

// Spelled out here instead of taken from the header, so a changed marker there makes the
// comparisons fail.
const std::string kOpen = "<think data-tarsk=\"1\">\n";
const std::string kClose = "\n</think>\n\n";

class AgentTranscriptTest : public ::testing::Test {
 protected:
  // Declared in order of dependence: the capture takes the directory's path and the transcript
  // points at the capture, so destruction runs the other way round.
  tarsk::testing::TempDir staging_;
  core::InlineMediaStreamCapture capture_{staging_.path()};
  AgentTranscript transcript_{capture_};
};

TEST_F(AgentTranscriptTest, MarkersFollowTheOrderOfThePieces) {
  ASSERT_TRUE(transcript_.append_thinking("plan"));
  ASSERT_TRUE(transcript_.append_thinking(" more"));
  ASSERT_TRUE(transcript_.append_text("ok"));
  // The text before it is not empty, so this block gets a blank line first; " more" above got no
  // marker because its block was still open.
  ASSERT_TRUE(transcript_.append_thinking("again"));
  ASSERT_TRUE(transcript_.close_think());
  // A second close writes nothing, so the expected text has one close marker here.
  ASSERT_TRUE(transcript_.close_think());
  ASSERT_TRUE(transcript_.append_tool_call("row-1", "A&B \"x\" <y> 'z'", "ls <a> & b"));
  EXPECT_EQ(transcript_.text(),
            kOpen + "plan more" + kClose + "ok\n\n" + kOpen + "again" + kClose +
                "\n\n<tool-call data-tarsk=\"1\" id=\"row-1\" name=\"A&amp;B &quot;x&quot; "
                "&lt;y&gt; &#39;z&#39;\">ls <a> & b</tool-call>\n\n");
  // The byte lengths pin the literals themselves, including their newlines.
  EXPECT_EQ(kOpen.size(), 23u);
  EXPECT_EQ(kClose.size(), 11u);
}

TEST_F(AgentTranscriptTest, StartsAfterTheRetrievalBlocks) {
  AgentTranscript transcript(capture_, "<retrieval/>");
  ASSERT_TRUE(transcript.append_thinking("t"));
  EXPECT_EQ(transcript.text(), "<retrieval/>\n\n" + kOpen + "t");
  // The 12 bytes of the start text; appending thinking does not move the turn start, which
  // begin_turn does.
  EXPECT_EQ(transcript.turn_start(), 12u);
}

TEST_F(AgentTranscriptTest, InlineImagesGoThroughTheCapture) {
  // The image's closing parenthesis arrives with the next piece, so the capture has to carry its
  // state across two appends.
  ASSERT_TRUE(transcript_.append_text("see ![x](data:image/png;base64,iVBORw0KGgo="));
  ASSERT_TRUE(transcript_.append_text(") done"));
  EXPECT_NE(transcript_.text().find("tarsk-inline://pending/"), std::string::npos);
  EXPECT_EQ(transcript_.text().find("iVBOR"), std::string::npos);
  auto failed = transcript_.append_text("data:image/png;base64,@@@");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

// The cases cover a numeric command passed over for an uncut path of 300 characters, pattern
// winning over query, and an array that yields the label although it holds a string.
TEST(ToolCallSummaryTest, TakesTheFirstStringMemberByRule) {
  const std::string long_path(300, 'p');
  const std::string cmd100(100, 'c');
  const struct {
    Json input;
    std::string expected;
  } cases[] = {
      {Json{{"command", cmd100}}, std::string(80, 'c')},
      {Json{{"path", long_path}, {"command", 5}}, long_path},
      {Json{{"file_path", "/a"}, {"pattern", "x"}}, "/a"},
      {Json{{"query", "q"}, {"pattern", "p"}}, "p"},
      {Json{{"query", "q"}}, "q"},
      {Json{{"content", std::string(70, 'x')}}, std::string(60, 'x')},
      {Json{{"content", "短"}}, "短"},
      {Json{{"n", 1}}, "Label"},
      {Json{{"n", 1}, {"s", "text"}}, "text"},
      {Json::array({"a"}), "Label"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool_call_summary(c.input, "Label"), c.expected) << base::json::compact(c.input);
  // Characters, not bytes.
  std::string accents;
  // Each "é" takes two bytes in UTF-8, so the expected 80 characters are 160 bytes; a cut at 80
  // bytes would keep 40.
  for (int i = 0; i < 90; ++i) accents += "é";
  std::string first80;
  for (int i = 0; i < 80; ++i) first80 += "é";
  EXPECT_EQ(tool_call_summary(Json{{"command", accents}}, "L"), first80);
}

// One model turn streamed as deltas, then reconciled with the provider's
// final blocks.
struct ReconcileCase {
  const char* label;
  std::string before;  // earlier turns (text written before begin_turn)
  bool thinking_before = false;
  std::vector<std::pair<char, std::string>> deltas;  // 't' text, 'k' thinking
  std::vector<cadrel::ContentBlock> blocks;
  // The whole transcript, with the text of earlier turns in front.
  std::string expected;
};

TEST(ReconcileTurnTest, AgreesOrRestoresTheProviderContent) {
  // "Hel" and "o" stream as "Helo", which matches neither comparison and is replaced by "Hello".
  // In the tool-call case the element's own blank line and the think block's separator add up to
  // four newlines.
  const ReconcileCase cases[] = {
      {"deltas agree",
       "",
       false,
       {{'t', "Hel"}, {'t', "lo"}},
       {cadrel::TextBlock{"Hello"}},
       "Hello"},
      {"lost delta restored",
       "",
       false,
       {{'t', "Hel"}, {'t', "o"}},
       {cadrel::TextBlock{"Hello"}},
       "Hello"},
      {"thinking then text agree",
       "",
       false,
       {{'k', "plan"}, {'t', "ok"}},
       {cadrel::ThinkingBlock{"plan", std::nullopt}, cadrel::TextBlock{"ok"}},
       kOpen + "plan" + kClose + "ok"},
      {"thinking after tool calls gets the separator",
       "\n\n<tool-call/>\n\n",
       false,
       {{'k', "next"}, {'t', "x"}},
       {cadrel::ThinkingBlock{"next", std::nullopt}, cadrel::TextBlock{"x"}},
       "\n\n<tool-call/>\n\n\n\n" + kOpen + "next" + kClose + "x"},
      {"tool-use blocks add nothing",
       "",
       false,
       {{'t', "a"}},
       {cadrel::TextBlock{"a"}, cadrel::ToolUseBlock{"id", "Bash", Json::object()}},
       "a"},
      {"divergent thinking restored",
       "",
       false,
       {{'k', "pla"}, {'t', "ok"}},
       {cadrel::ThinkingBlock{"plan", std::nullopt}, cadrel::TextBlock{"ok"}},
       kOpen + "plan" + kClose + "ok"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so text held back in one cannot reach the next.
    tarsk::testing::TempDir staging;
    core::InlineMediaStreamCapture capture(staging.path());
    AgentTranscript transcript(capture);
    if (!c.before.empty()) {
      ASSERT_TRUE(transcript.append_text(c.before));
    }
    // Comes after the earlier text, so a restore cuts back to the end of that text and leaves it
    // in place.
    transcript.begin_turn();
    for (const auto& [kind, piece] : c.deltas)
      ASSERT_TRUE(kind == 't' ? transcript.append_text(piece) : transcript.append_thinking(piece));
    transcript.reconcile_turn(c.blocks);
    EXPECT_EQ(transcript.text(), c.expected) << c.label;
  }
}

TEST(ReconcileTurnTest, HeldBackTextCountsAsStreamed) {
  tarsk::testing::TempDir staging;
  core::InlineMediaStreamCapture capture(staging.path());
  AgentTranscript transcript(capture);
  transcript.begin_turn();
  // "d" could start an image URI: the capture holds it back.
  ASSERT_TRUE(transcript.append_text("good"));
  EXPECT_EQ(transcript.text(), "goo");
  // "goo" plus the held "d" equals the provider's text, so this agrees, and the "d" moves from the
  // capture into the transcript.
  transcript.reconcile_turn({cadrel::TextBlock{"good"}});
  EXPECT_EQ(transcript.text(), "good");
  EXPECT_TRUE(capture.held_text().empty());
}

TEST(ReconcileTurnTest, SeparatorMissingBeforeThinkCountsAsDiverged) {
  tarsk::testing::TempDir staging;
  core::InlineMediaStreamCapture capture(staging.path());
  AgentTranscript transcript(capture);
  transcript.begin_turn();
  // Setting the text directly leaves think_open_ false. The two characters before the marker are
  // "ok" and not a blank line, so the split gives up and the turn is restored, which also sets the
  // flag.
  transcript.text() = "ok" + kOpen + "plan";  // written by another path
  transcript.reconcile_turn({cadrel::TextBlock{"ok"}, cadrel::ThinkingBlock{"plan", std::nullopt}});
  EXPECT_EQ(transcript.text(), "ok\n\n" + kOpen + "plan");
  EXPECT_TRUE(transcript.think_open());
}

TEST(ReconcileTurnTest, TurnsWithStagedImagesStayAsStreamed) {
  tarsk::testing::TempDir staging;
  core::InlineMediaStreamCapture capture(staging.path());
  AgentTranscript transcript(capture);
  transcript.begin_turn();
  ASSERT_TRUE(transcript.append_text("![i](data:image/png;base64,iVBORw0KGgo=) Helo"));
  std::string streamed = transcript.text();
  // "Helo" and "Hello" differ, yet nothing is restored: the streamed turn holds a staged image's
  // reference. The provider's text has no image data, so that reference alone decides.
  transcript.reconcile_turn({cadrel::TextBlock{"![i](x) Hello"}});
  EXPECT_EQ(transcript.text(), streamed);
}

}  // namespace
}  // namespace tarsk::app
