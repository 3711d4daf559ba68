#pragma once

// Geometry of decoded images: turning and mirroring them as an EXIF
// orientation asks, and resampling them with a Lanczos filter.
//
// Both keep the image's channels (grey, grey and alpha, RGB, RGBA) and its
// kind; pixels are 8 bits per channel, rows top to bottom.

#include <cstdint>
#include <utility>

#include "base/image/image.hpp"

namespace tarsk::base::image {

// The image as it is meant to be seen under EXIF orientation 1 to 8:
// 2 mirrored left to right, 3 turned half round, 4 mirrored top to bottom,
// 5 transposed, 6 turned a quarter clockwise, 7 transversed, 8 turned a
// quarter anticlockwise (5 to 8 swap width and height). Other values leave
// it as it is.
DecodedImage apply_orientation(DecodedImage image, std::uint16_t orientation);

// The image resampled to exactly `width` x `height` (each at least 1) with a
// windowed-sinc Lanczos filter of radius 3, widened by the reduction factor
// when shrinking, one axis after the other (each pass clamped to 0..255).
// Colour channels are weighted by alpha, so that fully transparent pixels
// give no colour to their neighbours. Agrees with ImageMagick's
// `-filter Lanczos -resize` within one level.
DecodedImage resize_lanczos3(const DecodedImage& image, std::uint32_t width, std::uint32_t height);

// The size that fits within `bound` x `bound` with the aspect ratio kept:
// factor = min(bound / width, bound / height), each side rounded to the
// nearest integer and at least 1. Smaller images grow to the bound.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t bound);

// The image with four channels: grey repeated, an absent alpha made 255.
DecodedImage to_rgba(DecodedImage image);

}  // namespace tarsk::base::image
