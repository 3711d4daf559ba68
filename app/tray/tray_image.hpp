#pragma once

// The pictures of the tray: the built-in picture, the custom picture kept as
// a stored file, uploads, and the fitting of a picture to a size.
//
// Every decode is bounded before it starts: at most 5 MiB of file (its
// base64 text at most 6,990,508 characters), at most 4,096 pixels a side and
// 64 MiB of decoded pixels, checked from the headers. Only PNG, JPEG and
// WebP are taken, each under its exact MIME type; animations are refused;
// the EXIF orientation is applied. Pictures are fitted with a Lanczos-3
// filter, the aspect kept and small pictures enlarged. Nothing here writes
// anything.
//
// Failure texts (the callers return them as they stand):
//   "tray_icon_size"             empty or larger than 5 MiB (or its base64 text too long)
//   "tray_icon_format"           not PNG, JPEG or WebP, or not under its exact MIME type
//   "tray_icon_invalid: {why}"   not recognised, not decodable, past the limits, animated
//   "tray_icon_invalid: invalid stored media type"
//   "tray_icon_invalid: stored image hash or size mismatch"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/image/image.hpp"
#include "base/sqlite/connection.hpp"
#include "platform/host.hpp"

namespace tarsk::app {

inline constexpr std::size_t kMaxTrayIconBytes = 5'242'880;
inline constexpr std::size_t kMaxTrayIconBase64Chars = 6'990'508;
inline constexpr std::uint32_t kMaxTrayIconSide = 4096;
inline constexpr std::uint64_t kMaxTrayIconDecodeBytes = std::uint64_t{64} << 20;
// The tray picture's bound and the stored custom PNG's bound.
inline constexpr std::uint32_t kTrayPictureSide = 64;
inline constexpr std::uint32_t kStoredTrayIconSide = 512;

// RGBA pixels, four bytes each, rows from the top.
using RgbaPicture = platform::RgbaImage;

// A picture prepared for the tray.
struct TrayImage {
  // "builtin:false" for the built-in picture; "{file id}:{sha-256 of the
  // PNG}" for a custom one. Equal keys: the same picture.
  std::string key;
  RgbaPicture picture;  // at most 64 x 64
  // Passed to the tray as its template flag; false for every picture made here.
  bool is_template = false;
  // The PNG the picture was made from (the application icon's source); none
  // for the built-in picture.
  std::optional<std::string> png;
};

// Whether two images give the application icon the same source: both
// without PNG, or both with equal bytes.
bool same_app_icon_source(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The built-in 64 x 64 picture, decoded afresh each time.
std::expected<TrayImage, std::string> builtin_tray_image();

// The stored custom picture `file_id`: its record must be "image/png" under
// "images/", its file at most 5 MiB with the record's hash. Errors: the
// record's CoreError display text, "tray_icon_invalid: invalid stored media
// type", a path's CoreError text, the system's text of a failed read,
// "tray_icon_invalid: stored image hash or size mismatch", or decode_tray_png's.
std::expected<TrayImage, std::string> load_stored_tray_image(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::string_view file_id);

// The tray image of PNG bytes under `file_id` (key, 64 x 64 fit, the bytes).
std::expected<TrayImage, std::string> decode_tray_png(std::string_view png,
                                                      std::string_view file_id);

// The PNG as RGBA fitted within `side` x `side` (left alone when it is
// exactly that size).
std::expected<RgbaPicture, std::string> render_tray_png(std::string_view png, std::uint32_t side);

// A picture of outside bytes under the MIME type it was declared with,
// turned as its EXIF orientation says; its own channels.
std::expected<base::image::DecodedImage, std::string> decode_tray_icon_image(std::string_view bytes,
                                                                             std::string_view mime);

// An upload (base64 text and its MIME type) made into the PNG to store: fitted
// within 512 x 512 with its channels kept. A blocking routine.
std::expected<std::string, std::string> prepare_tray_icon_upload(std::string_view base64,
                                                                 std::string_view mime);

}  // namespace tarsk::app
