#pragma once

// The passes of extract_inline_images (core/inline_media.hpp), for its own
// source files.

#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/inline_media.hpp"

namespace tarsk::core::inline_media_detail {

struct FoundInlineImage {
  TextRange range;
  InlineImage image;
};

// The code range that holds `pos` (start <= pos < end), or null.
const TextRange* code_range_at(std::span<const TextRange> code, std::size_t pos);

// The HTML pass: appends every inline image of an `img` tag outside code, in
// text order; the first invalid one is the error.
Result<void> collect_html_inline_images(std::string_view text, std::span<const TextRange> code,
                                        std::vector<FoundInlineImage>& out);

}  // namespace tarsk::core::inline_media_detail
