/*
 * Checks the parts of a request that end up as protocol text (method, headers and proxy settings)
 * and answers small questions about headers and methods. The character tests are the base:
 * is_token serves both methods and header names, and validate_request combines them, returning the
 * first problem it finds as an InvalidRequest error. Nothing here keeps state or changes the
 * request.
 */
#include "base/http/request.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json/error.hpp"
#include "base/unicode.hpp"

namespace tarsk::base::http {

bool is_token_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= '0' && byte <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. The neighbours stay
  // outside the range, as '@' becomes 0x60 and '[' becomes 0x7B.
  if ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view text) {
  // all_of is true for an empty range, so emptiness needs its own test.
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

namespace {

using unicode::equals_ignoring_ascii_case;

HttpError invalid(std::string message) {
  return HttpError{HttpError::Kind::InvalidRequest, std::move(message)};
}

}  // namespace

// The first of several headers with the same name wins. The view points into the vector's strings
// and is valid only while they are unchanged.
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
  for (const Header& header : headers) {
    if (equals_ignoring_ascii_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

bool is_idempotent_method(std::string_view method) {
  for (std::string_view idempotent :
       {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE", "PROPFIND"}) {
    // The comparison is case-sensitive, so "get" does not count.
    if (method == idempotent) return true;
  }
  return false;
}

bool is_valid_header_name(std::string_view name) { return is_token(name); }

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Refusing CR and LF keeps a value from ending its header line early. Tabs, bytes from 0x80 up
    // and an empty value pass.
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::expected<void, HttpError> validate_request(const HttpRequest& request) {
  if (!is_token(request.method)) {
    return std::unexpected(
        invalid(fmt::format("invalid HTTP method: {}", json::quote_text(request.method))));
  }
  for (const Header& header : request.headers) {
    if (!is_valid_header_name(header.name)) {
      return std::unexpected(
          invalid(fmt::format("invalid HTTP header name: {}", json::quote_text(header.name))));
    }
    if (!is_valid_header_value(header.value)) {
      return std::unexpected(
          invalid(fmt::format("invalid value for HTTP header \"{}\"", header.name)));
    }
  }
  const ProxySettings& proxy = request.proxy;
  if (proxy.mode == ProxyMode::Http || proxy.mode == ProxyMode::Socks5) {
    if (proxy.address.empty() || proxy.port == 0) {
      return std::unexpected(invalid("invalid proxy settings: an address and a port are required"));
    }
    const bool bad_address = std::any_of(proxy.address.begin(), proxy.address.end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      // The four marks delimit parts of a URL; a colon passes, as IPv6 addresses contain it.
      return c <= 0x20 || c == 0x7F || c == '/' || c == '@' || c == '?' || c == '#';
    });
    if (bad_address) {
      return std::unexpected(
          invalid(fmt::format("invalid proxy address: {}", json::quote_text(proxy.address))));
    }
  }
  if (proxy.mode == ProxyMode::Url) {
    const std::size_t separator = proxy.url.find("://");
    const std::string scheme =
        separator == std::string::npos
            ? std::string()
            : unicode::ascii_lowercase(std::string_view(proxy.url).substr(0, separator));
    const bool known =
        scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
    const bool bad_text = std::any_of(proxy.url.begin(), proxy.url.end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c <= 0x20 || c == 0x7F;
    });
    if (!known || bad_text || separator + 3 >= proxy.url.size()) {
      return std::unexpected(
          invalid(fmt::format("invalid proxy URL: {}", json::quote_text(proxy.url))));
    }
  }
  return {};
}

}  // namespace tarsk::base::http
