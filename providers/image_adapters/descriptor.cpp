/*
 * Converts image model descriptors to and from JSON and supplies the names of the related
 * enumerations. Reading is driven by constant record tables: the descriptor's table hands its two
 * record lists to helpers that apply the parameter and warning tables to each element, and a
 * failure travels back up as a ReadResult. Writing builds the same keys by hand, so a new member
 * needs both a table entry and a line in the matching writer. Each enumeration's reader and writer
 * share one name array, which keeps the two directions in step.
 */
#include "providers/image_adapters/descriptor.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"

namespace tarsk::providers {

namespace {

namespace json = base::json;
using json::Json;
using json::ReadResult;

// Indexed by the enumerator's value, so the order must follow ImageOperation. These spellings
// differ from the JSON names: MaskEdit here is `mask_edit` there.
constexpr std::array<std::string_view, 3> kOperationDisplayNames = {"Generate", "Edit", "MaskEdit"};

// The enumerator's number is the index, so an enumeration must count up from zero without gaps and
// its array must list the names in the same order. A value outside the array, such as one made by
// a cast, gives an empty name instead of reading past the end.
template <typename Enum, std::size_t N>
std::string_view descriptor_enum_name(Enum value, const std::array<std::string_view, N>& names) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view();
}

// Any JSON value is accepted, because the type of a default depends on the parameter. The function
// itself reports no failure; the result type is there to fit the table.
ReadResult<void> read_parameter_default(ImageParameterDescriptor& parameter, const Json& value) {
  parameter.default_value = json::JsonBox(json::read_any(value));
  return {};
}

// The options are gathered in a local list and moved over once the whole sequence has been read,
// so a failure part way leaves the parameter's own list as it was.
ReadResult<void> read_parameter_options(ImageParameterDescriptor& parameter, const Json& value) {
  std::vector<json::JsonBox> options;
  TRY(json::read_sequence(value, [&](const Json& element) -> ReadResult<void> {
    options.emplace_back(json::read_any(element));
    return {};
  }));
  parameter.options = std::move(options);
  return {};
}

// The `true` beside a name marks a member that must be present. `default` and `options` use
// functions that write into the parameter directly, while the other entries pair a member pointer
// with a value reader.
constexpr auto kParameterTable = json::record_table<ImageParameterDescriptor>(
    "ImageParameterDescriptor",
    {
        json::member<&ImageParameterDescriptor::key, json::read_string>({"key", true}),
        json::member<&ImageParameterDescriptor::kind,
                     json::read_enum_of<ImageParameterKind, kImageParameterKindNames>>(
            {"kind", true}),
        {{"default", true}, &read_parameter_default},
        {{"options"}, &read_parameter_options},
        json::member<&ImageParameterDescriptor::min, json::read_optional_f64>({"min"}),
        json::member<&ImageParameterDescriptor::max, json::read_optional_f64>({"max"}),
    },
    /*positional=*/false);

// A warning needs its code and message; the deadline and the replacement model may be left out.
constexpr auto kWarningTable = json::record_table<ImageModelWarning>(
    "ImageModelWarning",
    {
        json::member<&ImageModelWarning::code, json::read_string>({"code", true}),
        json::member<&ImageModelWarning::message, json::read_string>({"message", true}),
        json::member<&ImageModelWarning::deadline, json::read_optional_string>({"deadline"}),
        json::member<&ImageModelWarning::replacement_model_id, json::read_optional_string>(
            {"replacement_model_id"}),
    },
    /*positional=*/false);

ReadResult<std::vector<ImageParameterDescriptor>> read_parameters(const Json& value) {
  return json::read_list(value, [](const Json& element) { return kParameterTable.read(element); });
}

ReadResult<std::vector<ImageModelWarning>> read_warnings(const Json& value) {
  return json::read_list(value, [](const Json& element) { return kWarningTable.read(element); });
}

// Everything but `warnings` must be present. For example, {"adapter_id":"a"} is refused with
// "missing field `operations`", the first marked member it lacks. The list readers are template
// arguments here, so they have to be declared above this table.
constexpr auto kDescriptorTable = json::record_table<ImageModelDescriptor>(
    "ImageModelDescriptor",
    {
        json::member<&ImageModelDescriptor::adapter_id, json::read_string>({"adapter_id", true}),
        json::member<&ImageModelDescriptor::operations, read_image_operations>(
            {"operations", true}),
        json::member<&ImageModelDescriptor::parameters, read_parameters>({"parameters", true}),
        json::member<&ImageModelDescriptor::max_batch_size, json::read_u8>(
            {"max_batch_size", true}),
        json::member<&ImageModelDescriptor::max_reference_images, json::read_u8>(
            {"max_reference_images", true}),
        json::member<&ImageModelDescriptor::warnings, read_warnings>({"warnings"}),
    },
    /*positional=*/false);

// JSON has no notation for infinity or NaN, so such a bound is written as null, just like an
// absent one. The difference between the two is lost in the text.
Json finite_or_null(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? Json(*value) : Json();
}

// `options` is written as an array even when empty, and a missing bound still gets its key with
// null, so the set of keys is the same for each parameter.
Json parameter_json(const ImageParameterDescriptor& parameter) {
  Json out = Json::object();
  out["key"] = parameter.key;
  out["kind"] = image_parameter_kind_name(parameter.kind);
  out["default"] = parameter.default_value.get();
  Json options = Json::array();
  for (const json::JsonBox& option : parameter.options) options.push_back(option.get());
  out["options"] = std::move(options);
  out["min"] = finite_or_null(parameter.min);
  out["max"] = finite_or_null(parameter.max);
  return out;
}

Json warning_json(const ImageModelWarning& warning) {
  Json out = Json::object();
  out["code"] = warning.code;
  out["message"] = warning.message;
  out["deadline"] = json::optional_json(warning.deadline);
  out["replacement_model_id"] = json::optional_json(warning.replacement_model_id);
  return out;
}

}  // namespace

std::string_view image_operation_name(ImageOperation operation) {
  return descriptor_enum_name(operation, kImageOperationNames);
}

// For display, not for storage: read_image_operation refuses "Edit", since it matches against the
// lower-case JSON names.
std::string_view image_operation_display_name(ImageOperation operation) {
  return descriptor_enum_name(operation, kOperationDisplayNames);
}

ReadResult<ImageOperation> read_image_operation(const Json& value) {
  return json::read_enum<ImageOperation>(value, kImageOperationNames);
}

// No check for an empty list or repeated operations is made here; a caller that cares has to test
// for them.
ReadResult<std::vector<ImageOperation>> read_image_operations(const Json& value) {
  return json::read_list(value, read_image_operation);
}

Json image_operations_json(const std::vector<ImageOperation>& operations) {
  Json out = Json::array();
  for (ImageOperation operation : operations) out.push_back(image_operation_name(operation));
  return out;
}

std::string_view image_parameter_kind_name(ImageParameterKind kind) {
  return descriptor_enum_name(kind, kImageParameterKindNames);
}

ReadResult<ImageModelDescriptor> read_image_model_descriptor(const Json& value) {
  return kDescriptorTable.read(value);
}

// Malformed text and well-formed JSON of the wrong shape come back through the same error channel;
// TRY returns early on the first kind, before any member is looked at.
ReadResult<ImageModelDescriptor> parse_image_model_descriptor(std::string_view text) {
  const Json parsed = TRY(json::parse(text));
  return read_image_model_descriptor(parsed);
}

// The order of the assignments is the order of the keys in the text, which stored snapshots and
// text comparisons rely on. Moving a line changes the output even though the record is the same.
Json image_model_descriptor_json(const ImageModelDescriptor& descriptor) {
  Json out = Json::object();
  out["adapter_id"] = descriptor.adapter_id;
  out["operations"] = image_operations_json(descriptor.operations);
  Json parameters = Json::array();
  for (const ImageParameterDescriptor& parameter : descriptor.parameters) {
    parameters.push_back(parameter_json(parameter));
  }
  out["parameters"] = std::move(parameters);
  out["max_batch_size"] = descriptor.max_batch_size;
  out["max_reference_images"] = descriptor.max_reference_images;
  Json warnings = Json::array();
  for (const ImageModelWarning& warning : descriptor.warnings) {
    warnings.push_back(warning_json(warning));
  }
  // Written even when empty, although a reader accepts a descriptor without it.
  out["warnings"] = std::move(warnings);
  return out;
}

std::string image_model_descriptor_text(const ImageModelDescriptor& descriptor) {
  return json::compact(image_model_descriptor_json(descriptor));
}

std::string_view reference_image_mode_name(ReferenceImageMode mode) {
  return descriptor_enum_name(mode, kReferenceImageModeNames);
}

std::string_view reference_image_format_name(ReferenceImageFormat format) {
  return descriptor_enum_name(format, kReferenceImageFormatNames);
}

// Uses the same array as reference_image_mode_name, so a name written for a listed mode is one
// this reader knows. Renaming an entry would make values stored under the old name unreadable.
ReadResult<ReferenceImageMode> read_reference_image_mode(const Json& value) {
  return json::read_enum<ReferenceImageMode>(value, kReferenceImageModeNames);
}

ReadResult<ReferenceImageFormat> read_reference_image_format(const Json& value) {
  return json::read_enum<ReferenceImageFormat>(value, kReferenceImageFormatNames);
}

}  // namespace tarsk::providers
