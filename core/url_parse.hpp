#pragma once

// A parser of absolute URLs that follows the WHATWG URL standard as far as
// the registry needs it: whether a text is a URL at all, its scheme, its host
// in serialised form, its port, and whether it carries a query or a fragment.
// Paths are kept as written, not normalised (the standard accepts nearly any
// path).
//
// Special schemes (http, https, ws, wss, ftp) are parsed fully: any number of
// slashes or backslashes after the colon, credentials before the last "@",
// a host that must not be empty, a decimal port up to 65535, hosts taken
// through percent-decoding, domain-to-ASCII (UTS #46, non-transitional, no
// STD3 rules, no DNS length check), the forbidden-code-point check and the
// IPv4 rules (hex, octal and short forms; any host ending in a number must be
// a valid IPv4 address), and bracketed IPv6 addresses. "file" URLs are taken
// as given without a host. Other schemes are opaque: an authority after "//"
// may not contain forbidden host code points.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::core {

struct ParsedUrl {
  // Lower case, without the colon.
  std::string scheme;
  // The serialised host ("example.com", "xn--bcher-kva.example",
  // "192.168.0.1", "[::1]"); none when the URL has no authority.
  std::optional<std::string> host;
  // The port as written; none when absent, empty, or the scheme's default.
  std::optional<std::uint16_t> port;
  // The path as written, without query and fragment; backslashes become
  // slashes and an empty path is "/" in the special schemes.
  std::string path;
  // A "?" or "#" was present, also when nothing followed it.
  bool has_query = false;
  bool has_fragment = false;
};

// None when the text is not an absolute URL.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

// The same, with the reason a text is not a URL: "relative URL without a
// base", "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid international domain name" or "invalid
// domain character".
std::expected<ParsedUrl, std::string> parse_url_or_reason(std::string_view text);

}  // namespace tarsk::core
