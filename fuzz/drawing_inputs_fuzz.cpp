// The readers of what the interface sends to the drawing commands: the
// three job inputs (by key and by position), a reference upload's input and
// the operation name of the creation command, and the history listing's
// cursor text. The first byte picks the reader, the rest is the JSON text
// (or, for the cursor, the text itself).
//
// Whatever the input: a reader gives a record or one message, never an empty
// one. A job input that reads is written as its `parameters_json` text, which
// reads back (as an object, and as the array of its values in field order)
// as a record written as the same text; an upload input and an operation read
// back from their written forms as themselves; a cursor that reads is the
// decimal text of its value, a "+" in front and leading zeros aside.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/commands/drawing/drawing_inputs.hpp"
#include "app/commands/drawing/drawing_upload.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/repo/drawing/drawing_history.hpp"
#include "fuzz/fuzz_check.hpp"
#include "providers/image_adapters/descriptor.hpp"

namespace tarsk::fuzz::drawing_inputs_target {
namespace {

using namespace tarsk;
using base::json::Json;

template <typename Read>
void check_job_input(const Json& value, Read read) {
  auto input = read(value);
  if (!input) {
    FUZZ_CHECK(!input.error().message.empty());
    return;
  }
  const std::string text = app::drawing_input_json_text(*input);
  auto written = base::json::parse(text);
  FUZZ_CHECK(written.has_value());
  FUZZ_CHECK(written->is_object());
  auto by_key = read(*written);
  FUZZ_CHECK(by_key.has_value());
  FUZZ_CHECK(app::drawing_input_json_text(*by_key) == text);

  Json positions = Json::array();
  for (const auto& [key, member] : written->items()) positions.push_back(member);
  auto by_position = read(positions);
  FUZZ_CHECK(by_position.has_value());
  FUZZ_CHECK(app::drawing_input_json_text(*by_position) == text);
}

void check_upload_input(const Json& value) {
  auto input = app::read_drawing_upload_input(value);
  if (!input) {
    FUZZ_CHECK(!input.error().message.empty());
    return;
  }
  const Json object = {
      {"data", input->data}, {"file_name", input->file_name}, {"mime_type", input->mime_type}};
  const Json array = {input->data, input->file_name, input->mime_type};
  for (const Json& form : {object, array}) {
    auto again = app::read_drawing_upload_input(form);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->data == input->data && again->file_name == input->file_name &&
               again->mime_type == input->mime_type);
  }
}

void check_operation(const Json& value) {
  auto operation = providers::read_image_operation(value);
  if (!operation) {
    FUZZ_CHECK(!operation.error().message.empty());
    return;
  }
  const std::string name(providers::image_operation_name(*operation));
  auto again = providers::read_image_operation(Json(name));
  FUZZ_CHECK(again.has_value() && *again == *operation);
  auto as_object = providers::read_image_operation(Json{{name, nullptr}});
  FUZZ_CHECK(as_object.has_value() && *as_object == *operation);
}

void check_cursor(std::string_view text) {
  const auto cursor = core::parse_drawing_cursor(text);
  if (!cursor) return;
  const std::string written = std::to_string(*cursor);
  FUZZ_CHECK(core::parse_drawing_cursor(written) == cursor);
  FUZZ_CHECK(core::parse_drawing_cursor("+" + std::to_string(*cursor < 0 ? 0 : *cursor)) ==
             (*cursor < 0 ? std::optional<std::int64_t>(0) : cursor));
  // Only a sign and digits read.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  FUZZ_CHECK(!digits.empty());
  for (const char c : digits) FUZZ_CHECK(c >= '0' && c <= '9');
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(drawing_inputs)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 6 == 5) {
    check_cursor(text);
    return 0;
  }
  auto value = base::json::parse(text);
  if (!value) {
    FUZZ_CHECK(!value.error().message.empty());
    return 0;
  }
  switch (data[0] % 6) {
    case 0:
      check_job_input(*value, app::read_drawing_generate_input);
      break;
    case 1:
      check_job_input(*value, app::read_drawing_edit_input);
      break;
    case 2:
      check_job_input(*value, app::read_drawing_mask_edit_input);
      break;
    case 3:
      check_upload_input(*value);
      break;
    default:
      check_operation(*value);
      break;
  }
  return 0;
}

}  // namespace tarsk::fuzz::drawing_inputs_target
