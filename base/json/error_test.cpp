#include "base/json/error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/unicode.hpp"

namespace tarsk::base::json {
namespace {

TEST(QuoteTextTest, EscapesControlsAndReplacesMalformedBytes) {
  static const struct {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"", R"("")"},
      {"\xc3\xa9\x1b\x7f\xc2\x85\"\\\t", R"("é\u{1b}\u{7f}\u{85}\"\\\t")"},
      {std::string_view("a\0b", 3), R"("a\0b")"},
      // Each malformed byte is one U+FFFD: an overlong NUL is not a NUL, and
      // a surrogate never reaches the output.
      {"a\xc0\x80z", "\"a\xef\xbf\xbd\xef\xbf\xbdz\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xe4\xb8", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    const std::string quoted = quote_text(c.text);
    EXPECT_EQ(quoted, c.quoted);
    EXPECT_TRUE(unicode::validate_utf8(quoted).has_value()) << quoted;
  }
}

}  // namespace
}  // namespace tarsk::base::json
