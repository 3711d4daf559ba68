/*
 * Pins the exact output of the text-cleaning functions, mostly as tables of inputs with their
 * expected results. Where two functions read the same mark-up, one row feeds both, so stripping
 * and extracting reasoning, or the two ways of cutting a search block, must agree on where a
 * section begins and ends. The user and assistant tables also run through
 * clean_content_for_context, which chooses the cleaning by role. The tests share no changing state
 * and can run in any order.
 */
#include "core/types/content_cleaning.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarsk::core {
namespace {

TEST(ContentCleaningTest, AnnotateThinkDurations) {
  const std::string live = "<think data-tarsk=\"1\">\n";
  const std::vector<std::uint64_t> two = {1200, 35};
  // Three live openings meet two durations: the first takes 1200, the second 35, and the third
  // falls back to the plain opening. The line feed after each opening is not part of the replaced
  // pattern, so it stays.
  EXPECT_EQ(annotate_think_durations("a" + live + "x" + live + "y" + live + "z", two),
            "a<think totalMs=\"1200\">\nx<think totalMs=\"35\">\ny<think>\nz");
  // A plain opening is not a live one: it is left alone even though durations are on offer.
  EXPECT_EQ(annotate_think_durations("<think>\nplain</think>", two), "<think>\nplain</think>");
  EXPECT_EQ(annotate_think_durations("", {}), "");
}

TEST(ContentCleaningTest, StripAndExtractThink) {
  static const struct {
    std::string input;
    std::string stripped;
    // None when no closed section with text was read. A blank section is still stripped, but adds
    // neither text nor a separator: in the row with a blank section followed by one holding a
    // padded w, the result is just "w".
    std::optional<std::string> extracted;
  } cases[] = {
      {"One\n\n<think data-tarsk=\"1\">\nwhy\n</think>\n\nTwo", "OneTwo", "why"},
      {"One\n\n<think totalMs=\"5\">\nwhy\n</think>\n\nTwo", "OneTwo", "why"},
      {"One\n\n<think>\nwhy\n</think>\n\nTwo", "OneTwo", "why"},
      // Only line feeds are removed at the joint.
      {"One \n<think>x</think>\n Two", "One  Two", "x"},
      // A longer tag name stops everything, even a real section later.
      {"<thinking>a</thinking><think>b</think>c", "<thinking>a</thinking><think>b</think>c",
       std::nullopt},
      {"a<think>\nunclosed", "a<think>\nunclosed", std::nullopt},
      {"ends with <think", "ends with <think", std::nullopt},
      {"<think> </think>x<think>  w  </think>y", "xy", "w"},
      {"<think>a</think><think>b</think>", "", "a\n\nb"},
      {"no sections", "no sections", std::nullopt},
  };
  for (const auto& c : cases) {
    // The input is printed with a failure because the loop goes on to the remaining rows, and the
    // values alone would not say which row failed.
    EXPECT_EQ(strip_think_blocks(c.input), c.stripped) << c.input;
    EXPECT_EQ(extract_think_text(c.input), c.extracted) << c.input;
  }
}

TEST(ContentCleaningTest, SearchBlockAndComment) {
  static const struct {
    std::string input;
    std::string block;
    // Expected when the results are kept. The white space before the search comment goes with it,
    // but the end of the text is not trimmed, so the first row keeps the space after "question"
    // that the block form loses.
    std::string comment;
  } cases[] = {
      {"  <!-- search:q -->\nresults line\n---\n\n question ", "question",
       "results line\n---\n\n question "},
      // No separator: the block stays whole, the comment still goes.
      {"<!-- search:q -->\n\nresults", "<!-- search:q -->\n\nresults", "results"},
      {"<!-- search:q no end", "<!-- search:q no end", "<!-- search:q no end"},
      {"hello <!-- search:q -->\n---\n\nx", "hello <!-- search:q -->\n---\n\nx",
       "hello <!-- search:q -->\n---\n\nx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_search_block(c.input), c.block) << c.input;
    EXPECT_EQ(strip_search_comment(c.input), c.comment) << c.input;
    // For a user message the flag alone picks the cleaning, so the two columns serve again: false
    // must match strip_search_block and true strip_search_comment.
    EXPECT_EQ(clean_content_for_context(c.input, MessageRole::user, false), c.block);
    EXPECT_EQ(clean_content_for_context(c.input, MessageRole::user, true), c.comment);
  }
}

TEST(ContentCleaningTest, AssistantCleaning) {
  static const struct {
    std::string input;
    // What is left at a joint depends on the kind of element. A removed MCP block leaves one blank
    // line between its neighbours, even when two blocks stood in a row, while a removed web-search
    // element takes its line feeds along, so "Pre" and "Post" meet as "PrePost".
    std::string cleaned;
  } cases[] = {
      {"Answer\n\n:::mcp {\"name\":\"s\",\"tool\":\"t\",\"id\":\"c1\",\"arguments\":{}}\nout\n:::"
       "\n\nSecond",
       "Answer\n\nSecond"},
      {"Text with :::mcp inline\nmore", "Text with :::mcp inline\nmore"},
      // An unclosed block whose last line is ":::" is dropped to the end.
      {"Answer\n\n:::mcp {}\noutput\n:::", "Answer"},
      // Any other unclosed block stays.
      {"Answer\n\n:::mcp {}\noutput", "Answer\n\n:::mcp {}\noutput"},
      {"A\n\n:::mcp {}\nx\n:::\n\n:::mcp {}\ny\n:::\n\nB", "A\n\nB"},
      {"<knowledge-retrieval status=\"done\" data-tarsk=\"1\">\nk\n</knowledge-retrieval>\n\nAns",
       "Ans"},
      {"<memory-retrieval status=\"done\" data-tarsk=\"1\">\nm\n</memory-retrieval>\n\nAns", "Ans"},
      // The attribute may stand anywhere in the following text.
      {"<knowledge-retrieval status=\"done\">\nk\n</knowledge-retrieval>\nAns data-tarsk=",
       "Ans data-tarsk="},
      {"<knowledge-retrieval status=\"done\">\nk\n</knowledge-retrieval>\n\nAns",
       "<knowledge-retrieval status=\"done\">\nk\n</knowledge-retrieval>\n\nAns"},
      {"Pre\n<web-search-query data-tarsk=\"1\">q</web-search-query>\n<web-search "
       "data-tarsk=\"1\">r</web-search>\nPost",
       "PrePost"},
      {"  \n<think>\nr\n</think>\n\n  Final  \n", "Final"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_content_for_context(c.input, MessageRole::assistant, false), c.cleaned)
        << c.input;
  }
  // Holds reasoning, an MCP-like word and outer white space, so the reasoning removal or the
  // trimming done for assistant text would show up as a difference.
  const std::string raw = " <think>x</think> :::mcp \n";
  EXPECT_EQ(clean_content_for_context(raw, MessageRole::system, false), raw);
  EXPECT_EQ(clean_content_for_context(raw, MessageRole::tool, false), raw);
}

TEST(ContentCleaningTest, WholeMessageMarkers) {
  static const struct {
    MessageRole role;
    std::string content;
    // Whenever this is true, marker is true as well; the clear marker row shows that the reverse
    // does not hold.
    bool compression;
    bool marker;
  } cases[] = {
      {MessageRole::system, "<!-- context-compressed -->", true, true},
      {MessageRole::system, "<!-- context-clear -->", false, true},
      {MessageRole::user, "<!-- context-clear -->", false, false},
      {MessageRole::system, " <!-- context-clear -->", false, false},
      {MessageRole::system, "<!-- context-compressed -->\n", false, false},
  };
  for (const auto& c : cases) {
    Message m;
    m.role = c.role;
    m.content = c.content;
    EXPECT_EQ(is_compression_marker(m), c.compression) << c.content;
    EXPECT_EQ(is_context_marker(m), c.marker) << c.content;
  }
}

TEST(ContentCleaningTest, StreamErrorMarker) {
  // A partial text of white space alone counts as empty, so no marker is written before the error.
  EXPECT_EQ(append_stream_error_marker("  \n", " boom \n"), "boom");
  const std::string once = append_stream_error_marker("Partial text \n\n", "\nfirst");
  EXPECT_EQ(once, "Partial text\n\n<!-- tarsk-stream-error -->\nfirst");
  // Appending to a text that already carries a note replaces the note, so repeated failures leave
  // one marker and the latest error.
  EXPECT_EQ(append_stream_error_marker(once, "second"),
            "Partial text\n\n<!-- tarsk-stream-error -->\nsecond");
  EXPECT_EQ(append_stream_error_marker("", ""), "");
  // A partial text holding nothing but an old note still gets the marker form with nothing in
  // front, unlike an empty partial text, which gives the error alone.
  EXPECT_EQ(append_stream_error_marker("<!-- tarsk-stream-error -->\nold", "new"),
            "\n\n<!-- tarsk-stream-error -->\nnew");
  // Leading white space of the partial text is kept, and an empty error still gets its marker
  // line.
  EXPECT_EQ(append_stream_error_marker("  kept", ""), "  kept\n\n<!-- tarsk-stream-error -->\n");
}

TEST(ContentCleaningTest, JoinErrorTexts) {
  using Rest = std::vector<std::string>;
  EXPECT_EQ(join_error_texts(std::nullopt, {}), std::nullopt);
  EXPECT_EQ(join_error_texts(std::nullopt, Rest{"a"}), "a");
  EXPECT_EQ(join_error_texts(std::string("x"), Rest{"a", "b"}), "x; a; b");
  // A first text that is given but empty counts as an entry: alone it yields an empty string
  // rather than none, and with "a" after it the separator is still written.
  EXPECT_EQ(join_error_texts(std::string(""), {}), "");
  EXPECT_EQ(join_error_texts(std::string(""), Rest{"a"}), "; a");
}

TEST(ContentCleaningTest, SanitizeGeneratedTitle) {
  static const struct {
    std::string input;
    std::string title;
  } cases[] = {
      {"  \"Rust   borrow\nchecker\"  ", "Rust borrow checker"},
      {"「《标题》」", "标题"},
      // Each kind in turn: a straight quote inside curly ones survives.
      {"\u201C'Quoted'\u201D", "'Quoted'"},
      {"\"\" ' ", ""},
      {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz0123..."},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十",
       "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"},
      {"", ""},
  };
  // The limit counts characters, not bytes: the row of 30 Chinese characters takes 90 bytes in
  // UTF-8 and stays whole, while the 36 ASCII characters are cut after the 30th. The row of two
  // double quotes, a space and a single quote needs the second trim, since stripping the quotes
  // leaves a lone space.
  for (const auto& c : cases) EXPECT_EQ(sanitize_generated_title(c.input), c.title) << c.input;
}

}  // namespace
}  // namespace tarsk::core
