#pragma once

// What an image file says about itself beyond its pixels: the orientation it
// asks to be shown in (EXIF) and whether it is an animation. Both read only
// the container's headers and chunks, within the bytes given; a damaged or
// missing record reads as none (orientation) or as a still image.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarsk::base::image {

// The EXIF orientation (1 to 8) of a JPEG (an APP1 "Exif" segment before the
// scan), a PNG (the eXIf chunk) or a WebP (the EXIF chunk); none when the
// file carries none, or a value outside 1 to 8.
std::optional<std::uint16_t> image_orientation(std::string_view bytes);

// The orientation tag of a TIFF structure ("II*\0" or "MM\0*", then the
// first directory), as EXIF blocks hold it.
std::optional<std::uint16_t> tiff_orientation(std::string_view tiff);

// True for a PNG whose acTL chunk comes before its first IDAT (an animated
// PNG) and for a WebP that announces an animation (the VP8X flag or an ANIM
// chunk). Other kinds are still images.
bool is_animated_image(std::string_view bytes);

}  // namespace tarsk::base::image
