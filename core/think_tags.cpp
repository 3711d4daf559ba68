#include "core/think_tags.hpp"

#include <algorithm>
#include <utility>

namespace tarsk::core {
namespace {

constexpr std::string_view kOpenTag = "<think";
constexpr std::string_view kCloseTag = "</think>";

bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The White_Space property.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when the text holds a character that is not Unicode white space. A
// byte that does not begin a well-formed UTF-8 sequence counts as such a
// character.
bool has_visible_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      if (!is_unicode_white_space(b0)) return true;
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return true;
    }
    if (len > text.size() - i) return true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return true;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || !is_unicode_white_space(cp)) return true;
    i += len;
  }
  return false;
}

}  // namespace

std::size_t partial_tag_suffix_len(std::string_view text, std::string_view tag) {
  if (tag.empty()) return 0;
  for (std::size_t k = std::min(tag.size() - 1, text.size()); k >= 1; --k) {
    if (text.ends_with(tag.substr(0, k))) return k;
  }
  return 0;
}

std::string ThinkTagSplitter::push(std::string_view piece) {
  if (piece.empty() && pending.empty()) return {};

  std::string work = std::move(pending);
  pending.clear();
  work.append(piece);
  const std::string_view text = work;

  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (in_think) {
      std::size_t close = text.find(kCloseTag, pos);
      if (close != std::string_view::npos) {
        if (has_visible_character(text.substr(pos, close - pos))) saw_reasoning = true;
        pos = close + kCloseTag.size();
        in_think = false;
        continue;
      }
      std::string_view rest = text.substr(pos);
      std::size_t keep = partial_tag_suffix_len(rest, kCloseTag);
      if (has_visible_character(rest.substr(0, rest.size() - keep))) saw_reasoning = true;
      pending = std::string(rest.substr(rest.size() - keep));
      break;
    }

    std::size_t open = text.find(kOpenTag, pos);
    if (open == std::string_view::npos) {
      std::string_view rest = text.substr(pos);
      std::size_t keep = partial_tag_suffix_len(rest, kOpenTag);
      out.append(rest.substr(0, rest.size() - keep));
      pending = std::string(rest.substr(rest.size() - keep));
      break;
    }
    out.append(text.substr(pos, open - pos));
    std::size_t after = open + kOpenTag.size();
    if (after == text.size()) {
      pending = std::string(kOpenTag);
      break;
    }
    if (text[after] == '>' || is_ascii_white_space(text[after])) {
      std::size_t end = text.find('>', open);
      if (end == std::string_view::npos) {
        pending = std::string(text.substr(open));
        break;
      }
      in_think = true;
      pos = end + 1;
      continue;
    }
    // "<thinking" and the like: not a tag.
    out.append(kOpenTag);
    pos = after;
  }
  return out;
}

std::string ThinkTagSplitter::finish() {
  std::string held = std::move(pending);
  pending.clear();
  if (in_think) return {};
  return held;
}

}  // namespace tarsk::core
