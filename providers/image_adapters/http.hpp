#pragma once

// Where an image request goes and how it carries the API key: the two
// helpers every request of the generic road uses (submissions, polls and
// cancellations; the openai_images adapter always sends the bearer form).
//
//   base::http::HttpRequest req = new_request("POST", resolve_image_endpoint_url(ctx, endpoint));
//   apply_image_auth(req, adapter.adapter_id(), ctx, config);
//   apply_custom_headers(req, ctx.custom_headers);
//
// With the query mode the request's URL holds the key: never log it, and
// redact the key from any text that quotes it.

#include <string>
#include <string_view>

#include "base/http/request.hpp"
#include "providers/adapter.hpp"
#include "providers/image_adapters/config.hpp"

namespace tarsk::providers {

// An endpoint starting with "http://" or "https://" as it stands; any other
// text joined to the context's base URL (empty when it has none) by
// join_endpoint_url with no default path.
std::string resolve_image_endpoint_url(const ProviderRequestContext& ctx,
                                       std::string_view endpoint);

// Adds the context's API key to `request` by the configuration's auth mode:
//   1. gemini_images with bearer: header "x-goog-api-key: {key}";
//   2. api_key_header (every adapter): header `auth_header` (default
//      "x-api-key") with the key;
//   3. query: "key={key}" appended to the URL's query, form-URL-encoded,
//      before any fragment;
//   4. none: nothing;
//   5. bearer: header "Authorization: Bearer {key}".
void apply_image_auth(base::http::HttpRequest& request, std::string_view adapter_id,
                      const ProviderRequestContext& ctx, const ImageAdapterConfig& config);

}  // namespace tarsk::providers
