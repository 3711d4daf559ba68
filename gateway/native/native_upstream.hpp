#pragma once

// What the native pass-through sends upstream: the families of the native
// operations, the upstream URL and the rewritten body.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.hpp"
#include "gateway/chat/request_extraction.hpp"
#include "gateway/http_types.hpp"

namespace tarsk::gateway {

enum class NativeFamily { OpenAiCompatible, Anthropic, Gemini };

NativeFamily native_family(NativeOperation operation);

// "OpenAI-compatible", "Anthropic" or "Gemini".
std::string_view native_family_name(NativeFamily family);

// Whether a provider of type `provider_type` serves the family.
bool native_family_accepts(NativeFamily family, std::string_view provider_type);

// The upstream path of the operation; `model` fills the Gemini model
// operations' path, inserted as it is.
std::string native_upstream_path(NativeOperation operation, std::string_view model);

// The API host (trailing "/" dropped) followed by `upstream_path`, or its
// origin followed by `upstream_path` when the host already ends in that
// path's leading part ("…/v1" with "/v1/messages"); then the client's query
// as received and, for the Gemini family, "key=" and the key.
std::string build_native_upstream_url(std::string_view api_host, std::string_view upstream_path,
                                      std::optional<std::string_view> client_query,
                                      NativeOperation operation, std::string_view key);

// The bytes to send upstream: for the Responses and Anthropic operations
// with an upstream model id, the client's object with "model" set to that id
// in its place (400 when the body is no object); otherwise the client's
// bytes unchanged.
std::variant<std::string, GatewayResponse> build_native_upstream_body(
    std::string_view body, const std::optional<base::json::Json>& parsed, NativeOperation operation,
    const std::optional<std::string>& upstream_model_id);

}  // namespace tarsk::gateway
