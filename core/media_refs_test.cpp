/*
 * Checks the id scan and the masking of media_refs through tables of input and expected output,
 * plus one test of exact byte offsets. The scan tables go through ids_in, which turns ranges back
 * into text.
 */
#include "core/media_refs.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tarsk::core {
namespace {

// Keeps order and repeats, unlike collect_text_media_references, so the tables can check both.
std::vector<std::string> ids_in(const std::string& text) {
  std::vector<std::string> ids;
  for (const auto& range : extract_stored_media_ids(text)) {
    ids.push_back(text.substr(range.start, range.end - range.start));
  }
  return ids;
}

// The ids keep their own letter case ("Up") although the prefix matches in any case. The "a?x="
// row shows the scan resuming right after an id.
TEST(MediaRefsTest, FindsIdsAfterEveryPrefixInAnyCase) {
  static const struct {
    const char* text;
    std::vector<std::string> ids;
  } cases[] = {
      {"![a](tarsk-media://stored/abc-1_Z)", {"abc-1_Z"}},
      {"http://tarsk-media.localhost/stored/x1 https://tarsk-media.localhost/stored/x2",
       {"x1", "x2"}},
      {"HTTP://LOCALHOST/STORED/Up https://localhost/stored/low", {"Up", "low"}},
      {"Tarsk-Media://Stored/id.png", {"id"}},
      {"tarsk-media://stored/", {}},
      {"tarsk-media://stored/ tarsk-media://stored/b", {"b"}},
      {"tarsk-media://stored/a?x=tarsk-media://stored/b", {"a", "b"}},
      {"http://example.com/stored/no", {}},
      {"no links here", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_in(c.text), c.ids) << c.text;
}

TEST(MediaRefsTest, RangesAreByteOffsetsInTextOrder) {
  // The leading character takes three bytes in UTF-8, so the first id starts at 3 + 1 + 21 = 25;
  // counting characters would give 23.
  const std::string text = "前 tarsk-media://stored/aa then http://localhost/stored/bb";
  auto ranges = extract_stored_media_ids(text);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(text.substr(ranges[0].start, ranges[0].end - ranges[0].start), "aa");
  EXPECT_EQ(ranges[0].start, std::string("前 tarsk-media://stored/").size());
  EXPECT_EQ(text.substr(ranges[1].start, ranges[1].end - ranges[1].start), "bb");
  // The last id touches the end of the text, so the scan must stop at the size.
  EXPECT_EQ(ranges[1].end, text.size());
  // "b" occurs under two prefixes but is kept once.
  EXPECT_EQ(collect_text_media_references("tarsk-media://stored/b tarsk-media://stored/a "
                                          "https://localhost/stored/b"),
            (std::set<std::string>{"a", "b"}));
}

// Each end character stays in the output, and an unterminated URI swallows the tail. The
// "data:text/" row shows that other data URIs are left alone.
TEST(MediaRefsTest, MasksInlineImageData) {
  static const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"![x](data:image/png;base64,AAAA) after", "![x]([图片接收中]) after"},
      {"<img src=\"DATA:IMAGE/jpeg;base64,BB\">", "<img src=\"[图片接收中]\">"},
      {"a 'data:image/gif;x' b data:image/webp;y> c", "a '[图片接收中]' b [图片接收中]> c"},
      {"tail data:image/png;base64,unterminated", "tail [图片接收中]"},
      {"data:text/plain,hi", "data:text/plain,hi"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_inline_image_data(c.text), c.masked) << c.text;
}

}  // namespace
}  // namespace tarsk::core
