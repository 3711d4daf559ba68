/*
 * Turns picture bytes from three sources, the built-in PNG, a stored file and a base64 upload,
 * into pixels for the tray or a PNG to store. Stored and uploaded bytes meet in
 * decode_tray_icon_image, which holds the limits and format rules; the built-in picture goes
 * straight to the decoder. A stored picture is checked against its record, then decoded and fitted
 * to the tray's size, while an upload is fitted to the larger stored size and encoded again. No
 * state is kept between calls, and failures travel as texts.
 */
#include "app/tray/tray_image.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/tray/tray_pictures.hpp"
#include "base/base64.hpp"
#include "base/image/metadata.hpp"
#include "base/image/png_writer.hpp"
#include "base/image/transform.hpp"
#include "base/process/child_process.hpp"
#include "core/file_store.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::app {

namespace {

namespace image = base::image;

std::unexpected<std::string> invalid(std::string_view why) {
  return std::unexpected("tray_icon_invalid: " + std::string(why));
}

// At most `limit` bytes of a file; the system's text when it cannot be read.
std::expected<std::string, std::string> read_at_most(const std::filesystem::path& file,
                                                     std::size_t limit) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::process::os_error_text(errno));
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    // The request shrinks near the end so that the result cannot pass `limit`: with 10 bytes still
    // allowed, at most 10 are asked for. A short read is normal and just goes round the loop
    // again.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno before the text is made.
      const int error = errno;
      ::close(fd);
      return std::unexpected(base::process::os_error_text(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

RgbaPicture picture_of(image::DecodedImage decoded) {
  decoded = image::to_rgba(std::move(decoded));
  return {std::move(decoded.pixels), decoded.info.width, decoded.info.height};
}

}  // namespace

bool same_app_icon_source(const std::optional<std::string>& a,
                          const std::optional<std::string>& b) {
  return a == b;
}

std::expected<TrayImage, std::string> builtin_tray_image() {
  auto decoded = image::decode_image(builtin_tray_picture_png());
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return TrayImage{"builtin:false", picture_of(std::move(*decoded)), false, std::nullopt};
}

std::expected<TrayImage, std::string> load_stored_tray_image(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::string_view file_id) {
  auto record = core::get_stored_file(conn, file_id);
  if (!record) return std::unexpected(record.error().display());
  // Checked before the path is resolved, so a record of another type or folder is refused without
  // touching the disk.
  if (record->mime_type != "image/png" || !record->storage_path.starts_with("images/")) {
    return invalid("invalid stored media type");
  }
  auto path = core::resolve_stored_file_path(documents_root, record->storage_path);
  if (!path) return std::unexpected(path.error().display());
  // One byte more than allowed is asked for, so that a file that is too large shows itself: a 6
  // MiB file yields 5,242,881 bytes and fails the size test below, without being read whole.
  auto bytes = read_at_most(*path, kMaxTrayIconBytes + 1);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // The size is compared first, so an oversized read is refused without being hashed.
  if (bytes->size() > kMaxTrayIconBytes || core::sha256_hex(*bytes) != record->hash) {
    return invalid("stored image hash or size mismatch");
  }
  return decode_tray_png(*bytes, file_id);
}

std::expected<TrayImage, std::string> decode_tray_png(std::string_view png,
                                                      std::string_view file_id) {
  // The hash in the key changes the key when the bytes under one file id change.
  std::string key = std::string(file_id) + ":" + core::sha256_hex(png);
  auto picture = render_tray_png(png, kTrayPictureSide);
  if (!picture) return std::unexpected(std::move(picture).error());
  return TrayImage{std::move(key), std::move(*picture), false, std::string(png)};
}

std::expected<RgbaPicture, std::string> render_tray_png(std::string_view png, std::uint32_t side) {
  auto decoded = decode_tray_icon_image(png, "image/png");
  if (!decoded) return std::unexpected(std::move(decoded).error());
  image::DecodedImage rgba = image::to_rgba(std::move(*decoded));
  if (rgba.info.width != side || rgba.info.height != side) {
    // fit_within keeps the aspect: 128 x 64 with side 64 gives 64 x 32, and 32 x 32 gives 64 x 64.
    // A 64 x 32 picture already fits, gets its own size back and skips the resampling.
    const auto [w, h] = image::fit_within(rgba.info.width, rgba.info.height, side);
    if (w != rgba.info.width || h != rgba.info.height) rgba = image::resize_lanczos3(rgba, w, h);
  }
  return picture_of(std::move(rgba));
}

// The checks run from cheap to costly: byte count, format, header, animation, and the full decode
// last. The order also decides which text a caller sees when several rules are broken; an
// oversized file of unknown format reports "tray_icon_size".
std::expected<image::DecodedImage, std::string> decode_tray_icon_image(std::string_view bytes,
                                                                       std::string_view mime) {
  if (bytes.empty() || bytes.size() > kMaxTrayIconBytes) {
    return std::unexpected(std::string("tray_icon_size"));
  }
  const auto kind = image::detect_image_kind(bytes);
  if (!kind) return invalid(image::kUnknownImageFormat);
  // A recognised format outside these three, such as GIF, fails here even under its own correct
  // MIME type.
  const bool matches = (*kind == image::ImageKind::Png && mime == "image/png") ||
                       (*kind == image::ImageKind::Jpeg && mime == "image/jpeg") ||
                       (*kind == image::ImageKind::WebP && mime == "image/webp");
  if (!matches) return std::unexpected(std::string("tray_icon_format"));
  auto info = image::probe_image(bytes);
  if (!info) return invalid(info.error());
  if (info->width > kMaxTrayIconSide || info->height > kMaxTrayIconSide) {
    return invalid("the image of " + std::to_string(info->width) + " x " +
                   std::to_string(info->height) + " pixels is larger than " +
                   std::to_string(kMaxTrayIconSide) + " x " + std::to_string(kMaxTrayIconSide));
  }
  if (image::is_animated_image(bytes)) {
    return invalid("the image uses an unsupported feature: animation");
  }
  auto decoded = image::decode_image(bytes, kMaxTrayIconDecodeBytes);
  if (!decoded) return invalid(decoded.error());
  // Turning after the side check is fine because both sides have the same limit, so swapping width
  // and height cannot break it.
  if (auto orientation = image::image_orientation(bytes)) {
    return image::apply_orientation(std::move(*decoded), *orientation);
  }
  return std::move(*decoded);
}

std::expected<std::string, std::string> prepare_tray_icon_upload(std::string_view base64,
                                                                 std::string_view mime) {
  // 5,242,880 bytes make 1,747,627 groups of three, the last one padded, and so 6,990,508
  // characters. That much text can still decode to 5,242,881 bytes, which is why the decoded size
  // is tested again later.
  if (base64.size() > kMaxTrayIconBase64Chars)
    return std::unexpected(std::string("tray_icon_size"));
  auto bytes = base::base64_decode(base64);
  if (!bytes) return invalid(bytes.error().message());
  auto decoded = decode_tray_icon_image(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), mime);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  const auto [w, h] =
      image::fit_within(decoded->info.width, decoded->info.height, kStoredTrayIconSide);
  // The sizes are compared before the pixels are moved, and just one branch runs, so `decoded` is
  // still whole when it is resized.
  image::DecodedImage fitted = w == decoded->info.width && h == decoded->info.height
                                   ? std::move(*decoded)
                                   : image::resize_lanczos3(*decoded, w, h);
  auto png =
      image::encode_png(fitted.pixels, fitted.info.width, fitted.info.height, fitted.info.channels);
  if (!png) return std::unexpected(std::move(png).error());
  return std::string(png->begin(), png->end());
}

}  // namespace tarsk::app
