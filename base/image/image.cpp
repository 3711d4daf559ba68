/*
 * Names an image's kind from its bytes and hands decodable ones to the reader of that kind. Both
 * public entry points go through read_kind: without a budget the reader stops after the headers,
 * with one it goes on to the pixels. A decode therefore makes two passes over the same bytes, and
 * between them it checks the caller's limit and takes its share of the process's decode memory.
 * The share then travels inside the decoded image.
 */
#include "base/image/image.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/image/decoders.hpp"

namespace tarsk::base::image {

namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
  // substr cuts the length to what is there, so input shorter than the prefix, even empty input,
  // compares unequal instead of throwing.
  return bytes.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view image_kind_name(ImageKind kind) {
  // Indexed by the enumerator's value, so the names must stay in the order of ImageKind and a new
  // kind needs its name at the same position.
  static constexpr std::array<std::string_view, 16> kNames = {
      "Png", "Jpeg", "Gif", "WebP",    "Pnm",      "Tiff", "Tga", "Dds",
      "Bmp", "Ico",  "Hdr", "OpenExr", "Farbfeld", "Avif", "Qoi", "Pcx"};
  return kNames[static_cast<std::size_t>(kind)];
}

bool is_decodable_image_kind(ImageKind kind) {
  return kind == ImageKind::Png || kind == ImageKind::Jpeg || kind == ImageKind::WebP ||
         kind == ImageKind::Bmp;
}

std::optional<ImageKind> detect_image_kind(std::string_view bytes) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes inside a signature; a plain literal converted to
  // string_view would end at the first one, and the Ico prefix would be empty and match
  // everything.
  static constexpr struct {
    std::string_view prefix;
    ImageKind kind;
  } kSignatures[] = {
      {"\x89PNG\r\n\x1a\n"sv, ImageKind::Png},
      {"\xff\xd8\xff"sv, ImageKind::Jpeg},
      {"GIF87a"sv, ImageKind::Gif},
      {"GIF89a"sv, ImageKind::Gif},
      {"II*\0"sv, ImageKind::Tiff},
      {"MM\0*"sv, ImageKind::Tiff},
      {"DDS "sv, ImageKind::Dds},
      {"BM"sv, ImageKind::Bmp},
      {"\0\0\1\0"sv, ImageKind::Ico},
      {"#?RADIANCE"sv, ImageKind::Hdr},
      {"#?RGBE"sv, ImageKind::Hdr},
      {"\x76\x2f\x31\x01"sv, ImageKind::OpenExr},
      {"farbfeld"sv, ImageKind::Farbfeld},
      {"qoif"sv, ImageKind::Qoi},
  };
  for (const auto& signature : kSignatures) {
    if (starts_with_bytes(bytes, signature.prefix)) return signature.kind;
  }
  // The length is tested first because substr throws when its start lies past the end.
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") {
    return ImageKind::WebP;
  }
  if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp" &&
      (bytes.substr(8, 4) == "avif" || bytes.substr(8, 4) == "avis")) {
    return ImageKind::Avif;
  }
  // P1 to P6 (PBM, PGM, PPM in text or binary) and P7 (PAM).
  if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7') {
    return ImageKind::Pnm;
  }
  // PCX: the manufacturer byte, a known version, RLE encoding.
  if (bytes.size() >= 3 && bytes[0] == '\x0a' &&
      (bytes[1] == 0 || (bytes[1] >= 2 && bytes[1] <= 5)) && bytes[2] == 1) {
    return ImageKind::Pcx;
  }
  // TGA has no leading signature; version 2 files end with one.
  constexpr std::string_view kTgaFooter = "TRUEVISION-XFILE.\0"sv;
  // A TGA header takes 18 bytes and the version 2 footer 26, of which the last 18 are this text.
  // The minimum of 44 also keeps the subtraction from wrapping on short input.
  if (bytes.size() >= 26 + 18 && bytes.substr(bytes.size() - kTgaFooter.size()) == kTgaFooter) {
    return ImageKind::Tga;
  }
  return std::nullopt;
}

namespace {

detail::ReadResult read_kind(std::string_view bytes, std::optional<std::uint64_t> budget) {
  const auto kind = detect_image_kind(bytes);
  if (!kind) return std::unexpected(std::string(kUnknownImageFormat));
  switch (*kind) {
    case ImageKind::Png:
      return detail::read_png(bytes, budget);
    case ImageKind::Jpeg:
      return detail::read_jpeg(bytes, budget);
    case ImageKind::WebP:
      return detail::read_webp(bytes, budget);
    case ImageKind::Bmp:
      return detail::read_bmp(bytes, budget);
    default:
      return std::unexpected(
          fmt::format("the image format {} is not supported", image_kind_name(*kind)));
  }
}

}  // namespace

std::expected<ImageInfo, std::string> probe_image(std::string_view bytes) {
  auto read = read_kind(bytes, std::nullopt);
  if (!read) return std::unexpected(std::move(read).error());
  return read->info;
}

std::expected<DecodedImage, std::string> decode_image(std::string_view bytes,
                                                      std::uint64_t budget) {
  // The headers first: what the decode needs is taken from the process's
  // share before any pixel buffer exists.
  auto info = read_kind(bytes, std::nullopt);
  if (!info) return info;
  // Tested before the wait, so an image over the caller's limit fails at once and does not tie up
  // shared memory first.
  if (info->info.decode_bytes > budget)
    return std::unexpected(detail::over_budget(info->info, budget));
  auto hold = hold_decode_memory(info->info.decode_bytes, kDecodeWaitLimit);
  if (!hold) {
    return std::unexpected(fmt::format(
        "{} image of {} x {} pixels needs {} bytes to decode, and the other images being decoded "
        "held the rest of the program's {} bytes for images for {} s",
        image_kind_name(info->info.kind), info->info.width, info->info.height,
        info->info.decode_bytes, kProcessDecodeBytes, kDecodeWaitLimit.count()));
  }
  auto decoded = read_kind(bytes, budget);
  // When the second pass fails, the share stays in the local `hold` and is given back on return.
  if (decoded) decoded->hold = std::move(*hold);
  return decoded;
}

namespace detail {

std::string over_budget(const ImageInfo& info, std::uint64_t budget) {
  return fmt::format(
      "{} image of {} x {} pixels needs {} bytes to decode, more than the limit of {}",
      image_kind_name(info.kind), info.width, info.height, info.decode_bytes, budget);
}

std::uint64_t area_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t per_pixel) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (width == 0 || height == 0 || per_pixel == 0) return 0;
  // Dividing avoids the overflow being tested for: with both sides 2^33 the quotient is 2^31 - 1,
  // less than the width, so the result saturates. The zero test above must come first, or this
  // would divide by zero.
  if (width > kMax / height) return kMax;
  const std::uint64_t area = width * height;
  if (area > kMax / per_pixel) return kMax;
  return area * per_pixel;
}

}  // namespace detail

}  // namespace tarsk::base::image
