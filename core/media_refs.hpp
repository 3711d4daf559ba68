#pragma once

// Scans of message text for stored media: the stored-file ids named by media
// URLs, and the masking of inline image data.
//
// A media URL is one of these prefixes, matched in any ASCII letter case,
// directly followed by a stored-file id (the longest run of ASCII letters,
// digits, '_' and '-'):
//   tarsk-media://stored/
//   http://tarsk-media.localhost/stored/    https://tarsk-media.localhost/stored/
//   http://localhost/stored/                https://localhost/stored/

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::core {

// Byte range [start, end) of one stored-file id in a text.
struct MediaIdRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const MediaIdRange&) const = default;
};

// The ranges of every stored-file id that follows a media URL prefix, in text
// order. A prefix not followed by an id character is skipped.
std::vector<MediaIdRange> extract_stored_media_ids(std::string_view text);

// The ids of those ranges, as a set.
std::set<std::string> collect_text_media_references(std::string_view text);

// The placeholder that stands in for inline image bytes.
inline constexpr std::string_view kInlineImagePlaceholder = "[图片接收中]";

// The text with every inline image data URI replaced by the placeholder: a URI
// starts at "data:image/" (any ASCII letter case) and runs up to the next '"',
// '\'', ')' or '>', which stays in the text; a URI without such an end takes
// the rest of the text with it. Other text is unchanged.
std::string mask_inline_image_data(std::string_view text);

}  // namespace tarsk::core
