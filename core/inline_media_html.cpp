/*
 * Scans text for HTML `img` tags and appends the images their `src` attributes hold to a list
 * shared with the Markdown scan. For each tag outside code, find_tag_end first fixes where it
 * closes, first_src_value then reads attributes within that bound, and decode_image_data_uri
 * judges the value. The offsets stay relative to the whole text, so both scans' results can be
 * sorted together.
 */
#include "core/inline_media_html.hpp"

#include "base/result.hpp"
#include "base/unicode.hpp"

namespace tarsk::core::inline_media_detail {
namespace {

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

// The offset of the '>' that closes a tag whose attributes start at `from`,
// quoted stretches skipped; none when the tag never closes (also when a
// quote never closes).
std::optional<std::size_t> find_tag_end(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      // Jumps to the matching quote, so the first '>' in `<img alt="a>b">` does not end the tag.
      const std::size_t close = text.find(c, i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close;
    } else if (c == '>') {
      return i;
    }
  }
  return std::nullopt;
}

// Reads the attributes in [pos, end) and returns the value range of the
// first `src` that has a value, if any.
std::optional<TextRange> first_src_value(std::string_view text, std::size_t pos, std::size_t end) {
  while (pos < end) {
    while (pos < end && (is_tag_space(text[pos]) || text[pos] == '/')) ++pos;
    if (pos >= end) break;
    const std::size_t name_start = pos;
    while (pos < end && is_name_char(text[pos])) ++pos;
    if (pos == name_start) {
      // Stepping over the character guarantees progress; otherwise a stray quote or '=' would loop
      // forever.
      ++pos;  // cannot start a name
      continue;
    }
    const std::string_view name = text.substr(name_start, pos - name_start);
    while (pos < end && is_tag_space(text[pos])) ++pos;
    if (pos >= end) break;
    // `pos` already stands on the next attribute, so in `<img src src="x">` the bare name is
    // passed over and the second one counts.
    if (text[pos] != '=') continue;  // an attribute without a value
    ++pos;
    while (pos < end && is_tag_space(text[pos])) ++pos;
    TextRange value{pos, pos};
    if (pos < end && (text[pos] == '"' || text[pos] == '\'')) {
      std::size_t close = text.find(text[pos], pos + 1);
      if (close == std::string_view::npos || close > end) close = end;
      value = {pos + 1, close};
      pos = close < end ? close + 1 : end;
    } else {
      while (pos < end && !is_tag_space(text[pos])) ++pos;
      value.end = pos;
    }
    // Tested after the value has been consumed, so "src=" inside another attribute's quotes is
    // never read as a name. An empty `src=""` also counts as the first value and ends the search.
    if (base::unicode::equals_ignoring_ascii_case(name, "src")) return value;
  }
  return std::nullopt;
}

}  // namespace

// The pointer refers to the caller's ranges and lives only as long as they do. `end` lies past
// `pos`, so a caller resuming there moves forward.
const TextRange* code_range_at(std::span<const TextRange> code, std::size_t pos) {
  for (const TextRange& range : code) {
    if (range.start <= pos && pos < range.end) return &range;
  }
  return nullptr;
}

Result<void> collect_html_inline_images(std::string_view text, std::span<const TextRange> code,
                                        std::vector<FoundInlineImage>& out) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) return {};
    if (const TextRange* range = code_range_at(code, lt)) {
      pos = range->end;
      continue;
    }
    const std::size_t after = lt + 4;  // past "<img"
    if (text.size() < after ||
        !base::unicode::equals_ignoring_ascii_case(text.substr(lt + 1, 3), "img")) {
      pos = lt + 1;
      continue;
    }
    // The text stops right after "<img", so there is no next character to read and no closing '>'.
    if (after == text.size()) return {};
    // The tag name must end here, which rules out names such as "<imgx".
    if (const char c = text[after]; !is_tag_space(c) && c != '/' && c != '>') {
      pos = lt + 1;
      continue;
    }
    const auto tag_end = find_tag_end(text, after);
    // A tag that never closes ends the scan; images appended before it stay in `out`.
    if (!tag_end) return {};
    if (auto value = first_src_value(text, after, *tag_end)) {
      auto image = TRY(decode_image_data_uri(text.substr(value->start, value->end - value->start)));
      if (image) out.push_back({*value, std::move(*image)});
    }
    // Resuming past the whole tag keeps an "<img" inside a quoted attribute from being taken as a
    // tag.
    pos = *tag_end + 1;
  }
}

}  // namespace tarsk::core::inline_media_detail
