#include "core/types/attachment.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using Json = nlohmann::ordered_json;
using json::assign;

// Attachments are read in their object form only; an array in the place of
// one is refused.
json::ReadResult<Attachment> read_attachment(const Json& value) {
  static constexpr std::array<json::Field, 6> kFields = {{
      {"id"},
      {"file_type", true},
      {"file_name", true},
      {"file_path"},
      {"file_size", true},
      {"data"},
  }};
  Attachment a;
  TRY(json::read_record(value, {"Attachment", kFields, /*positional=*/false},
                        [&](std::size_t field, const Json& v) -> json::ReadResult<void> {
                          switch (field) {
                            case 0:
                              return assign(a.id, v, json::read_string);
                            case 1:
                              return assign(a.file_type, v, json::read_string);
                            case 2:
                              return assign(a.file_name, v, json::read_string);
                            case 3:
                              return assign(a.file_path, v, json::read_string);
                            case 4:
                              return assign(a.file_size, v, json::read_u64);
                            case 5:
                              return assign(a.data, v, json::read_optional_string);
                          }
                          return {};
                        }));
  return a;
}

}  // namespace

json::ReadResult<std::vector<Attachment>> parse_attachments(std::string_view json_text) {
  const Json root = TRY(json::parse(json_text));
  return json::read_list(root, read_attachment);
}

Result<std::vector<Attachment>> parse_message_attachments(std::string_view json_text) {
  auto attachments = parse_attachments(json_text);
  if (!attachments) {
    return std::unexpected(
        CoreError::validation("Invalid message attachments JSON: " + attachments.error().message));
  }
  return std::move(*attachments);
}

nlohmann::ordered_json attachment_to_json(const Attachment& attachment) {
  Json object = Json::object();
  object["id"] = attachment.id;
  object["file_type"] = attachment.file_type;
  object["file_name"] = attachment.file_name;
  object["file_path"] = attachment.file_path;
  object["file_size"] = attachment.file_size;
  if (attachment.data) object["data"] = *attachment.data;
  return object;
}

nlohmann::ordered_json attachments_to_json(const std::vector<Attachment>& attachments) {
  Json array = Json::array();
  for (const auto& attachment : attachments) array.push_back(attachment_to_json(attachment));
  return array;
}

Result<std::string> serialize_attachments(const std::vector<Attachment>& attachments) {
  auto text = json::compact_strict(attachments_to_json(attachments));
  if (!text) return std::unexpected(CoreError::validation(std::move(text).error()));
  return std::move(*text);
}

}  // namespace tarsk::core
