/*
 * Reads a capture rectangle from JSON and tests it against a frame's size. Reading checks only
 * shape and number range, so an empty or out-of-frame rectangle still parses; capture_region_fits
 * is the separate step that refuses it.
 */
#include "app/selection_toolbar/capture_region.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/json/read.hpp"

namespace tarsk::app {

namespace {

// The order here is the index the reader's switch receives, and the order of the array form.
constexpr std::array<base::json::Field, 4> kRegionFields{{
    {"x", true},
    {"y", true},
    {"width", true},
    {"height", true},
}};

constexpr base::json::RecordShape kRegionShape{
    .name = "CaptureRegion", .fields = kRegionFields, .positional = true, .min_elements = 4};

// a + b without wrapping; none when the sum leaves 32 bits.
std::optional<std::uint32_t> checked_sum(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t sum = a + b;
  // Unsigned addition wraps, leaving a sum below either operand: 4,294,967,295 + 2 gives 1, which
  // is refused.
  if (sum < a) return std::nullopt;
  return sum;
}

}  // namespace

base::json::ReadResult<CaptureRegion> read_capture_region(const base::json::Json& value) {
  CaptureRegion region;
  auto read = base::json::read_record(
      value, kRegionShape,
      [&](std::size_t field, const base::json::Json& member) -> base::json::ReadResult<void> {
        switch (field) {
          case 0:
            return base::json::assign(region.x, member, base::json::read_u32);
          case 1:
            return base::json::assign(region.y, member, base::json::read_u32);
          case 2:
            return base::json::assign(region.width, member, base::json::read_u32);
          default:
            return base::json::assign(region.height, member, base::json::read_u32);
        }
      });
  if (!read) return std::unexpected(std::move(read).error());
  return region;
}

bool capture_region_fits(const CaptureRegion& region, std::uint32_t frame_width,
                         std::uint32_t frame_height) {
  if (region.width == 0 || region.height == 0) return false;
  // Edges are exclusive: x 10 with width 90 ends at 100 and fits a frame 100 wide; width 91 does
  // not.
  const auto right = checked_sum(region.x, region.width);
  const auto bottom = checked_sum(region.y, region.height);
  return right && bottom && *right <= frame_width && *bottom <= frame_height;
}

}  // namespace tarsk::app
