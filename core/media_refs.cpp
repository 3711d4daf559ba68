/*
 * Finds stored-file ids behind media URLs and masks inline image data by searching an
 * ASCII-lower-cased copy of the text, then cutting the original at the same byte offsets.
 * extract_stored_media_ids yields ranges in text order; collect_text_media_references turns them
 * into a set, so order and repeats are lost there. No state is kept between calls.
 */
#include "core/media_refs.hpp"

#include <array>
#include <limits>

#include "base/unicode.hpp"

namespace tarsk::core {
namespace {

// Entries must be written in lower case, because they are compared with the lower-cased copy. None
// is the beginning of another, so two can't match at one offset.
constexpr std::array<std::string_view, 5> kMediaPrefixes = {
    "tarsk-media://stored/",
    "http://tarsk-media.localhost/stored/",
    "https://tarsk-media.localhost/stored/",
    "http://localhost/stored/",
    "https://localhost/stored/",
};

// As the largest size_t it loses each `<` test against a real offset.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

using base::unicode::ascii_lowercase;

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::vector<MediaIdRange> extract_stored_media_ids(std::string_view text) {
  std::vector<MediaIdRange> ranges;
  // ASCII lower-casing keeps every byte in place, so offsets carry over.
  const std::string lower = ascii_lowercase(text);
  // The next match of each prefix at or after the position, found lazily so
  // that each prefix's search goes through the text once.
  std::array<std::size_t, kMediaPrefixes.size()> next{};
  next.fill(0);
  std::array<bool, kMediaPrefixes.size()> searched{};
  std::size_t pos = 0;
  while (pos < lower.size()) {
    std::size_t best = kNone;
    std::size_t best_prefix = 0;
    for (std::size_t i = 0; i < kMediaPrefixes.size(); ++i) {
      // A prefix that was not found stays kNone, since pos moves only forward.
      if (!searched[i] || (next[i] != kNone && next[i] < pos)) {
        next[i] = lower.find(kMediaPrefixes[i], pos);
        if (next[i] == std::string::npos) next[i] = kNone;
        searched[i] = true;
      }
      if (next[i] < best) {
        best = next[i];
        best_prefix = i;
      }
    }
    if (best == kNone) break;
    const std::size_t start = best + kMediaPrefixes[best_prefix].size();
    std::size_t end = start;
    while (end < text.size() && is_id_char(text[end])) ++end;
    if (end > start) ranges.push_back({start, end});
    pos = end;
  }
  return ranges;
}

std::set<std::string> collect_text_media_references(std::string_view text) {
  std::set<std::string> ids;
  for (const auto& range : extract_stored_media_ids(text)) {
    ids.emplace(text.substr(range.start, range.end - range.start));
  }
  return ids;
}

std::string mask_inline_image_data(std::string_view text) {
  static constexpr std::string_view kMarker = "data:image/";
  const std::string lower = ascii_lowercase(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = lower.find(kMarker, pos);
    if (start == std::string::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, start - pos));
    out.append(kInlineImagePlaceholder);
    const std::size_t end = text.find_first_of("\"')>", start + kMarker.size());
    if (end == std::string_view::npos) return out;
    // The end character is left for the next append to copy.
    pos = end;
  }
}

}  // namespace tarsk::core
