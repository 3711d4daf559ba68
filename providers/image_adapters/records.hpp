#pragma once

// The records that cross the image adapter interface (registry.hpp): the
// request the drawing jobs hand to `validate` and `generate`, its input
// images, and what `generate` and `poll` give back.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "providers/image_adapters/descriptor.hpp"

namespace tarsk::providers {

// One input image: a source or reference image of an edit or a
// reference-guided generation, or the mask of a masked edit.
struct ReferenceImage {
  std::string data;  // the encoded image file's bytes
  std::string file_name;
  std::string mime_type;

  bool operator==(const ReferenceImage&) const = default;
};

// One image request, whatever its operation (there is no separate edit
// submission: the operation travels inside the request).
struct ImageRequest {
  // The model id sent to the service.
  std::string model;
  std::string prompt;
  // For example "1024x1024" or "auto".
  std::string size;
  std::string quality;
  std::string output_format;
  // Source and reference images, in order.
  std::vector<ReferenceImage> images;
  // Further parameters by key (aspect_ratio, image_size, resolution,
  // person_generation, …), members in insertion order, which is the order
  // on the wire. Holds also the internal members `_tarsk_reference_mode`
  // ("multipart" or "base64"), `_tarsk_reference_format` ("string" or
  // "object") and `_tarsk_reference_param` (the form or JSON field of the
  // input images), which tell the transport how to send the images; no
  // member whose name begins with `_tarsk_` is ever sent to a service.
  // Always an object.
  base::json::JsonBox parameters;
  std::optional<std::string> background;
  // The mask of a masked edit.
  std::optional<ReferenceImage> mask;
  std::optional<std::uint8_t> output_compression;
  ImageOperation operation = ImageOperation::Generate;
  // Number of images asked for.
  std::uint8_t n = 1;

  // Every member empty, `parameters` the empty object.
  ImageRequest();

  bool operator==(const ImageRequest&) const = default;
};

// One image a service gave back.
struct GeneratedImage {
  std::string data;  // the encoded image file's bytes
  // Lower case; the type the service declared, when it declared one.
  std::optional<std::string> mime_type;
  // The prompt as the service rewrote it.
  std::optional<std::string> revised_prompt;

  bool operator==(const GeneratedImage&) const = default;
};

// The outcome of `generate` and `poll`.
struct ImageResult {
  // The images are there.
  struct Completed {
    // At least one, in the service's order.
    std::vector<GeneratedImage> images;
    // The top-level `id` of the service's response, when it is a string.
    std::optional<std::string> response_id;
    // The top-level `usage` value of the response as compact JSON.
    std::optional<std::string> usage_json;

    bool operator==(const Completed&) const = default;
  };
  // The service accepted the work as a remote task (only generic_json
  // answers so; the caller keeps the task id and polls it).
  struct Pending {
    std::string task_id;
    // The task status the service reported.
    std::optional<std::string> status;
    // The whole decoded response, kept by the caller.
    base::json::JsonBox opaque_state;

    bool operator==(const Pending&) const = default;
  };

  std::variant<Completed, Pending> outcome;

  bool is_pending() const { return std::holds_alternative<Pending>(outcome); }
  bool operator==(const ImageResult&) const = default;
};

}  // namespace tarsk::providers
