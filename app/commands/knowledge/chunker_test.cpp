#include "app/commands/knowledge/chunker.hpp"

#include <gtest/gtest.h>

namespace tarsk::app {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The chunks as "offset+length" of the text, each checked to be exactly
// that part of the text and numbered in order.
std::vector<std::string> layout(std::string_view text, std::int32_t size, std::int32_t overlap,
                                const std::vector<std::string>& expected) {
  std::vector<std::string> out;
  const auto chunks = chunk_text(text, size, overlap);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].index, static_cast<std::int32_t>(i));
    std::size_t at = std::string_view::npos;
    if (i < expected.size()) {
      at = std::stoul(expected[i].substr(0, expected[i].find('+')));
      if (text.substr(at, chunks[i].content.size()) != chunks[i].content)
        at = std::string_view::npos;
    }
    out.push_back((at == std::string_view::npos ? std::string("?") : std::to_string(at)) + "+" +
                  std::to_string(chunks[i].content.size()));
  }
  return out;
}

TEST(ChunkText, CutsWindowsAtTheLatestGoodBreak) {
  const std::string lines = repeat(repeat("x", 99) + "\n", 45);
  const std::string sentences = repeat("a", 1200) + ". " + repeat("b", 300) + "." +
                                repeat("c", 300) + ". Mr. z" + repeat("d", 600);
  const struct {
    const char* name;
    std::string text;
    std::int32_t size;
    std::int32_t overlap;
    std::vector<std::string> chunks;
  } cases[] = {
      // Line feeds: each window keeps its last whole line.
      {"lines", lines, 2000, 200, {"0+1999", "1800+1999", "3600+899"}},
      {"exact size", repeat("a", 2000), 2000, 200, {"0+2000"}},
      {"one byte over", repeat("a", 2001), 2000, 200, {"0+2000", "1800+201"}},
      // Breaks only in the first half are not taken.
      {"early break", "ab cd\n" + repeat("e", 30), 20, 0, {"0+20", "20+16"}},
      {"blank line", repeat("p", 12) + "\n\n" + repeat("q", 10), 20, 0, {"0+12", "14+10"}},
      // ". " ends a sentence even after an abbreviation ("Mr. "); ".c" does not.
      {"sentences", sentences, 2000, 0, {"0+1808", "1809+601"}},
      {"mark as last byte", repeat("a", 15) + "." + repeat("b", 10), 16, 0, {"0+16", "16+10"}},
      {"space", repeat("a", 15) + " " + repeat("b", 10), 20, 0, {"0+15", "16+10"}},
      {"overlap wider than window", repeat("a", 30), 10, 50, {"0+10", "10+10", "20+10"}},
      {"white space only", " \n\t\u3000 ", 2000, 200, {}},
      {"trimmed ends", "  hi there \n", 2000, 200, {"2+8"}},
      // Unusable settings: size 0 is the default, a negative overlap is none.
      {"size zero", repeat("a", 2001), 0, 200, {"0+2000", "1800+201"}},
      {"negative overlap", repeat("a", 25), 10, -5, {"0+10", "10+10", "20+5"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(layout(c.text, c.size, c.overlap, c.chunks), c.chunks) << c.name;
}

TEST(ChunkText, NeverSplitsACharacter) {
  const std::string han = repeat("\u4e2d", 1000);  // three bytes each, no breaks
  auto chunks = chunk_text(han, 2000, 200);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content.size(), 1998u);
  for (const auto& c : chunks) EXPECT_EQ(c.content.size() % 3, 0u);

  // A window narrower than one character still takes that character whole.
  auto tiny = chunk_text("\u00e9\u00e9\u00e9", 1, 0);
  ASSERT_EQ(tiny.size(), 3u);
  for (const auto& c : tiny) EXPECT_EQ(c.content, "\u00e9");
}

}  // namespace
}  // namespace tarsk::app
