/*
 * Picks the expected leading bytes by the declared MIME type, and fails both on a mismatch and on
 * a type that has no branch here.
 */
#include "core/image_signature.hpp"

#include <string>

namespace tarsk::core {

Result<void> check_image_bytes_match_mime(std::string_view mime, std::string_view bytes) {
  bool matches = false;
  if (mime == "image/png") {
    matches = bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
  } else if (mime == "image/gif") {
    matches = bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
  } else if (mime == "image/jpeg") {
    matches = bytes.starts_with("\xff\xd8\xff");
  } else if (mime == "image/webp") {
    // The size test comes first because substr(8, 4) throws on fewer than 8 bytes. Bytes 4 to 7
    // are not compared.
    matches = bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
  }
  if (matches) return {};
  return std::unexpected(CoreError::validation(
      "Inline image bytes do not match declared MIME type " + std::string(mime)));
}

}  // namespace tarsk::core
