/*
 * Pins the exact markup and fallback order of the transcript functions by comparing whole strings,
 * so a changed space, attribute or line break fails a test. The name and title rules are tables of
 * inputs and expected results, while the elements, raw values and status rewrite are checked one
 * by one. The rewrite test takes its first transcript from plan_review_element, which ties the
 * writer and the rewriter to the same format.
 */
#include "app/commands/acp/acp_transcript.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tarsk::app {
namespace {

using Json = base::json::Json;
using std::nullopt;
using Opt = std::optional<std::string>;

TEST(AcpTranscriptMarkup, EscapingOrderAndMarkers) {
  EXPECT_EQ(escape_html_attr("a&\"<>'b"), "a&amp;&quot;&lt;&gt;'b");
  EXPECT_EQ(escape_html("a&\"<>'b"), "a&amp;\"&lt;&gt;'b");
  // Text that already looks escaped is escaped again, so once decoded it reads as the agent sent
  // it.
  EXPECT_EQ(escape_html("&lt;"), "&amp;lt;");
  // The sizes catch a lost or added line break: the closing marker is one break, eight characters
  // of tag and two breaks, 11 in all, and one break fewer at the very end.
  EXPECT_EQ(kAcpThinkOpen.size(), 8u);
  EXPECT_EQ(kAcpThinkClose.size(), 11u);
  EXPECT_EQ(kAcpThinkCloseAtEnd.size(), 10u);
}

TEST(AcpTranscriptMarkup, DisplayName) {
  // One byte over the limit for a name; the row with 32 bytes shows that the limit itself is still
  // accepted.
  const std::string word33(33, 'w');
  const struct {
    Opt title, kind;
    std::string expected;
  } cases[] = {
      {"Run tests", "execute", "execute"},
      {"Read src/main.rs", nullopt, "Read"},
      {"  \u3000Read  file", nullopt, "Read"},
      {"Run tests", "", "Run"},
      {word33 + " x", nullopt, "tool"},
      {std::string(32, 'w'), nullopt, std::string(32, 'w')},
      {"", nullopt, "tool"},
      {nullopt, nullopt, "tool"},
      {nullopt, std::string(40, 'k'), std::string(40, 'k')},
  };
  // The kind has no length limit, as the 40-byte row shows. The expected text is printed on
  // failure to tell which row it was.
  for (const auto& c : cases)
    EXPECT_EQ(tool_call_display_name(c.title, c.kind), c.expected) << c.expected;
}

TEST(AcpTranscriptMarkup, DisplayTitle) {
  const std::string long200(200, 'x');
  // Exactly at the limit, so it must come back without an ellipsis, unlike `long200`.
  const std::string exact160(160, 'y');
  const struct {
    Opt title;
    Json raw;
    std::string expected;
  } cases[] = {
      {"Run tests", Json::object(), "Run tests"},
      {" padded ", Json::object(), " padded "},
      {nullopt, Json{{"rawInput", {{"command", "ls -la"}}}}, "ls -la"},
      {"", Json{{"rawInput", {{"command", 3}, {"path", "/a/b"}}}}, "/a/b"},
      {nullopt, Json{{"rawInput", "text"}, {"locations", Json::array({{{"path", "/loc"}}})}},
       "/loc"},
      {nullopt, Json{{"locations", Json::array({{{"uri", "file:///u"}}})}}, "file:///u"},
      {nullopt, Json{{"locations", Json::array({{{"path", 1}, {"uri", "file:///u"}}})}}, ""},
      {nullopt, Json{{"locations", Json::array()}}, ""},
      {nullopt,
       Json{{"rawInput", {{"command", ""}}}, {"locations", Json::array({{{"path", "/p"}}})}}, "/p"},
      {nullopt, Json{{"raw_input", {{"query", "q"}}}}, "q"},
      {long200, Json::object(), std::string(160, 'x') + "\u2026"},
      {exact160, Json::object(), exact160},
      {"a\r\nb <c> & d", Json::object(), "a  b &lt;c&gt; &amp; d"},
      {nullopt, Json::array(), ""},
  };
  // The rows also cover wrong types: a numeric command is skipped in favour of the path, but a
  // numeric location path blocks its uri. "\r\n" gives two spaces, one for each character.
  for (const auto& c : cases)
    EXPECT_EQ(tool_call_display_title(c.title, c.raw), c.expected) << c.raw;
}

TEST(AcpTranscriptMarkup, Elements) {
  // The quote in the id must come out as "&quot;", or it would close the attribute early.
  EXPECT_EQ(tool_call_element("t\"1", "m1", Opt("Run tests"), Opt("execute"), Json::object()),
            "\n\n<tool-call data-tarsk=\"1\" id=\"t&quot;1\" message=\"m1\" name=\"execute\">Run "
            "tests</tool-call>\n\n");
  EXPECT_EQ(plan_review_element("r1", "m1", nullopt, Json::object()),
            "\n\n<acp-plan data-tarsk=\"1\" id=\"r1\" message=\"m1\" status=\"pending\" "
            "title=\"plan\">plan</acp-plan>\n\n");
  // Plan and title are both trimmed, and the plan's angle brackets are escaped as element content.
  EXPECT_EQ(
      plan_review_element("r1", "m1", nullopt, Json{{"plan", "  1. <do>  "}, {"title", " T "}}),
      "\n\n<acp-plan data-tarsk=\"1\" id=\"r1\" message=\"m1\" status=\"pending\" "
      "title=\"T\">1. &lt;do&gt;</acp-plan>\n\n");
  // The request's own title wins over the payload's, and stands in for a
  // missing plan text.
  EXPECT_EQ(plan_review_element("r1", "m1", Opt(" Ship it "),
                                Json{{"content", "  "}, {"title", "other"}}),
            "\n\n<acp-plan data-tarsk=\"1\" id=\"r1\" message=\"m1\" status=\"pending\" "
            "title=\"Ship it\">Ship it</acp-plan>\n\n");
}

TEST(AcpTranscriptMarkup, RawInputAndOutput) {
  // The null in rawInput decides the result, so the "x" under input is not used.
  EXPECT_EQ(tool_raw_input(Json{{"rawInput", nullptr}, {"input", "x"}}), nullopt);
  EXPECT_EQ(tool_raw_input(Json{{"input", "plain"}}), "plain");
  EXPECT_EQ(tool_raw_input(Json{{"locations", Json::array({{{"path", "/a"}}})}}),
            "[\n  {\n    \"path\": \"/a\"\n  }\n]");
  EXPECT_EQ(tool_raw_output(Json{{"raw_output", {{"ok", true}}}}), "{\n  \"ok\": true\n}");
  EXPECT_EQ(tool_raw_output(Json{{"content", 5}}), "5");
  EXPECT_EQ(tool_raw_output(Json::array()), nullopt);
  EXPECT_EQ(tool_raw_output(Json::object()), nullopt);
}

TEST(AcpTranscriptMarkup, PlanStatusRewrite) {
  // The letters on both sides show that text outside the element survives the rewrite.
  std::string transcript = "a" + plan_review_element("r1", "m", nullopt, Json::object()) + "b";
  const std::string before = transcript;
  rewrite_plan_status(transcript, "r1", "approved");
  std::string expected = before;
  // Seven characters give way to eight, so this also covers a tag that grows.
  expected.replace(expected.find("pending"), 7, "approved");
  EXPECT_EQ(transcript, expected);

  // An id that isn't in the transcript leaves it byte for byte the same.
  std::string untouched = before;
  rewrite_plan_status(untouched, "r2", "approved");
  EXPECT_EQ(untouched, before);

  // Without a status the attribute is added as the last one, just before the tag's ">".
  std::string no_status = "<acp-plan data-tarsk=\"1\" id=\"r1\" title=\"x\">body</acp-plan>";
  rewrite_plan_status(no_status, "r1", "expired");
  EXPECT_EQ(no_status,
            "<acp-plan data-tarsk=\"1\" id=\"r1\" title=\"x\" status=\"expired\">body</acp-plan>");

  // The status value has no closing quote before the ">", so its end is unknown and nothing is
  // changed.
  std::string open_quote = "<acp-plan id=\"r1\" status=\"pend>";
  rewrite_plan_status(open_quote, "r1", "approved");
  EXPECT_EQ(open_quote, "<acp-plan id=\"r1\" status=\"pend>");
}

}  // namespace
}  // namespace tarsk::app
