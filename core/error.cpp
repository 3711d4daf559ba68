/*
 * Turns failures into the text that a user or the interface reads, and makes and recognises record
 * ids. An error stores its kind and bare message apart; the prefix is joined on only when the text
 * is displayed. The id maker and the id check share one layout, 8-4-4-4-12, and must change
 * together.
 */
#include "core/error.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/json/value.hpp"
#include "base/random.hpp"

namespace tarsk::core {

CoreError CoreError::coded(std::string_view code, const nlohmann::ordered_json& args) {
  // An ordered object keeps insertion order; a plain nlohmann::json object would sort its keys and
  // put "args" first.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["code"] = std::string(code);
  object["args"] = args;
  return {Kind::Coded, base::json::compact(object)};
}

std::string CoreError::io_description(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::Database:
      return "Database error: " + message_;
    case Kind::Provider:
      return "Provider error: " + message_;
    case Kind::Gateway:
      return "Gateway error: " + message_;
    case Kind::Crypto:
      return "Crypto error: " + message_;
    case Kind::NotFound:
      return "Not found: " + message_;
    case Kind::Validation:
      return "Validation error: " + message_;
    case Kind::Coded:
      return message_;
    case Kind::Io:
      return "IO error: " + message_;
  }
  return message_;
}

bool is_new_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string new_uuid() {
  std::array<std::uint8_t, 16> bytes{};
  base::secure_random_bytes(bytes);
  // The high four bits become the version and the low four stay random: 0xb7 turns into 0x47.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the UUID variant: 0xff turns into 0xbf.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Counts bytes, not characters: before byte 6, twelve digits and one hyphen are out, so this
    // hyphen lands at index 13.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace tarsk::core
