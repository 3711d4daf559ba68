/*
 * Turns a finished Bedrock tool use into a tool call, and an optional proxy address and port into
 * HTTP proxy settings. The proxy path trims the address, composes a URL, lets the general URL
 * parser judge it and then splits it into host and port. No state is kept between calls. Failures
 * come back as error results, whose kind, Validation or Provider, depends on the step that
 * refused.
 */
#include "providers/bedrock/client_pieces.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/url_parse.hpp"

namespace tarsk::providers {
namespace {

core::CoreError invalid(std::string message) {
  return core::CoreError::validation(std::move(message));
}

}  // namespace

// Needs the complete input, since a JSON object cut short does not parse. The arguments are
// written out again from the parsed value, so the spacing of the streamed text is lost on purpose.
core::Result<core::ToolCall> bedrock_tool_use_to_tool_call(const PendingBedrockToolUse& tool_use) {
  auto value = base::json::parse(tool_use.input);
  if (!value) {
    return std::unexpected(core::CoreError::provider("Bedrock returned invalid tool arguments: " +
                                                     value.error().message));
  }
  // The reader keeps repeated keys; the arguments carry one value per key.
  return core::ToolCall{
      tool_use.id, "function", {tool_use.name, base::json::compact(base::json::read_any(*value))}};
}

core::Result<std::uint16_t> bedrock_proxy_port_required(std::optional<std::uint16_t> port) {
  if (!port) return std::unexpected(core::CoreError::validation("HTTP proxy port is required"));
  return *port;
}

core::Result<base::http::ProxySettings> proxy_settings_from_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  // Position 0 means an empty scheme, as in "://proxy".
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return std::unexpected(invalid("proxy URL must include scheme (http:// or https://)"));
  }
  const std::string_view scheme = url.substr(0, scheme_end);
  // The HTTP layer speaks plain HTTP to its proxy.
  if (scheme != "http")
    return std::unexpected(invalid("unsupported proxy scheme: " + std::string(scheme)));
  std::string_view authority = url.substr(scheme_end + 3);
  // Cuts off path, query and fragment. With none of them present the search gives npos and substr
  // keeps the whole text.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host;
  std::string_view rest;
  // Brackets are handled first because an IPv6 host has colons of its own: "[::1]:3128" gives host
  // "::1" and rest ":3128".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(invalid("proxy URL must include host"));
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  // Stays 80 when the URL names no port.
  std::uint16_t port = 80;
  if (!rest.empty()) {
    // `rest` is not empty here, so substr(1) cannot throw. Whether the skipped character was a
    // colon is tested below, which refuses "[::1]x80".
    const std::string_view digits = rest.substr(1);
    // from_chars reports 65536 as out of range for 16 bits. It stops at the first non-digit, so
    // "80x" is caught by comparing `end` with the end of the text.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (rest.front() != ':' || digits.empty() || ec != std::errc() ||
        end != digits.data() + digits.size() || port == 0) {
      return std::unexpected(invalid("invalid proxy port: " + std::string(digits)));
    }
  }
  if (host.empty()) return std::unexpected(invalid("proxy URL must include host"));
  return base::http::ProxySettings::http(std::string(host), port);
}

core::Result<base::http::ProxySettings> bedrock_http_proxy(
    const std::optional<std::string>& address, std::optional<std::uint16_t> port) {
  // A view into the caller's string, or an empty view for a missing address, so missing and blank
  // addresses share one error.
  const std::string_view trimmed =
      address ? base::unicode::trim_white_space(*address) : std::string_view();
  if (trimmed.empty()) {
    return std::unexpected(core::CoreError::validation("HTTP proxy address is required"));
  }
  // A missing port returns here as a plain Validation error. Only failures found after the URL is
  // built get the "Invalid HTTP proxy" wording.
  const std::uint16_t checked = TRY(bedrock_proxy_port_required(port));
  const std::string url = "http://" + std::string(trimmed) + ":" + std::to_string(checked);
  // Text that is not a URL at all is refused with the URL reader's reason.
  if (auto parsed = core::parse_url_or_reason(url); !parsed)
    return bedrock_client_error<base::http::ProxySettings>(
        std::unexpected(invalid(parsed.error())));
  return bedrock_client_error(proxy_settings_from_url(url));
}

}  // namespace tarsk::providers
