/*
 * Turns the JSON of a drawing request into one of three typed records and writes such a record
 * back as compact text. Each public reader hands its field table to one shared template, which
 * receives every field by position and stores it through a common switch. The three tables share
 * one layout: nine required fields, then the record's extra ones, then seven that may be left out.
 * Table order, switch numbers and extra count must therefore change together. Writing follows the
 * same order, with the extras added between a common head and a common tail.
 */
#include "app/commands/drawing/drawing_inputs.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <type_traits>

#include "base/json/read.hpp"
#include "base/result.hpp"

namespace tarsk::app {
namespace {

namespace json = base::json;
using json::Json;
using json::ReadResult;

// The input names the formats in this order (its refusals list them so).
constexpr std::array<std::string_view, 2> kInputFormatNames{"object", "string"};

// The index is a position in kInputFormatNames, so 0 means "object" and 1 means "string";
// reordering that array would swap the two formats. TRY hands a refused value straight back to the
// caller.
ReadResult<ReferenceImageFormat> read_input_format(const Json& value) {
  const std::size_t index = TRY(json::read_choice(value, kInputFormatNames));
  return index == 0 ? ReferenceImageFormat::Object : ReferenceImageFormat::String;
}

// Field lists of the three records. Required: the first nine, and the extra
// fields of the edit records.
constexpr std::array<json::Field, 16> kGenerateFields{{
    {"provider_id", true},
    {"model_id", true},
    {"prompt", true},
    {"size", true},
    {"quality", true},
    {"output_format", true},
    {"background", false},
    {"output_compression", false},
    {"n", true},
    {"reference_image_mode"},
    {"reference_image_format"},
    {"reference_image_param_name"},
    {"reference_file_ids"},
    {"generation_api_path"},
    {"edit_api_path"},
    {"parameters"},
}};

// Builds an edit record's table from the generate table by opening a gap after the first nine
// entries. With Extra = 2, source_image_id lands at 9 and mask_file_id at 10, so
// reference_image_mode moves from 9 to 11 and parameters from 15 to 17.
template <std::size_t Extra>
constexpr std::array<json::Field, 16 + Extra> fields_with_extra() {
  std::array<json::Field, 16 + Extra> fields{};
  for (std::size_t i = 0; i < 9; ++i) fields[i] = kGenerateFields[i];
  if constexpr (Extra >= 1) fields[9] = {"source_image_id", true};
  if constexpr (Extra >= 2) fields[10] = {"mask_file_id", true};
  for (std::size_t i = 9; i < 16; ++i) fields[i + Extra] = kGenerateFields[i];
  return fields;
}

constexpr auto kEditFields = fields_with_extra<1>();
constexpr auto kMaskEditFields = fields_with_extra<2>();

// Refuses null, arrays and plain values, which keeps the rule that parameters is an object. The
// members inside are taken as they come.
ReadResult<json::JsonBox> read_parameters(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  return json::JsonBox(json::read_any(value));
}

// Reads the common field `index` (0..15, generate numbering).
ReadResult<void> read_common_field(DrawingInputFields& r, std::size_t index, const Json& v) {
  // The case numbers are positions in kGenerateFields; a field moved there without its case would
  // be stored in the wrong member.
  switch (index) {
    case 0:
      return json::assign(r.provider_id, v, json::read_string);
    case 1:
      return json::assign(r.model_id, v, json::read_string);
    case 2:
      return json::assign(r.prompt, v, json::read_string);
    case 3:
      return json::assign(r.size, v, json::read_string);
    case 4:
      return json::assign(r.quality, v, json::read_string);
    case 5:
      return json::assign(r.output_format, v, json::read_string);
    case 6:
      return json::assign(r.background, v, json::read_optional_string);
    case 7:
      return json::assign(r.output_compression, v, json::read_optional_u8);
    case 8:
      return json::assign(r.n, v, json::read_u8);
    case 9:
      return json::assign(r.reference_image_mode, v, providers::read_reference_image_mode);
    case 10:
      return json::assign(r.reference_image_format, v, read_input_format);
    case 11:
      return json::assign(r.reference_image_param_name, v, json::read_string);
    case 12:
      return json::assign(r.reference_file_ids, v, json::read_string_list);
    case 13:
      return json::assign(r.generation_api_path, v, json::read_string);
    case 14:
      return json::assign(r.edit_api_path, v, json::read_string);
    // Stands for index 15, the last common field; callers must not pass anything higher.
    default:
      return json::assign(r.parameters, v, read_parameters);
  }
}

template <typename Record, std::size_t Extra, std::size_t N>
ReadResult<Record> read_input(const Json& value, std::string_view name,
                              const std::array<json::Field, N>& fields) {
  // Optional fields that the input leaves out keep the defaults set here, such as Base64 for the
  // reference mode and an empty object for parameters.
  Record record;
  json::RecordShape shape{name, fields, true};
  // The array form needs every field up to the last required one.
  shape.min_elements = 9 + Extra;
  // The callback gets a position in this record's own table and translates it to the generate
  // numbering. In an edit input, field 8 stays 8, 9 is the source image, and 10 becomes 9, the
  // reference mode.
  TRY(json::read_record(value, shape, [&](std::size_t field, const Json& v) -> ReadResult<void> {
    if (field < 9) return read_common_field(record, field, v);
    if (field >= 9 + Extra) return read_common_field(record, field - Extra, v);
    // The test has to be made at compile time: the generate record has no source_image_id member,
    // so an ordinary if would not compile for it.
    if constexpr (Extra >= 1) {
      if (field == 9) return json::assign(record.source_image_id, v, json::read_string);
    }
    if constexpr (Extra >= 2) {
      if (field == 10) return json::assign(record.mask_file_id, v, json::read_string);
    }
    return {};
  }));
  return record;
}

// Stops after n because the extra fields of the edit records belong directly behind it.
Json common_head_json(const DrawingInputFields& input) {
  Json out = Json::object();
  out["provider_id"] = input.provider_id;
  out["model_id"] = input.model_id;
  out["prompt"] = input.prompt;
  out["size"] = input.size;
  out["quality"] = input.quality;
  out["output_format"] = input.output_format;
  // Both optional values are written even when they are not set, so the key is present in either
  // case.
  out["background"] = json::optional_json(input.background);
  out["output_compression"] = json::optional_json(input.output_compression);
  out["n"] = input.n;
  return out;
}

// Takes the object by value so that callers can move theirs in. Their extra fields must already be
// there, since whatever is added here follows them.
std::string with_common_tail(Json out, const DrawingInputFields& input) {
  out["reference_image_mode"] = providers::reference_image_mode_name(input.reference_image_mode);
  out["reference_image_format"] =
      providers::reference_image_format_name(input.reference_image_format);
  out["reference_image_param_name"] = input.reference_image_param_name;
  out["reference_file_ids"] = input.reference_file_ids;
  out["generation_api_path"] = input.generation_api_path;
  out["edit_api_path"] = input.edit_api_path;
  out["parameters"] = *input.parameters;
  return json::compact(out);
}

}  // namespace

// Starts as an empty object, so a record whose input had no parameters still writes an object.
DrawingInputFields::DrawingInputFields() : parameters(Json::object()) {}

ReadResult<DrawingGenerateInput> read_drawing_generate_input(const Json& value) {
  return read_input<DrawingGenerateInput, 0>(value, "DrawingGenerateInput", kGenerateFields);
}

// The template's number and the table must agree: 1 goes with the table that has one extra entry,
// or positions from 9 on would be misread.
ReadResult<DrawingEditInput> read_drawing_edit_input(const Json& value) {
  return read_input<DrawingEditInput, 1>(value, "DrawingEditInput", kEditFields);
}

ReadResult<DrawingMaskEditInput> read_drawing_mask_edit_input(const Json& value) {
  return read_input<DrawingMaskEditInput, 2>(value, "DrawingMaskEditInput", kMaskEditFields);
}

std::string drawing_input_json_text(const DrawingGenerateInput& input) {
  return with_common_tail(common_head_json(input), input);
}

std::string drawing_input_json_text(const DrawingEditInput& input) {
  Json out = common_head_json(input);
  out["source_image_id"] = input.source_image_id;
  return with_common_tail(std::move(out), input);
}

// Needs its own overload because this record derives from the edit record: without it the call
// would still compile, pick the edit form and silently lose mask_file_id.
std::string drawing_input_json_text(const DrawingMaskEditInput& input) {
  Json out = common_head_json(input);
  out["source_image_id"] = input.source_image_id;
  out["mask_file_id"] = input.mask_file_id;
  return with_common_tail(std::move(out), input);
}

}  // namespace tarsk::app
