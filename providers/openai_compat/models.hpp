#pragma once

// Model listing, embeddings and the key check of the OpenAI-style vendors.
// All three run against the vendor base: the context's base_url, else the
// vendor's built-in base (vendor_default_base_url); the api_path override
// does not apply.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types/model.hpp"
#include "providers/adapter.hpp"
#include "providers/http_client.hpp"

namespace tarsk::providers {

// One listed id as a model record: the context's provider id, the id as both
// model id and name (not trimmed), the inferred kind and capabilities,
// enabled, everything else unset.
core::Model model_record_from_listed_id(const ProviderRequestContext& ctx, std::string_view id);

// The ids of a model-list body, tried in this order as an object with a
// `data` array, an object whose `data` is such an object, and a bare array
// of entries ({"id": text, …}). Fails with "Unsupported models response
// format (body: {})", quoting at most the first 200 bytes (cut on a
// character boundary), when none fits.
core::Result<std::vector<std::string>> parse_model_list_body(std::string_view body);

// GET {base}/models. Failures: the client's construction error unchanged;
// "Request failed: {}"; "{label} error {status}: {body}"; "Read error: {}";
// the unsupported-format text.
core::Result<std::vector<core::Model>> openai_compat_list_models(const HttpClient& default_client,
                                                                 const ProviderRequestContext& ctx,
                                                                 OpenAiVendor vendor);

// POST {base}/embeddings (the base as it is, a trailing "/" kept). Failures:
// "Embed request failed: {}"; "{label} embed error {status}: {body}";
// "Embed parse error: {}".
core::Result<EmbedResponse> openai_compat_embed(const HttpClient& default_client,
                                                const ProviderRequestContext& ctx,
                                                const EmbedRequest& request, OpenAiVendor vendor);

// True when the vendor's own listing succeeds. When it fails, one direct GET
// of {base}/models decides:
// - 401 or 403: false (the key is refused);
// - a success status whose body is JSON, or another client-error status
//   (404, 400, …) whose body is not an HTML page: true (the service took the
//   key);
// - anything that proves nothing (429, 408, 5xx, a redirect, an HTML page,
//   a success body that is not JSON, a body that cannot be read): the
//   listing's error.
// A probe that gets no response fails with "Request failed: {}".
core::Result<bool> openai_compat_validate_key(const HttpClient& default_client,
                                              const ProviderRequestContext& ctx,
                                              OpenAiVendor vendor);

}  // namespace tarsk::providers
