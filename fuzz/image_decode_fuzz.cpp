// Image files from outside: the kind from the leading bytes, the probe of
// the headers and the full decode (PNG, JPEG, WebP, BMP), under a budget of
// 16 MiB so that a header may ask for more than it gets.
//
// Whatever the bytes: a decode that succeeds is of a decodable kind, agrees
// with the probe, stays within the budget and holds exactly width * height
// * channels bytes; a probe that asks for more than the budget is refused
// by the decode; an unrecognised kind is refused by both.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/image/image.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::image_decode_target {
namespace {

using namespace tarsk::base::image;

constexpr std::uint64_t kFuzzBudget = std::uint64_t{16} << 20;

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(image_decode)(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = tarsk::fuzz::as_text(data, size);
  const auto kind = detect_image_kind(bytes);
  const auto probed = probe_image(bytes);
  const auto decoded = decode_image(bytes, kFuzzBudget);
  if (!kind) {
    FUZZ_CHECK(!probed && probed.error() == kUnknownImageFormat);
    FUZZ_CHECK(!decoded && decoded.error() == kUnknownImageFormat);
    return 0;
  }
  if (!is_decodable_image_kind(*kind)) FUZZ_CHECK(!probed && !decoded);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().empty());
    return 0;
  }
  const ImageInfo& info = decoded->info;
  FUZZ_CHECK(probed.has_value() && *probed == info);
  FUZZ_CHECK(info.kind == *kind);
  FUZZ_CHECK(info.width > 0 && info.height > 0);
  FUZZ_CHECK(info.channels >= 1 && info.channels <= 4);
  FUZZ_CHECK(info.has_alpha == (info.channels == 2 || info.channels == 4));
  FUZZ_CHECK(info.decode_bytes <= kFuzzBudget);
  FUZZ_CHECK(decoded->pixels.size() == std::size_t{info.width} * info.height * info.channels);
  return 0;
}

}  // namespace tarsk::fuzz::image_decode_target
