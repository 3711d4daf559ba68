#pragma once

// Image files from outside (generated images, downloads, uploads, masks):
// what kind they are, a probe of their headers, and a full decode.
//
//   auto kind = detect_image_kind(bytes);          // by the leading bytes
//   if (!kind) return "…unknown format: " + std::string(kUnknownImageFormat);
//   auto image = decode_image(bytes);              // PNG, JPEG, WebP, BMP
//   if (!image) return "…could not be decoded: " + image.error();
//   use(image->width, image->height, image->has_alpha);
//
// Sixteen kinds are recognised and four decoded: PNG (libpng: every bit
// depth and colour type, palettes, interlacing, tRNS transparency), JPEG
// (TurboJPEG: grey, colour and CMYK, baseline and progressive), WebP
// (libwebp: lossy and lossless, alpha, the first frame of an animation) and
// BMP (our own reader: core, info, V4 and V5 headers, 1 to 32 bits per
// pixel, bit fields, RLE4 and RLE8). The others are only named.
//
// A decode needs memory in proportion to the image's size, which the header
// states: the probe works it out, and a decode whose need passes the budget
// (512 MiB by default) is refused before any pixel buffer is allocated. The
// decoders never read outside the bytes given; damaged, truncated and
// inconsistent files give an error text, never a partial image.
//
// Decodes share the process's memory for images (decode_budget.hpp): a
// decoded image holds its share until it is dropped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/image/decode_budget.hpp"

namespace tarsk::base::image {

enum class ImageKind {
  Png,
  Jpeg,
  Gif,
  WebP,
  Pnm,
  Tiff,
  Tga,
  Dds,
  Bmp,
  Ico,
  Hdr,
  OpenExr,
  Farbfeld,
  Avif,
  Qoi,
  Pcx,
};

// "Png", "Jpeg", "Gif", "WebP", "Pnm", "Tiff", "Tga", "Dds", "Bmp", "Ico",
// "Hdr", "OpenExr", "Farbfeld", "Avif", "Qoi", "Pcx".
std::string_view image_kind_name(ImageKind kind);

// Whether decode_image reads this kind (PNG, JPEG, WebP, BMP).
bool is_decodable_image_kind(ImageKind kind);

// The kind whose signature the bytes start with (TGA, which has none, by the
// footer of its version 2 files), or none.
std::optional<ImageKind> detect_image_kind(std::string_view bytes);

// The error text of an image whose kind is not recognised.
inline constexpr std::string_view kUnknownImageFormat = "the image format could not be determined";

// The default limit of the memory a decode may need for pixels.
inline constexpr std::uint64_t kMaxDecodeBytes = std::uint64_t{512} << 20;

// What the headers of an image say.
struct ImageInfo {
  ImageKind kind = ImageKind::Png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // An alpha channel: grey with alpha or RGBA, at any depth (a PNG's tRNS
  // chunk, a WebP's alpha, a BMP's alpha mask count).
  bool has_alpha = false;
  // Channels of the decoded pixels: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
  std::uint8_t channels = 0;
  // Bytes the full decode allocates for pixels (its own buffer and those of
  // the library it uses).
  std::uint64_t decode_bytes = 0;

  bool operator==(const ImageInfo&) const = default;
};

// A decoded image: 8 bits per channel (16-bit samples scaled down, CMYK
// turned into RGB), rows top to bottom without padding.
struct DecodedImage {
  ImageInfo info;
  std::vector<std::uint8_t> pixels;  // width * height * channels bytes
  DecodeHold hold;                   // its share of the process's decode memory
};

// The headers of a decodable image, nothing decoded. Errors: kUnknownImageFormat,
// "the image format {Kind} is not supported", or what the reader found
// wrong, prefixed by the kind ("PNG: IHDR: CRC error").
std::expected<ImageInfo, std::string> probe_image(std::string_view bytes);

// The whole image, decoded. Besides the errors of probe_image: "{Kind}
// image of {width} x {height} pixels needs {n} bytes to decode, more than
// the limit of {budget}"; "{Kind} image of {width} x {height} pixels needs
// {n} bytes to decode, and the other images being decoded held the rest of
// the program's {total} bytes for images for 60 s"; and every fault in the
// pixel data.
std::expected<DecodedImage, std::string> decode_image(std::string_view bytes,
                                                      std::uint64_t budget = kMaxDecodeBytes);

}  // namespace tarsk::base::image
