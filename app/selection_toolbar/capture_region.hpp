#pragma once

// The rectangle the capture overlay's page confirms, as it arrives: an
// object {"x", "y", "width", "height"} (all four required, other keys
// ignored, a repeated key refused) or an array of exactly four numbers in
// that order, each an integer from 0 to 4,294,967,295; and its check
// against the frozen frame.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

#include "app/selection_toolbar/capture_image.hpp"
#include "base/json/error.hpp"

namespace tarsk::app {

inline constexpr std::string_view kRegionOutsideScreenshot =
    "The selected rectangle is outside the screenshot";

// The reader's texts are those of base/json/read.hpp ("invalid type:
// floating point `10.5`, expected u32", "missing field `height`",
// "duplicate field `x`", "invalid length 3, expected struct CaptureRegion
// with 4 elements", …).
base::json::ReadResult<CaptureRegion> read_capture_region(const base::json::Json& value);

// Width and height at least 1, x + width and y + height within the frame,
// both sums in 32-bit unsigned arithmetic with an overflowing one refused.
bool capture_region_fits(const CaptureRegion& region, std::uint32_t frame_width,
                         std::uint32_t frame_height);

}  // namespace tarsk::app
