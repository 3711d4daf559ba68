/*
 * Tells whether a selected text holds anything visible and turns a text into a fixed-length key.
 * The scan settles ASCII bytes without decoding, and tests each other code point against two sets
 * of ranges, blank and invisible.
 */
#include "app/selection_toolbar/selection_text.hpp"

#include <fmt/format.h>

#include "base/siphash.hpp"
#include "base/unicode.hpp"

namespace tarsk::app {

namespace {

bool is_blank_character(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_invisible_character(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // Leaves early for printable ASCII and U+00A0 to U+00AC, so the list below starts at U+00AD.
  if (c < 0xAD) return false;
  return c == 0xAD || c == 0x34F || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD ||
         c == 0x70F || c == 0x8E2 || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFC) ||
         c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

}  // namespace

bool is_actionable_text(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      // Printable ASCII other than the space is always actionable.
      if (byte > 0x20 && byte < 0x7F) return true;
      ++at;
      continue;
    }
    auto decoded = base::unicode::decode_utf8(text, at);
    if (!is_blank_character(decoded.code_point) && !is_invisible_character(decoded.code_point)) {
      return true;
    }
    // Steps over the whole character, so the next round starts on a lead byte and not inside a
    // sequence.
    at += decoded.length;
  }
  return false;
}

std::string clipboard_selection_key(std::string_view text) {
  // The padding keeps leading zeros, so a key is 26 characters long whatever the hash.
  return fmt::format("clipboard:{:016x}", base::siphash13(text, 0xff));
}

}  // namespace tarsk::app
