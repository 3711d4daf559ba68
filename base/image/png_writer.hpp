#pragma once

// PNG encoding of 8-bit pixels in memory (libpng).
//
//   auto png = encode_png(rgba, width, height, 4, {.compression = PngCompression::Fast});
//   if (!png) return "…could not be encoded: " + png.error();
//
// The pixels are 8 bits per channel, rows top to bottom without padding:
// 1 channel grey, 2 grey and alpha, 3 RGB, 4 RGBA, written as the PNG colour
// type of the same channels (no palette, no reduction of the colour type).
// The file holds IHDR, the image data and IEND, nothing else: no gamma,
// time or text chunks, so equal pixels and options give equal bytes.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tarsk::base::image {

// zlib's level: Fast is 1 (screen captures), Default 6, Best 9.
enum class PngCompression { Fast, Default, Best };

// Row filters: None writes every row unfiltered; Adaptive lets libpng choose
// for each row among all five filters (the smallest sum of differences).
enum class PngFilters { None, Adaptive };

struct PngEncodeOptions {
  PngCompression compression = PngCompression::Default;
  PngFilters filters = PngFilters::Adaptive;
};

// The PNG file of the pixels. Errors, each beginning "PNG: ": "the image has
// no pixels" (a width or height of 0), "{n} channels per pixel are not
// supported" (other than 1 to 4), "{n} bytes of pixels given, {m} expected
// for {w} x {h} pixels of {c} channels", "{w} x {h} pixels are more than a
// PNG file holds" (a side past 2^31 - 1), or libpng's own text. Memory: the
// output and libpng's row buffers; the pixels are not copied.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    std::uint8_t channels, PngEncodeOptions options = {});

}  // namespace tarsk::base::image
