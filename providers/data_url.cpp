/*
 * Splits a base64 data URL at its first marker and copies both halves into strings of their own,
 * without decoding or checking either one.
 */
#include "providers/data_url.hpp"

#include <string_view>

namespace tarsk::providers {

std::optional<DataUrl> parse_data_url(std::string_view url) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kMarker = ";base64,";
  if (!url.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t marker = rest.find(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view media_type = rest.substr(0, marker);
  const std::string_view payload = rest.substr(marker + kMarker.size());
  if (media_type.empty() || payload.empty()) return std::nullopt;
  // The views point into the caller's text; the copies let the result outlive it.
  return DataUrl{std::string(media_type), std::string(payload)};
}

}  // namespace tarsk::providers
