/*
 * Reads the params of an elicitation request into a CreateElicitationRequest and writes a response
 * record back as JSON. Reading goes message, mode, scope, then `_meta`, and stops at the first
 * fault, so with several faults the order of these steps decides which error the caller gets. A
 * form's schema goes through kSchemaTable, which pairs the strict readers for "type" and
 * "properties" with lenient ones that turn a member of the wrong kind into an absent value.
 */
#include "acp-client/schema/elicitation.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/json/record_table.hpp"

namespace tarsk::acp::schema {
namespace {

using json::member;

// Only checks: the record has no field for the type, so the parameter stays unnamed. `"array"`
// fails as an unknown variant, with `object` as the one expected name.
ReadResult<void> read_schema_type(ElicitationSchema&, const Json& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  if (value.get_ref<const std::string&>() != "object") {
    static constexpr std::array<std::string_view, 1> kObject = {"object"};
    return std::unexpected(json::unknown_variant(value.get<std::string>(), kObject));
  }
  return {};
}

// Takes the record itself because it fills a vector of pairs. The vector follows the order in
// which the JSON object is walked, and the first bad property fails the whole schema.
ReadResult<void> read_properties(ElicitationSchema& record, const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  record.properties.clear();
  for (const auto& [id, property] : value.get_ref<const Json::object_t&>()) {
    if (!property.is_object())
      return std::unexpected(
          json::invalid_type(property, "internally tagged enum ElicitationPropertySchema"));
    auto type = property.find("type");
    if (type == property.end()) return std::unexpected(json::missing_field("type"));
    if (!type->is_string()) return std::unexpected(json::invalid_type(*type, "a string"));
    // A JSON object here can hold a repeated key, so ids are compared with those already read: a
    // second "a" fails, and ids in `properties` stay unique. The scan is linear, so its cost grows
    // with the square of the number of properties.
    for (const auto& [seen, unused] : record.properties)
      if (seen == id) return std::unexpected(json::duplicate_field(id));
    record.properties.emplace_back(id, JsonBox(json::read_any(property)));
  }
  return {};
}

// No row is marked required, so `{}` reads as a schema with no title and no properties.
constexpr auto kSchemaTable = json::record_table<ElicitationSchema>(
    "ElicitationSchema",
    {
        {{"type"}, &read_schema_type},
        member<&ElicitationSchema::title, lenient_string>({"title"}),
        {{"properties"}, &read_properties},
        member<&ElicitationSchema::required, json::read_optional_string_list>({"required"}),
        member<&ElicitationSchema::description, lenient_string>({"description"}),
        member<&ElicitationSchema::meta, lenient_object>({"_meta"}),
    },
    false);

// Expects an object, which read_create_elicitation checks first: on another kind `find` gives
// `end()`, and the error would name a missing field instead of the wrong kind.
ReadResult<std::string> member_text(const Json& object, std::string_view name) {
  auto found = object.find(std::string(name));
  if (found == object.end()) return std::unexpected(json::missing_field(name));
  return json::read_string(*found);
}

}  // namespace

ReadResult<CreateElicitationRequest> read_create_elicitation(const Json& value) {
  if (!value.is_object())
    return std::unexpected(json::invalid_type(value, "struct CreateElicitationRequest"));
  CreateElicitationRequest request;
  auto message = member_text(value, "message");
  if (!message) return std::unexpected(std::move(message).error());
  request.message = std::move(*message);

  auto mode = member_text(value, "mode");
  if (!mode) return std::unexpected(std::move(mode).error());
  // Only the members of the chosen mode are looked at. With mode "url", a "requestedSchema" is
  // ignored.
  if (*mode == "form") {
    auto schema = value.find("requestedSchema");
    if (schema == value.end()) return std::unexpected(json::missing_field("requestedSchema"));
    auto read = kSchemaTable.read(*schema);
    if (!read) return std::unexpected(std::move(read).error());
    request.mode = ElicitationFormMode{std::move(*read)};
  } else if (*mode == "url") {
    auto id = member_text(value, "elicitationId");
    if (!id) return std::unexpected(std::move(id).error());
    auto url = member_text(value, "url");
    if (!url) return std::unexpected(std::move(url).error());
    request.mode = ElicitationUrlMode{std::move(*id), std::move(*url)};
  } else {
    // An unlisted mode is no fault: its text is kept, so the caller can still see what was asked
    // for.
    request.mode = ElicitationOtherMode{std::move(*mode)};
  }

  // "sessionId" wins when both ids are there. Once present it must be text: `"sessionId":null`
  // fails and does not fall through to "requestId".
  if (auto session = value.find("sessionId"); session != value.end()) {
    if (!session->is_string()) return std::unexpected(json::invalid_type(*session, "a string"));
    ElicitationSessionScope scope{session->get<std::string>(), std::nullopt};
    // Unlike the session id, a tool call id of the wrong kind is passed over and the scope is kept
    // without it.
    if (auto tool = value.find("toolCallId"); tool != value.end() && tool->is_string())
      scope.tool_call_id = tool->get<std::string>();
    request.scope = std::move(scope);
  } else if (auto id = value.find("requestId"); id != value.end()) {
    // Null passes along with text and integers; 4.5 is a float and fails.
    if (!id->is_string() && !id->is_number_integer() && !id->is_null())
      return std::unexpected(json::invalid_type(*id, "a string or an integer"));
    request.scope = ElicitationRequestScope{JsonBox(*id)};
  } else {
    return std::unexpected(
        json::ReadError{"data did not match any variant of untagged enum ElicitationScope"});
  }
  if (auto meta = value.find("_meta"); meta != value.end() && meta->is_object())
    request.meta = JsonBox(json::read_any(*meta));
  return request;
}

}  // namespace tarsk::acp::schema

namespace tarsk::acp::schema {

// kActions is indexed by the enum's value, so its order must match Action: Cancel is 2 and gives
// "cancel".
Json elicitation_response_json(const CreateElicitationResponse& response) {
  static constexpr std::array<std::string_view, 3> kActions = {"accept", "decline", "cancel"};
  Json out = Json::object();
  out["action"] = std::string(kActions[static_cast<std::size_t>(response.action)]);
  // Content set on a declined or cancelled response is left out.
  if (response.action == CreateElicitationResponse::Action::Accept)
    put_optional(out, "content", response.content);
  put_optional(out, "_meta", response.meta);
  return out;
}

}  // namespace tarsk::acp::schema
