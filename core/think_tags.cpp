/*
 * Scans each piece together with the text held back from earlier ones, alternating between copying
 * visible text and skipping reasoning up to the closing tag. Both states hold back only an
 * undecided end, which partial_tag_suffix_len measures when no whole tag is found. Pieces must be
 * pushed in stream order, with finish() last to give up what is still held.
 */
#include "core/think_tags.hpp"

#include <algorithm>
#include <utility>

#include "base/unicode.hpp"

namespace tarsk::core {
namespace {

constexpr std::string_view kOpenTag = "<think";
constexpr std::string_view kCloseTag = "</think>";

bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// True when the text holds a character that is not Unicode white space. A
// byte that does not begin a well-formed UTF-8 sequence counts as such a
// character.
bool has_visible_character(std::string_view text) {
  return !base::unicode::trim_white_space(text).empty();
}

}  // namespace

std::size_t partial_tag_suffix_len(std::string_view text, std::string_view tag) {
  // Without this, tag.size() - 1 would wrap around for an empty tag.
  if (tag.empty()) return 0;
  // Longest first, so "<t<th" against "<think" gives 3, not a shorter match. The whole tag never
  // counts, as k starts at its length less one.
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
      // The held end is left out of this check: it may be part of the closing tag. If the next
      // piece proves it is not, it is checked then as reasoning.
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
    // The byte that tells "<think>" from "<thinking" has not arrived, and text[after] would read
    // past the end.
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
    // "<think" has no second '<', so resuming after it skips no possible tag.
    pos = after;
  }
  return out;
}

std::string ThinkTagSplitter::finish() {
  std::string held = std::move(pending);
  pending.clear();
  // An unfinished closing tag inside a block is reasoning and is dropped.
  if (in_think) return {};
  return held;
}

}  // namespace tarsk::core
