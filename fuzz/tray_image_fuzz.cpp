// Custom tray pictures from outside: the upload's bytes under a declared
// MIME type (the first byte picks "image/png", "image/jpeg", "image/webp" or
// "image/gif"; the rest is the file), through decode_tray_icon_image, the
// EXIF and animation readers, and, for pictures small enough to stay fast,
// the whole upload (base64, fit to 512, PNG) and the 64 x 64 tray picture.
//
// Whatever the bytes: a failure is one of the three texts or begins
// "tray_icon_invalid: "; a picture that decodes is PNG, JPEG or WebP under
// its own MIME type, not animated, at most 4,096 pixels a side with
// width * height * channels bytes; an orientation read is 1 to 8; the stored
// PNG fits within 512 x 512 as fit_within says, keeps the channels and reads
// back; the tray picture fits within 64 x 64.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/tray/tray_image.hpp"
#include "base/base64.hpp"
#include "base/image/image.hpp"
#include "base/image/metadata.hpp"
#include "base/image/transform.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::tray_image_target {
namespace {

using namespace tarsk;
namespace image = base::image;

constexpr std::string_view kMimes[] = {"image/png", "image/jpeg", "image/webp", "image/gif"};
// Pictures up to this area also go through the upload and the tray fit.
constexpr std::uint64_t kFullPathArea = 256 * 256;

bool known_failure(const std::string& error) {
  return error == "tray_icon_size" || error == "tray_icon_format" ||
         error.starts_with("tray_icon_invalid: ");
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(tray_image)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view mime = kMimes[data[0] % 4];
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);

  if (auto orientation = image::image_orientation(bytes)) {
    FUZZ_CHECK(*orientation >= 1 && *orientation <= 8);
  }
  (void)image::tiff_orientation(bytes);
  const bool animated = image::is_animated_image(bytes);

  auto decoded = app::decode_tray_icon_image(bytes, mime);
  if (!decoded) {
    FUZZ_CHECK(known_failure(decoded.error()));
    return 0;
  }
  const image::ImageInfo& info = decoded->info;
  const auto kind = image::detect_image_kind(bytes);
  FUZZ_CHECK(kind && *kind == info.kind);
  FUZZ_CHECK((info.kind == image::ImageKind::Png && mime == "image/png") ||
             (info.kind == image::ImageKind::Jpeg && mime == "image/jpeg") ||
             (info.kind == image::ImageKind::WebP && mime == "image/webp"));
  FUZZ_CHECK(!animated);
  FUZZ_CHECK(info.width >= 1 && info.height >= 1);
  FUZZ_CHECK(info.width <= app::kMaxTrayIconSide && info.height <= app::kMaxTrayIconSide);
  FUZZ_CHECK(decoded->pixels.size() == std::size_t{info.width} * info.height * info.channels);
  if (std::uint64_t{info.width} * info.height > kFullPathArea) return 0;

  auto png = app::prepare_tray_icon_upload(base::base64_encode(bytes), mime);
  FUZZ_CHECK(png.has_value());
  auto stored = image::decode_image(*png);
  FUZZ_CHECK(stored.has_value());
  const auto [w, h] = image::fit_within(info.width, info.height, app::kStoredTrayIconSide);
  FUZZ_CHECK(stored->info.width == w && stored->info.height == h);
  FUZZ_CHECK(stored->info.channels == info.channels);

  auto picture = app::render_tray_png(*png, app::kTrayPictureSide);
  FUZZ_CHECK(picture.has_value());
  FUZZ_CHECK(picture->width >= 1 && picture->width <= app::kTrayPictureSide);
  FUZZ_CHECK(picture->height >= 1 && picture->height <= app::kTrayPictureSide);
  FUZZ_CHECK(picture->pixels.size() == std::size_t{picture->width} * picture->height * 4);
  return 0;
}

}  // namespace tarsk::fuzz::tray_image_target
