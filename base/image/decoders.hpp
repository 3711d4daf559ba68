#pragma once

// The readers behind decode_image, one per decodable kind. Each reads the
// headers into an ImageInfo and, when given a budget, checks the memory the
// decode needs against it before allocating anything and decodes the
// pixels; without a budget it stops after the headers (the probe).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/image/image.hpp"

namespace tarsk::base::image::detail {

using ReadResult = std::expected<DecodedImage, std::string>;

ReadResult read_png(std::string_view bytes, std::optional<std::uint64_t> budget);
ReadResult read_jpeg(std::string_view bytes, std::optional<std::uint64_t> budget);
ReadResult read_webp(std::string_view bytes, std::optional<std::uint64_t> budget);
ReadResult read_bmp(std::string_view bytes, std::optional<std::uint64_t> budget);

// The refusal of an image whose decode needs more than `budget` bytes.
std::string over_budget(const ImageInfo& info, std::uint64_t budget);

// width * height * per_pixel, saturating at UINT64_MAX.
std::uint64_t area_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t per_pixel);

}  // namespace tarsk::base::image::detail
