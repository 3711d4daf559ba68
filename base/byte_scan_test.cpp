// The byte scans against a plain byte loop, for every stop position and
// every spot of a high byte around it, across the sixteen-byte blocks.

#include "base/byte_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tarsk::base {
namespace {

struct Plain {
  std::size_t at;
  bool non_ascii;
};

template <typename IsStop>
Plain plain_scan(std::string_view text, std::size_t from, IsStop&& is_stop) {
  bool non_ascii = false;
  for (std::size_t at = from; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (is_stop(c)) return {at, non_ascii};
    if (c >= 0x80) non_ascii = true;
  }
  return {text.size(), non_ascii};
}

TEST(ByteScan, FindsTheFirstStopAndTheHighBytesBeforeIt) {
  const auto line_end = [](unsigned char c) { return c == '\n' || c == '\r'; };
  const auto string_stop = [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; };
  const std::string stops = "\n\r\"\\\x01\x1f";
  for (std::size_t size = 0; size <= 40; ++size) {
    for (char stop : stops) {
      // No stop, or one at each place; a high byte nowhere or at each place.
      for (std::size_t stop_at = 0; stop_at <= size; ++stop_at) {
        for (std::size_t high_at = 0; high_at <= size; ++high_at) {
          std::string text(size, 'a');
          if (high_at < size) text[high_at] = '\xC3';
          if (stop_at < size) text[stop_at] = stop;
          for (std::size_t from : {std::size_t{0}, std::size_t{3}}) {
            if (from > size) continue;
            bool non_ascii = false;
            const Plain lines = plain_scan(text, from, line_end);
            EXPECT_EQ(find_line_end(text, from, non_ascii), lines.at) << text;
            EXPECT_EQ(non_ascii, lines.non_ascii) << text;
            non_ascii = false;
            const Plain strings = plain_scan(text, from, string_stop);
            EXPECT_EQ(find_json_string_stop(text, from, non_ascii), strings.at) << text;
            EXPECT_EQ(non_ascii, strings.non_ascii) << text;
          }
        }
      }
    }
  }
  // A set flag stays set.
  bool non_ascii = true;
  EXPECT_EQ(find_line_end("abc\n", 0, non_ascii), 3u);
  EXPECT_TRUE(non_ascii);
}

TEST(ByteScan, CommonPrefixIsWhereTwoTextsFirstDiffer) {
  for (std::size_t size = 0; size <= 40; ++size) {
    const std::string a(size, 'x');
    // Another text of each length, alike, or differing at each place.
    for (std::size_t other = 0; other <= 40; ++other) {
      for (std::size_t differ = 0; differ <= other; ++differ) {
        std::string b(other, 'x');
        if (differ < other) b[differ] = '\xF0';
        const std::size_t expected = std::min({size, other, differ});
        EXPECT_EQ(common_prefix(a, b), expected) << size << " " << other << " " << differ;
        EXPECT_EQ(common_prefix(b, a), expected);
      }
    }
  }
}

}  // namespace
}  // namespace tarsk::base
