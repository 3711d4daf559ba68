#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarsk::base::http {

// The absolute URL a reference (a redirect's Location: absolute, scheme- or
// host-relative, or a path) names when read against `base` (RFC 3986
// resolution, as the transport itself resolves). The error is the URL
// parser's text ("Bad scheme", "Malformed input to a URL function").
std::expected<std::string, std::string> resolve_url_reference(std::string_view base,
                                                              std::string_view reference);

}  // namespace tarsk::base::http
