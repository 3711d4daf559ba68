/*
 * Turns attachment lists into JSON text and back. Reading parses the text and then runs one member
 * table over each array element; writing builds an ordered JSON value and prints it compactly.
 * Failures travel as results: parse_attachments passes on the reader's bare message, and
 * parse_message_attachments wraps that message in a validation error.
 */
#include "core/types/attachment.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using Json = nlohmann::ordered_json;
using json::member;

// Attachments are read in their object form only; an array in the place of
// one is refused.
json::ReadResult<Attachment> read_attachment(const Json& value) {
  using A = Attachment;
  // The `true` beside a name makes the member required; without it, an absent member keeps the
  // default of the struct. A new required member would make lists stored without it unreadable.
  static constexpr auto kTable = json::record_table<Attachment>(
      "Attachment",
      {
          member<&A::id, json::read_string>({"id"}),
          member<&A::file_type, json::read_string>({"file_type", true}),
          member<&A::file_name, json::read_string>({"file_name", true}),
          member<&A::file_path, json::read_string>({"file_path"}),
          member<&A::file_size, json::read_u64>({"file_size", true}),
          member<&A::data, json::read_optional_string>({"data"}),
      },
      /*positional=*/false);
  return kTable.read(value);
}

}  // namespace

json::ReadResult<std::vector<Attachment>> parse_attachments(std::string_view json_text) {
  const Json root = TRY(json::parse(json_text));
  return json::read_list(root, read_attachment);
}

Result<std::vector<Attachment>> parse_message_attachments(std::string_view json_text) {
  auto attachments = parse_attachments(json_text);
  // Only the message text is carried over, because callers of this version expect a CoreError and
  // not the reader's error type.
  if (!attachments) {
    return std::unexpected(
        CoreError::validation("Invalid message attachments JSON: " + attachments.error().message));
  }
  return std::move(*attachments);
}

nlohmann::ordered_json attachment_to_json(const Attachment& attachment) {
  Json object = Json::object();
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order in
  // the stored text.
  object["id"] = attachment.id;
  object["file_type"] = attachment.file_type;
  object["file_name"] = attachment.file_name;
  object["file_path"] = attachment.file_path;
  object["file_size"] = attachment.file_size;
  // An absent `data` is left out and not written as null, while an empty but present text is still
  // written.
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
