/*
 * Finds base64 images in message text, decodes them and swaps their URIs for other URLs.
 * find_code_ranges marks the stretches to ignore; extract_inline_images collects Markdown images,
 * then HTML ones, and has decode_image_data_uri tell a URL of another kind (none) from a bad data
 * URI (error). The offsets it returns refer to the text copied into the extraction, and
 * replace_inline_media_urls depends on their order. validate_inline_image_syntax runs this chain
 * and then searches the rewritten text for image data that neither syntax claimed.
 */
#include "core/inline_media.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/base64.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/file_store.hpp"
#include "core/image_signature.hpp"
#include "core/inline_media_html.hpp"

namespace tarsk::core {
namespace {

using inline_media_detail::code_range_at;
using inline_media_detail::FoundInlineImage;

constexpr std::array<std::string_view, 4> kInlineMimeTypes = {"image/png", "image/jpeg",
                                                              "image/gif", "image/webp"};

// The length of the run of `c` starting at `pos`.
std::size_t run_length(std::string_view text, std::size_t pos, char c) {
  std::size_t end = pos;
  while (end < text.size() && text[end] == c) ++end;
  return end - pos;
}

// The block find_code_ranges carries from line to line. `start` is the offset of the opening line,
// indentation included, and `length` is the shortest run of `c` that can close it.
struct OpenFence {
  bool open = false;
  std::size_t start = 0;
  char c = 0;
  std::size_t length = 0;
};

// Appends the inline code spans of one line's content [start, end).
void collect_inline_spans(std::string_view text, std::size_t start, std::size_t end,
                          std::vector<TextRange>& out) {
  std::size_t i = start;
  while (i < end) {
    const std::size_t tick = text.find('`', i);
    if (tick == std::string_view::npos || tick >= end) return;
    const std::size_t n = std::min(run_length(text, tick, '`'), end - tick);
    std::size_t j = tick + n;
    bool closed = false;
    while (j < end) {
      const std::size_t next = text.find('`', j);
      if (next == std::string_view::npos || next >= end) break;
      const std::size_t m = std::min(run_length(text, next, '`'), end - next);
      // Only a run of equal length closes the span. In "``a`b``" the opening run has 2 backticks,
      // the single one at offset 3 is stepped over, and the pair at 5 gives the range [0, 7).
      if (m == n) {
        out.push_back({tick, next + m});
        i = next + m;
        closed = true;
        break;
      }
      j = next + m;
    }
    // An opening run without a partner is plain text. The search resumes right after it, so in
    // "``a`b`" the later single backticks still form the span [3, 6).
    if (!closed) i = tick + n;
  }
}

bool only_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Every occurrence of "data:image/" lies inside one of the code ranges.
bool data_image_only_in_code(std::string_view text) {
  // Ranges are computed from the text passed in, because offsets taken before a replacement would
  // not fit the replaced text.
  const std::vector<TextRange> code = find_code_ranges(text);
  for (auto at = find_data_image_start(text); at; at = find_data_image_start(text, *at + 1)) {
    if (!code_range_at(code, *at)) return false;
  }
  return true;
}

CoreError too_large() { return CoreError::validation("Inline image exceeds the 32 MiB limit"); }

}  // namespace

std::optional<std::size_t> find_data_image_start(std::string_view text, std::size_t from) {
  const std::size_t n = kDataImagePrefix.size();
  if (text.size() < n) return std::nullopt;
  const std::size_t last = text.size() - n;  // the last offset a match may start at
  // Candidates start with 'd' or 'D'; the next of each is kept between
  // rounds so that every byte is looked at once by each search.
  const char* const base = text.data();
  // Looks only at offsets where a whole prefix still fits, so the substr below is full length.
  // With 20 bytes of text and the 11-byte prefix, `last` is 9 and a search from 0 covers 10 bytes.
  auto next_of = [&](char c, std::size_t at) -> std::size_t {
    if (at > last) return std::string_view::npos;
    const void* hit = std::memchr(base + at, c, last + 1 - at);
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - base);
  };
  std::size_t lower = next_of('d', from);
  std::size_t upper = next_of('D', from);
  while (true) {
    const std::size_t at = std::min(lower, upper);
    if (at == std::string_view::npos) return std::nullopt;
    if (base::unicode::equals_ignoring_ascii_case(text.substr(at, n), kDataImagePrefix)) return at;
    // One byte cannot be both letters, so exactly one of the two searches advances and the other
    // keeps its pending hit.
    if (at == lower) lower = next_of('d', at + 1);
    if (at == upper) upper = next_of('D', at + 1);
  }
}

std::vector<TextRange> find_code_ranges(std::string_view text) {
  std::vector<TextRange> ranges;
  OpenFence fence;
  std::size_t line = 0;
  while (line < text.size()) {
    std::size_t content_end = text.find('\n', line);
    std::size_t next = content_end == std::string_view::npos ? text.size() : content_end + 1;
    if (content_end == std::string_view::npos) content_end = text.size();

    // At most three spaces are skipped. With four, the character tested is a space, the run is 0
    // and the line neither opens nor closes a fence.
    std::size_t first = line;
    while (first < content_end && first - line < 3 && text[first] == ' ') ++first;
    const char c = first < content_end ? text[first] : '\0';
    const std::size_t run = (c == '`' || c == '~') ? run_length(text, first, c) : 0;
    const std::size_t run_in_line = std::min(run, content_end - std::min(first, content_end));

    if (fence.open) {
      // After an opening "```", a line "````" closes the block, while "~~~" and "```cpp" do not.
      // Other lines inside an open block are passed over without looking for spans, which keeps
      // the ranges sorted and disjoint.
      if (c == fence.c && run_in_line >= fence.length &&
          only_blank(text.substr(first + run_in_line, content_end - first - run_in_line))) {
        ranges.push_back({fence.start, next});
        fence.open = false;
      }
    } else if (run_in_line >= 3) {
      // Text after the run, such as a language name, is not examined when a block opens.
      fence = OpenFence{true, line, c, run_in_line};
    } else {
      collect_inline_spans(text, line, content_end, ranges);
    }
    line = next;
  }
  if (fence.open) ranges.push_back({fence.start, text.size()});
  return ranges;
}

Result<std::optional<InlineImage>> decode_image_data_uri(std::string_view candidate) {
  if (candidate.size() < 5 ||
      !base::unicode::equals_ignoring_ascii_case(candidate.substr(0, 5), "data:")) {
    // None rather than an error, so that images with ordinary URLs are left alone by the callers.
    return std::nullopt;
  }
  const std::size_t comma = candidate.find(',');
  if (comma == std::string_view::npos) {
    return std::unexpected(CoreError::validation("Invalid inline image data URI: missing comma"));
  }
  const std::string_view meta = candidate.substr(5, comma - 5);
  constexpr std::string_view kBase64 = ";base64";
  if (meta.size() < kBase64.size() || !base::unicode::equals_ignoring_ascii_case(
                                          meta.substr(meta.size() - kBase64.size()), kBase64)) {
    return std::unexpected(CoreError::validation("Inline images must use base64 encoding"));
  }
  // For "image/PNG;base64" this leaves "image/png". A further parameter stays in the string, so
  // "image/png;charset=x;base64" is refused as an unsupported type.
  std::string mime = base::unicode::ascii_lowercase(meta.substr(0, meta.size() - kBase64.size()));
  if (std::find(kInlineMimeTypes.begin(), kInlineMimeTypes.end(), mime) == kInlineMimeTypes.end()) {
    return std::unexpected(CoreError::validation("Unsupported inline image MIME type: " + mime));
  }
  const std::string_view payload = candidate.substr(comma + 1);
  // Checked before decoding so that an oversized payload costs no decoding work or memory.
  if (payload.size() > kMaxInlineImagePayloadBytes) return std::unexpected(too_large());
  auto bytes = base::base64_decode(payload);
  if (!bytes) {
    return std::unexpected(
        CoreError::validation("Invalid inline image base64: " + bytes.error().message()));
  }
  // The payload bound is slightly loose, so the exact size is tested too: 44,739,244 characters
  // without padding pass it but decode to 33,554,433 bytes, one over the limit.
  if (bytes->size() > MAX_INLINE_IMAGE_BYTES) return std::unexpected(too_large());
  TRY(check_image_bytes_match_mime(
      mime, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
  return InlineImage{std::move(mime), std::move(*bytes)};
}

Result<InlineImageExtraction> extract_inline_images(std::string_view text) {
  const std::vector<TextRange> code = find_code_ranges(text);
  std::vector<FoundInlineImage> found;

  // Markdown images.
  std::size_t pos = 0;
  while (true) {
    const std::size_t bang = text.find("![", pos);
    if (bang == std::string_view::npos) break;
    // Backslashes pair up: one before "![" escapes it, while two are an escaped backslash followed
    // by a real image.
    std::size_t slashes = 0;
    while (slashes < bang && text[bang - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 1) {
      pos = bang + 2;
      continue;
    }
    if (const TextRange* range = code_range_at(code, bang)) {
      pos = range->end;
      continue;
    }
    const std::size_t open = text.find("](", bang + 2);
    // Ending the loop loses nothing: if no "](" follows this "![", none follows a later one
    // either. The same holds for the closing parenthesis.
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find(')', open + 2);
    if (close == std::string_view::npos) break;
    const TextRange destination{open + 2, close};
    auto image = TRY(decode_image_data_uri(text.substr(destination.start, close - open - 2)));
    if (image) found.push_back({destination, std::move(*image)});
    // Resuming after the parenthesis keeps the Markdown ranges from overlapping.
    pos = close + 1;
  }

  TRY(inline_media_detail::collect_html_inline_images(text, code, found));

  // The HTML images were appended after all Markdown ones, so text order has to be restored before
  // the ranges are used for replacement.
  std::stable_sort(found.begin(), found.end(),
                   [](const FoundInlineImage& a, const FoundInlineImage& b) {
                     return a.range.start < b.range.start;
                   });
  InlineImageExtraction extraction;
  // The view is only borrowed, so the extraction keeps its own copy for its offsets to refer to.
  extraction.text = std::string(text);
  extraction.ranges.reserve(found.size());
  extraction.images.reserve(found.size());
  for (FoundInlineImage& f : found) {
    extraction.ranges.push_back(f.range);
    extraction.images.push_back(std::move(f.image));
  }
  return extraction;
}

Result<std::string> replace_inline_media_urls(const InlineImageExtraction& extraction,
                                              std::span<const std::string> urls) {
  if (urls.size() != extraction.ranges.size()) {
    return std::unexpected(CoreError::validation(fmt::format(
        "Expected {} inline media URLs, got {}", extraction.ranges.size(), urls.size())));
  }
  const std::string_view text = extraction.text;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const TextRange& range = extraction.ranges[i];
    // Copies the gap before each range, then the URL. For "![a](X)" with range [5, 6) and URL "U"
    // the pieces are "![a](", "U" and, after the loop, ")". Were a range to start before `pos`,
    // the unsigned length would wrap and the rest of the text would be copied.
    out.append(text.substr(pos, range.start - pos));
    out.append(urls[i]);
    pos = range.end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string_view image_extension_for_mime(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  return "img";
}

std::string sha256_bytes_hex(std::string_view bytes) { return sha256_hex(bytes); }
std::string sha256_bytes_hex(std::span<const std::uint8_t> bytes) { return sha256_hex(bytes); }

Result<std::optional<InlineImageExtraction>> validate_inline_image_syntax(std::string_view text) {
  // This early return also lets through a text whose only data URIs are of other kinds, such as
  // "data:text/plain,x", which extract_inline_images would refuse as an image destination.
  if (!find_data_image_start(text)) return std::nullopt;
  InlineImageExtraction extraction = TRY(extract_inline_images(text));
  if (extraction.images.empty()) {
    if (data_image_only_in_code(text)) return std::nullopt;
    return std::unexpected(CoreError::validation(
        "Inline image data must use Markdown image or HTML img syntax outside code blocks"));
  }
  // The placeholders do not begin with the image prefix, so a "data:image/" left outside code
  // after the replacement was not part of a found URI. One is made per range, which satisfies the
  // count check in replace_inline_media_urls.
  std::vector<std::string> placeholders;
  placeholders.reserve(extraction.ranges.size());
  for (std::size_t i = 0; i < extraction.ranges.size(); ++i) {
    placeholders.push_back(std::string(kPendingMediaUrlPrefix) + new_uuid());
  }
  const std::string replaced = TRY(replace_inline_media_urls(extraction, placeholders));
  if (!data_image_only_in_code(replaced)) {
    return std::unexpected(CoreError::validation(
        "Message contains inline image data outside supported Markdown image or HTML img syntax"));
  }
  // The rewritten text served only for the check; the caller gets the original text and ranges.
  return extraction;
}

}  // namespace tarsk::core
