#include "base/http/charset.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace std::string_literals;

namespace tarsk::base::http {
namespace {

TEST(DecodeBodyTextWithBom, AByteOrderMarkIsRemovedAndAUtf16OneSelectsItsOrder) {
  const struct {
    std::string body;
    std::optional<std::string> content_type;
    std::string text;
  } cases[] = {
      {"\xEF\xBB\xBF"
       "a\xC3\xA9",
       std::nullopt, "a\xC3\xA9"},
      // The mark wins over the charset named.
      {"\xEF\xBB\xBF"
       "\xC3\xA9",
       "text/plain; charset=ISO-8859-1", "\xC3\xA9"},
      {"\xFF\xFE"
       "a\0\x2D\x4E"s,
       "text/plain; charset=utf-8", "a\xE4\xB8\xAD"},
      {"\xFE\xFF"
       "\0a\x4E\x2D"s,
       std::nullopt, "a\xE4\xB8\xAD"},
      // A surrogate pair, and a lone surrogate.
      {"\xFF\xFE"
       "\x3D\xD8\x00\xDE"s,
       std::nullopt, "\xF0\x9F\x98\x80"},
      {"\xFF\xFE"
       "\x3D\xD8",
       std::nullopt, "\xEF\xBF\xBD"},
      // An odd byte at the end.
      {"\xFF\xFE"
       "a\0b"s,
       std::nullopt, "a\xEF\xBF\xBD"},
      {"\xFF\xFE", std::nullopt, ""},
      // Without a mark, the named charset (or UTF-8, bad bytes replaced);
      // a mark after the start is text.
      {"\xE9", "text/plain; charset=ISO-8859-1", "\xC3\xA9"},
      {"\xE9", std::nullopt, "\xEF\xBF\xBD"},
      {"a\xEF\xBB\xBF", std::nullopt, "a\xEF\xBB\xBF"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> type;
    if (c.content_type) type = *c.content_type;
    EXPECT_EQ(decode_body_text_with_bom(c.body, type), c.text) << c.body;
  }
  // decode_body_text itself keeps the mark.
  EXPECT_EQ(decode_body_text("\xEF\xBB\xBF"
                             "a",
                             std::nullopt),
            "\xEF\xBB\xBF"
            "a");
}

}  // namespace
}  // namespace tarsk::base::http
