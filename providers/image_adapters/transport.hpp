#pragma once

// One submission of an image request (generate, edit or mask_edit) to its
// service: the `generate` operation of every image adapter.
//
//   auto result = send_image_request(adapter_id, ctx, std::move(request), config);
//
// It validates first (validate_image_request: a refusal sends nothing),
// then takes one of two roads:
//   - openai_images: the OpenAI images client (openai_images/client.hpp),
//     the request fitted to the model's family (DALL-E models lose
//     output_format, background and output_compression) and its reference
//     images sent as a multipart form or a JSON body as the family and the
//     request's internal `_tarsk_reference_*` parameters say;
//   - every other adapter: one JSON POST (request_body.hpp) to the
//     endpoint of the adapter and operation, authenticated by the
//     configuration's auth mode, its answer decoded by decode_image_response
//     (images, or a remote task to poll).
// Both roads use the provider's proxy (http_client_for_provider). Every
// error of the exchange is a Provider error whose text holds "[REDACTED]"
// wherever the API key stood; validation, client and body errors are
// returned as they are.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "providers/adapter.hpp"
#include "providers/image_adapters/config.hpp"
#include "providers/image_adapters/records.hpp"

namespace tarsk::providers {

core::Result<ImageResult> send_image_request(std::string_view adapter_id,
                                             const ProviderRequestContext& ctx,
                                             ImageRequest request,
                                             const ImageAdapterConfig& config);

// The endpoint template of the generic road before it is resolved against
// the base URL: the configured `endpoint` (generate) or `edit_endpoint`
// (edits; generic_json falls back to `endpoint`) with every "{model}"
// replaced by the model id verbatim, else the adapter's default path
// (gemini_images by API mode).
std::string generic_image_endpoint(std::string_view adapter_id, const ImageRequest& request,
                                   const ImageAdapterConfig& config);

}  // namespace tarsk::providers
