/*
 * Reduces a Content-Type value to its bare media type, after refusing unprintable characters.
 */
#include "base/http/content_type.hpp"

#include "base/unicode.hpp"

namespace tarsk::base::http {

std::optional<std::string> media_type_of(std::optional<std::string_view> content_type) {
  if (!content_type) return std::nullopt;
  for (const char c : *content_type) {
    // Bytes from 0x80 up are refused whether char is signed (negative) or unsigned.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  const std::string_view type = content_type->substr(0, content_type->find(';'));
  return unicode::ascii_lowercase(unicode::trim_white_space(type));
}

}  // namespace tarsk::base::http
