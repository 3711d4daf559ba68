#pragma once

// Pieces of the Bedrock adapter: turning a finished tool-use block of a
// ConverseStream reply into a tool call, and the HTTP-proxy steps of the
// Bedrock client builder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/request.hpp"
#include "core/error.hpp"
#include "core/types/chat.hpp"

namespace tarsk::providers {

// A tool use while the reply streams: id and name from the block's start,
// `input` grown from its deltas.
struct PendingBedrockToolUse {
  std::string id;
  std::string name;
  std::string input;
  bool operator==(const PendingBedrockToolUse&) const = default;
};

// The tool call with the input normalised to compact JSON; "Bedrock returned
// invalid tool arguments: {reader message}" (Provider) when the input is not
// one JSON value (an empty input included).
core::Result<core::ToolCall> bedrock_tool_use_to_tool_call(const PendingBedrockToolUse& tool_use);

// The port, or the Validation error "HTTP proxy port is required".
core::Result<std::uint16_t> bedrock_proxy_port_required(std::optional<std::uint16_t> port);

// Passes a success through; a failure becomes the Provider error
// "Invalid HTTP proxy: {message of the failure}".
template <typename T>
core::Result<T> bedrock_client_error(core::Result<T> result) {
  if (result) return std::move(*result);
  return std::unexpected(
      core::CoreError::provider("Invalid HTTP proxy: " + result.error().message()));
}

// The HTTP layer's proxy configuration from a proxy URL
// ("scheme://host[:port]"); its failures are Validation errors with the
// messages "proxy URL must include scheme (http:// or https://)",
// "unsupported proxy scheme: {scheme}", "proxy URL must include host" and
// "invalid proxy port: {port}".
core::Result<base::http::ProxySettings> proxy_settings_from_url(std::string_view url);

// The HTTP-proxy step of the Bedrock client builder: a non-blank address
// (Validation "HTTP proxy address is required"), a port
// (`bedrock_proxy_port_required`), the URL "http://{address}:{port}" read by
// `proxy_settings_from_url`, its failure through `bedrock_client_error`.
core::Result<base::http::ProxySettings> bedrock_http_proxy(
    const std::optional<std::string>& address, std::optional<std::uint16_t> port);

}  // namespace tarsk::providers
