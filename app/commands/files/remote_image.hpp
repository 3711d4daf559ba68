#pragma once

// Downloads an image from the web for the interface (which makes no network
// calls of its own), refusing anything that would reach this machine or its
// network.
//
// Each URL, the first and every redirect target, must be http or https with
// a host that is not "localhost", not a private address literal and not a
// name any of whose addresses is private. The transport puts every address
// it connects to through the same test (a connect guard), so a name that
// resolves differently at connect time cannot reach a private address
// either. Redirects are followed by hand, at most five. The whole exchange
// has 20 seconds; the image at most 26,214,400 bytes (the declared length is
// checked before the body is read, the body while it is read). No proxy is
// used, so the guard sees the real destination.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/ip_address.hpp"

namespace tarsk::app {

inline constexpr std::size_t kMaxRemoteImageBytes = 26'214'400;
inline constexpr std::string_view kRemoteImageUserAgent = "Tarsk/remote-image-fetch";

struct RemoteImage {
  std::string bytes;
  std::string mime_type;  // the Content-Type cut at ';', trimmed, lower case
};

// Addresses of this machine and of private networks
// (base::http::is_local_network_address).
bool is_private_image_address(const base::http::IpAddress& address);

// The image, or the text for the user:
//   "Invalid image URL: {error}", "Unsupported image URL scheme: {scheme}",
//   "Image URL must include a host", "Localhost image URLs are not supported",
//   "Private network image URLs are not supported",
//   "Failed to download image: {transport error | HTTP {status}}",
//   "Remote image is too large: {length} bytes",
//   "Remote image response is missing Content-Type",
//   "Remote URL did not return an image: {content type}",
//   "Failed to read remote image: {error}".
std::expected<RemoteImage, std::string> fetch_remote_image(std::string_view url);

// Tests reach loopback servers through their own notion of a private
// address (the product refuses loopback); an empty function restores
// is_private_image_address. The time limit of the whole exchange can be
// shortened the same way (none restores 20 seconds).
void set_private_image_address_check_for_testing(
    std::function<bool(const base::http::IpAddress&)> check);
void set_remote_image_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

}  // namespace tarsk::app
