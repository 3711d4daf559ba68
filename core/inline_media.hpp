#pragma once

// Inline images in message text: base64 `data:` URIs written as the
// destination of a Markdown image or as the `src` of an HTML `img` tag.
// This is the pure text layer under moving them into stored files: finding
// them outside code, decoding and checking them, and writing the text again
// with each URI replaced by another URL. No input or output, no state; every
// function may be called from any thread.
//
// Every refusal is a Validation error with a fixed text:
//   "Invalid inline image data URI: missing comma"
//   "Inline images must use base64 encoding"
//   "Unsupported inline image MIME type: {lower-cased type}"
//   "Inline image exceeds the 32 MiB limit"
//   "Invalid inline image base64: {decoder's description}"
//   "Inline image bytes do not match declared MIME type {type}"
//   "Expected {ranges} inline media URLs, got {urls}"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarsk::core {

// The largest decoded inline image, in bytes (32 MiB). Also bounds images
// captured from streamed replies.
inline constexpr std::uint64_t MAX_INLINE_IMAGE_BYTES = 33'554'432;
// The longest base64 payload looked at: four thirds of the limit, rounded
// down, plus 4. A longer one is refused before any decoding.
inline constexpr std::size_t kMaxInlineImagePayloadBytes = 44'739'246;

// The text that starts every inline image URI.
inline constexpr std::string_view kDataImagePrefix = "data:image/";
// The prefix of the media URL of a stored file; the stored-file id follows.
inline constexpr std::string_view kStoredMediaUrlPrefix = "tarsk-media://stored/";
// The prefix of the placeholder that stands for an image not yet stored; an
// id follows.
inline constexpr std::string_view kPendingMediaUrlPrefix = "tarsk-inline://pending/";

// A byte range [start, end) of a text.
struct TextRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const TextRange&) const = default;
};

// One decoded image: the MIME type is one of "image/png", "image/jpeg",
// "image/gif", "image/webp"; the bytes are at most MAX_INLINE_IMAGE_BYTES
// and start with that type's signature.
struct InlineImage {
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
  bool operator==(const InlineImage&) const = default;
};

// The result of scanning one text. `ranges[i]` covers exactly the data URI
// of `images[i]` in `text` (for Markdown the destination between "](" and
// ")", for HTML the attribute value without quotes). Ranges are sorted,
// disjoint and on character boundaries; an image written twice gives two
// entries.
struct InlineImageExtraction {
  std::string text;
  std::vector<TextRange> ranges;
  std::vector<InlineImage> images;
};

// The offset of the first "data:image/" in the text, ASCII letters compared
// without case, other bytes exactly; none when absent.
std::optional<std::size_t> find_data_image_start(std::string_view text, std::size_t from = 0);

// The fenced code blocks and inline code spans of a Markdown text, in text
// order. Lines are read one by one; a fence is a run of at least three
// backticks or tildes after at most three spaces, closed by a line that
// starts (after at most three spaces) with a run of the same character at
// least as long and holds nothing else but spaces, tabs and carriage returns;
// an unclosed block runs to the end of the text. A fenced block's range ends
// after its closing line's line feed. Outside blocks, an inline span runs
// from a run of n backticks to the next run of exactly n on the same line.
std::vector<TextRange> find_code_ranges(std::string_view text);

// Classifies one candidate URL: none when it does not start with "data:"
// (any case), else the decoded image or the refusal. The checks run in this
// order: comma, ";base64", MIME type, payload length, base64, decoded size,
// signature.
Result<std::optional<InlineImage>> decode_image_data_uri(std::string_view candidate);

// Every inline image of the text outside code: Markdown images
// (`![alt](data:…)`, an odd number of backslashes before "![" escapes it,
// the destination is taken as it stands between the first "](" and the
// first ")" after it) and HTML `img` tags (only the first `src` that has a
// value counts), in text order. One invalid image fails the whole call.
Result<InlineImageExtraction> extract_inline_images(std::string_view text);

// The extraction's text with ranges[i] replaced by urls[i]. Validation
// "Expected {ranges} inline media URLs, got {urls}" when the counts differ.
// The ranges must be as the extraction makes them (sorted, disjoint).
Result<std::string> replace_inline_media_urls(const InlineImageExtraction& extraction,
                                              std::span<const std::string> urls);

// "png", "jpg", "gif" or "webp" for the four inline types (exact match);
// "img" for anything else.
std::string_view image_extension_for_mime(std::string_view mime);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_bytes_hex(std::string_view bytes);
std::string sha256_bytes_hex(std::span<const std::uint8_t> bytes);

// The chat layer's check of a message text before it is stored:
// - none when the text holds no "data:image/" (any case) at all;
// - the extraction's error when an image is invalid;
// - when images were found: Validation "Message contains inline image data
//   outside supported Markdown image or HTML img syntax" if "data:image/"
//   still occurs outside code once every found URI is replaced, else the
//   extraction;
// - when none were found: Validation "Inline image data must use Markdown
//   image or HTML img syntax outside code blocks" if "data:image/" occurs
//   outside code, else none (it only occurs inside code).
Result<std::optional<InlineImageExtraction>> validate_inline_image_syntax(std::string_view text);

}  // namespace tarsk::core
