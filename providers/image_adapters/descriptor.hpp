#pragma once

// What one image model can do when it is reached through one image adapter:
// the operations it offers, the request parameters it accepts (kind,
// default, allowed values, range), how many images one request may ask for
// and carry, and the notices the user should see about it.
//
// Descriptors come from the built-in profile table (profiles.hpp) or from a
// model's `descriptor_override` (config.hpp); request validation checks
// every image request against one, and the drawing targets send it to the
// interface.
//
// JSON form (compact, every key always written, in this order):
//   {"adapter_id":"openai_images",
//    "operations":["generate","edit"],
//    "parameters":[{"key":"n","kind":"number","default":1.0,"options":[],
//                   "min":1.0,"max":10.0}],
//    "max_batch_size":10,"max_reference_images":16,
//    "warnings":[{"code":"legacy_model","message":"…","deadline":null,
//                 "replacement_model_id":"gpt-image-2"}]}
// `min` and `max` are null when absent or not finite; floats keep their
// point (1.0, 7.5, 9999999999.0); `default` and `options` are written as
// held.
//
// Reading takes the object form only, members in any order; unknown members
// are skipped (a stored override may carry an audit date); a member given
// twice is "duplicate field `{}`"; a required member missing is "missing
// field `{}`". Required: every member except `options` and `warnings` (empty
// when missing) and `min`, `max`, `deadline`, `replacement_model_id`, which
// also read null as absent. Operations and kinds are matched exactly (case
// included): "unknown variant `paint`, expected one of `generate`, `edit`,
// `mask_edit`". The two limits are unsigned 8-bit integers.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace tarsk::providers {

// generate makes new images from a prompt; edit changes input images under a
// prompt; mask_edit changes only the area of an image that a mask marks.
enum class ImageOperation { Generate, Edit, MaskEdit };

// JSON names, in declaration order.
inline constexpr std::array<std::string_view, 3> kImageOperationNames = {"generate", "edit",
                                                                         "mask_edit"};

// "generate", "edit", "mask_edit".
std::string_view image_operation_name(ImageOperation operation);
// How validation messages show it: "Generate", "Edit", "MaskEdit".
std::string_view image_operation_display_name(ImageOperation operation);

// A JSON name, or an object with exactly one member whose key is a name and
// whose value is null. Otherwise:
//   "paint"            unknown variant `paint`, expected one of `generate`, `edit`, `mask_edit`
//   5 or null          invalid type: integer `5`, expected string or map
//   {} or two members  invalid value: map, expected map with a single key
//   {"edit": 1}        invalid type: integer `1`, expected unit
base::json::ReadResult<ImageOperation> read_image_operation(const base::json::Json& value);
// An array of operations, in order.
base::json::ReadResult<std::vector<ImageOperation>> read_image_operations(
    const base::json::Json& value);
// The JSON array of the operations' names, in list order.
base::json::Json image_operations_json(const std::vector<ImageOperation>& operations);

// How a parameter's value is checked:
//   String   a text, not checked (its options are suggestions);
//   Number   a JSON number within min and max;
//   Boolean  true or false, checked against options only when there are any;
//   Select   one of the options (a select without options takes anything).
enum class ImageParameterKind { String, Number, Boolean, Select };

inline constexpr std::array<std::string_view, 4> kImageParameterKindNames = {"string", "number",
                                                                             "boolean", "select"};

std::string_view image_parameter_kind_name(ImageParameterKind kind);

// One tunable request parameter.
struct ImageParameterDescriptor {
  // The name the request carries it under (`n`, `size`, `aspect_ratio`, …).
  std::string key;
  ImageParameterKind kind = ImageParameterKind::String;
  // The default value; JSON null when there is none.
  base::json::JsonBox default_value;
  // Allowed values of a select; suggestions for a string; for the other
  // kinds, when not empty, the only values accepted.
  std::vector<base::json::JsonBox> options;
  // Inclusive bounds of a number.
  std::optional<double> min;
  std::optional<double> max;

  bool operator==(const ImageParameterDescriptor&) const = default;
};

// One notice about a model.
struct ImageModelWarning {
  // "legacy_model", "deprecated_model", "retired_model",
  // "using_fallback_profile" from the built-in profiles; any text on reading.
  std::string code;
  // The sentence shown to the user.
  std::string message;
  // The date (YYYY-MM-DD) from which the vendor stops serving the model.
  std::optional<std::string> deadline;
  // The model recommended instead.
  std::optional<std::string> replacement_model_id;

  bool operator==(const ImageModelWarning&) const = default;
};

// What a model supports through one adapter. Owns its lists; copies are
// deep. Holds no audit date, link or profile id: those belong to the
// profile that wraps it and are never written here.
struct ImageModelDescriptor {
  std::string adapter_id;
  // In the order given.
  std::vector<ImageOperation> operations;
  // In checking order.
  std::vector<ImageParameterDescriptor> parameters;
  // A request's image count must lie in 1..=max_batch_size.
  std::uint8_t max_batch_size = 0;
  // 0: no reference images.
  std::uint8_t max_reference_images = 0;
  std::vector<ImageModelWarning> warnings;

  bool operator==(const ImageModelDescriptor&) const = default;
};

base::json::ReadResult<ImageModelDescriptor> read_image_model_descriptor(
    const base::json::Json& value);
// Parses the text strictly (base/json/parse.hpp: nothing may follow the
// value, repeated keys stay visible to the reader), then reads it.
base::json::ReadResult<ImageModelDescriptor> parse_image_model_descriptor(std::string_view text);

base::json::Json image_model_descriptor_json(const ImageModelDescriptor& descriptor);
// The compact text of image_model_descriptor_json.
std::string image_model_descriptor_text(const ImageModelDescriptor& descriptor);

// How reference images travel to an image service: as files of a multipart
// form, or embedded in the JSON body.
enum class ReferenceImageMode { Multipart, Base64 };
inline constexpr std::array<std::string_view, 2> kReferenceImageModeNames = {"multipart", "base64"};
// The shape of each embedded reference image in a JSON body: a plain string
// or an object.
enum class ReferenceImageFormat { String, Object };
inline constexpr std::array<std::string_view, 2> kReferenceImageFormatNames = {"string", "object"};

// The JSON string values: "multipart" / "base64", "string" / "object".
std::string_view reference_image_mode_name(ReferenceImageMode mode);
std::string_view reference_image_format_name(ReferenceImageFormat format);
// Exact names (or the one-key object form), as read_image_operation.
base::json::ReadResult<ReferenceImageMode> read_reference_image_mode(const base::json::Json& value);
base::json::ReadResult<ReferenceImageFormat> read_reference_image_format(
    const base::json::Json& value);

}  // namespace tarsk::providers
