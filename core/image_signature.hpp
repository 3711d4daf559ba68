#pragma once

#include <string_view>

#include "core/error.hpp"

namespace tarsk::core {

// Succeeds when the bytes begin with the signature of the MIME type, compared
// exactly: "image/png" (89 50 4E 47 0D 0A 1A 0A), "image/gif" ("GIF87a" or
// "GIF89a"), "image/jpeg" (FF D8 FF), "image/webp" ("RIFF" at 0, "WEBP" at
// 8). Any other type, or a mismatch, is Validation
// "Inline image bytes do not match declared MIME type {mime}".
Result<void> check_image_bytes_match_mime(std::string_view mime, std::string_view bytes);

}  // namespace tarsk::core
