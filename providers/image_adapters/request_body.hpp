#pragma once

// The JSON bodies of the generic road (every adapter but openai_images):
// one object per submission, members in the order each vendor's table
// gives, which is the order on the wire.
//
//   auto body = build_image_request_body(adapter_id, request, config);
//   if (!body) return std::unexpected(body.error());          // Validation
//   set_json_body(http_request, base::json::compact(*body));
//
// No member whose name begins with "_tarsk_" is ever placed in a body: the
// fixed tables copy only the parameters they name, and generic_json skips
// those members, as does the merge of `extra_body`, which comes last, at
// the top level, each member in place.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "providers/image_adapters/config.hpp"
#include "providers/image_adapters/records.hpp"

namespace tarsk::providers {

// "image/jpeg" for exactly "jpeg", "image/webp" for exactly "webp",
// "image/png" for anything else ("png", "jpg", the empty text).
std::string_view output_format_mime_type(std::string_view output_format);

// "data:{mime_type};base64,{standard padded base64 of data}".
std::string image_data_url(const ReferenceImage& image);

// The body for xai_images, glm_images, siliconflow_images, gemini_images
// (its three API modes) or generic_json (the configuration's field map).
// Validation errors: "Unknown image adapter: {id}", "Invalid generic image
// field mapping: {path}", "Image mapping target is not an object".
core::Result<nlohmann::ordered_json> build_image_request_body(std::string_view adapter_id,
                                                              const ImageRequest& request,
                                                              const ImageAdapterConfig& config);

}  // namespace tarsk::providers
