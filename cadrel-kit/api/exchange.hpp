#pragma once

// The HTTP exchange both of the engine's own model clients share: the
// request goes to base URL + path (joined as they stand) with the client's
// headers and then the custom ones; a header that HTTP cannot carry fails
// the call as `Network` before anything is sent. 429 is `RateLimit`, 401
// `Authentication` ("Invalid API key"), any other status from 400 up `Http`
// with the body text (or `PromptTooLong` where the client asks for that
// test); a time-out of the HTTP layer is `Timeout`, any other failure
// `Network` with the layer's text.

#include <chrono>
#include <expected>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/engine.hpp"
#include "cadrel-kit/api/client.hpp"
#include "cadrel-kit/api/client_settings.hpp"

namespace cadrel {

// What both built-in clients hold; immutable once built.
struct ApiClientConfig {
  std::string api_key;
  std::string base_url;
  // The whole request: connecting, the head and the body.
  std::chrono::milliseconds timeout{kDefaultApiTimeoutMs};
  std::map<std::string, std::string> custom_headers;
};

ApiClientConfig client_config_from(const ApiClientSettings& settings);

struct ApiExchange {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // the client's own, in order
  std::string body;
  // Turn an error body containing "prompt is too long" into PromptTooLong.
  bool prompt_too_long = false;
};

// Sends the request and waits for a head below 400. An abort cancels the
// transfer and gives `Network` ("request cancelled"); the caller looks at
// its own stop token.
std::expected<tarsk::base::http::ResponseStream, ApiError> open_api_exchange(
    const ApiClientConfig& config, ApiExchange exchange, std::stop_token stop);

// The next body bytes, or none at the end; `Network` with the HTTP layer's
// text when the body fails (its time-out included).
std::expected<std::optional<std::string>, ApiError> next_body_chunk(
    tarsk::base::http::ResponseStream& stream, std::stop_token stop);

}  // namespace cadrel
