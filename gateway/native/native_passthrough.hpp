#pragma once

// The native routes (/v1/responses, /v1/messages, /v1/messages/count_tokens,
// /v1beta/models, /v1beta/models/{model}:{action}): the client's request
// forwarded to a provider of the matching family with the provider's own key
// in place of the gateway key, the model name the only change to the body,
// and the answer passed back by native_relay.hpp.
//
// Selection always routes automatically: the first target whose provider has
// an active key is chosen (else the first target); cool-downs are neither
// read nor marked, and a failed call is not tried again elsewhere.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/http/request.hpp"
#include "gateway/chat/request_extraction.hpp"
#include "gateway/gateway_state.hpp"
#include "gateway/http_types.hpp"

namespace tarsk::gateway {

// The most a native request body may hold.
inline constexpr std::size_t kNativeBodyLimit = std::size_t{64} << 20;

// The upstream request: GET or POST only (else 405), the client's headers
// in order without host, content-length, authorization, the client's own
// x-api-key and x-goog-api-key (its gateway key), accept-encoding (the
// gateway reads the answers), the hop-by-hop connection and
// transfer-encoding, and expect (the gateway answered the client's
// 100-continue itself); then the family's credential, and for POST the
// body.
std::variant<base::http::HttpRequest, GatewayResponse> build_native_upstream_headers(
    NativeOperation operation, std::string_view method, std::string url,
    const HeaderList& client_headers, std::string body, std::string_view key);

// The route's handler; `model_path` only for the Gemini model operations.
// Runs on the short-work pool and answers later: the body is read without
// waiting, and the provider is called on the HTTP engine's push face.
void proxy_native_request(const GatewayState& state, GatewayRequest request,
                          NativeOperation operation, std::optional<std::string> model_path,
                          Responder responder);

}  // namespace tarsk::gateway
