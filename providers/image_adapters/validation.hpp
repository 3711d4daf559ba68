#pragma once

// Checking an image request against the model it targets before anything is
// sent: the operation, the image count, the number of reference images, the
// free parameters, the declared parameters, then the vendor rules a
// descriptor cannot express (GPT image and Zhipu size geometry, compression
// with the output format, Imagen's prompt length, xAI edits without
// references).
//
//   TRY(validate_image_request(adapter_id, request, request.images.size(), config));
//
// The first failed check ends validation with one Validation error, most of
// them "Image model {model} parameter {key}={value} is invalid; expected
// {expectation}".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "providers/image_adapters/config.hpp"
#include "providers/image_adapters/records.hpp"

namespace tarsk::providers {

// Where a request's prompt stops being accepted by the Imagen 4 families.
inline constexpr std::uint64_t kImagenMaxPromptTokens = 480;

// Looks the profile up (lookup_image_model_profile), logs one trace event
// ("Validating image model profile", target
// tarsk_providers::image_adapters::profiles), then checks in this order:
//   1. the operation is one of the descriptor's;
//   2. `n` lies in 1..=max_batch_size;
//   3. `reference_image_count` is at most max_reference_images;
//   4. every key of `parameters` not starting with "_tarsk_" is declared;
//   5. every declared parameter that has a value: `n` from the count,
//      `size`, `quality`, `output_format` from the request (always, empty
//      included), `background` and `output_compression` when present, any
//      other key from `parameters`; a non-string kind with options must
//      hold one of them; a number must be numeric and within min and max;
//   6. the vendor rules of the profile id.
core::Result<void> validate_image_request(std::string_view adapter_id, const ImageRequest& request,
                                          std::size_t reference_image_count,
                                          const ImageAdapterConfig& config);

// A WIDTHxHEIGHT text split at the first lower-case "x", each side an
// unsigned 32-bit decimal with an optional leading "+"; none otherwise.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<ImageSize> parse_image_size(std::string_view text);

// A 64-bit float in its shortest decimal form without exponent (12, 7.5,
// 0.25, 9999999999); "inf" and "-inf" for the infinities.
std::string plain_number_text(double value);

}  // namespace tarsk::providers
