#pragma once

// The three input records of a drawing job, read from the interface's JSON
// (by key or by position) and written back as the job's `parameters_json`.
//
//   auto input = read_drawing_generate_input(value);  // or the edit forms
//   if (!input) return input.error().message;         // "missing field `prompt`"
//   std::string parameters_json = drawing_input_json_text(*input);
//
// Value failures come before missing fields; the first problem ends the
// read. Keys are snake_case; unknown keys are skipped, whatever their value.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "providers/image_adapters/descriptor.hpp"

namespace tarsk::app {

using providers::ReferenceImageFormat;
using providers::ReferenceImageMode;

// The fields every job input has, in their order. A record's extra fields
// (the edit's source image, the masked edit's mask) stand after `n`.
struct DrawingInputFields {
  std::string provider_id;
  std::string model_id;
  std::string prompt;
  std::string size;
  std::string quality;
  std::string output_format;
  std::optional<std::string> background;
  std::optional<std::uint8_t> output_compression;
  std::uint8_t n = 0;
  ReferenceImageMode reference_image_mode = ReferenceImageMode::Base64;
  ReferenceImageFormat reference_image_format = ReferenceImageFormat::Object;
  std::string reference_image_param_name;
  std::vector<std::string> reference_file_ids;
  std::string generation_api_path;
  std::string edit_api_path;
  // Always an object; members in the order given.
  base::json::JsonBox parameters;

  DrawingInputFields();
};

// 16 fields.
struct DrawingGenerateInput : DrawingInputFields {};

// 17 fields: `source_image_id` after `n`.
struct DrawingEditInput : DrawingInputFields {
  std::string source_image_id;
};

// 18 fields: `mask_file_id` after `source_image_id`.
struct DrawingMaskEditInput : DrawingEditInput {
  std::string mask_file_id;
};

base::json::ReadResult<DrawingGenerateInput> read_drawing_generate_input(
    const base::json::Json& value);
base::json::ReadResult<DrawingEditInput> read_drawing_edit_input(const base::json::Json& value);
base::json::ReadResult<DrawingMaskEditInput> read_drawing_mask_edit_input(
    const base::json::Json& value);

// The record as one compact JSON object, every key present, in field order
// (the prompt as given, `parameters` as given, no internal keys).
std::string drawing_input_json_text(const DrawingGenerateInput& input);
std::string drawing_input_json_text(const DrawingEditInput& input);
std::string drawing_input_json_text(const DrawingMaskEditInput& input);

}  // namespace tarsk::app
