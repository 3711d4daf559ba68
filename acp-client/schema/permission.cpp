/*
 * Reads and writes the permission options and the tool call of a permission request. Two constexpr
 * record tables bind each JSON member to a struct field and a reader, and the public read
 * functions just run them. The choice of reader sets the strictness: an option fails on an unknown
 * kind, while a tool call drops what it can't use. The writers set members in a fixed order, which
 * the JSON object keeps.
 */
#include "acp-client/schema/permission.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/json/record_table.hpp"

namespace tarsk::acp::schema {
namespace {

using json::member;

// Used both to read and to write, and indexed by the enum's value, so the order must match
// PermissionOptionKind: AllowAlways is 1 and gives "allow_always". Swapping two names would change
// the meaning of a permission.
constexpr std::array<std::string_view, 4> kPermissionOptionKinds = {"allow_once", "allow_always",
                                                                    "reject_once", "reject_always"};
// Only searched for a match, never indexed: the record stores the text itself, so the order here
// has no effect on the result.
constexpr std::array<std::string_view, 10> kToolKinds = {
    "read",    "edit",  "delete", "move",        "search",
    "execute", "think", "fetch",  "switch_mode", "other"};
constexpr std::array<std::string_view, 4> kToolStatuses = {"pending", "in_progress", "completed",
                                                           "failed"};

// The kind is checked first so that a value that isn't text is reported as `expected a string`;
// unknown text such as "maybe" then fails in read_enum.
ReadResult<PermissionOptionKind> read_option_kind(const Json& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  return json::read_enum<PermissionOptionKind>(value, kPermissionOptionKinds);
}

// `true` after a name marks the member as required: without "name" the read fails with "missing
// field `name`".
constexpr auto kPermissionOptionTable = json::record_table<PermissionOption>(
    "PermissionOption",
    {
        member<&PermissionOption::option_id, text_member>({"optionId", true}),
        member<&PermissionOption::name, text_member>({"name", true}),
        member<&PermissionOption::kind, read_option_kind>({"kind", true}),
        member<&PermissionOption::meta, lenient_object>({"_meta"}),
    },
    false);

// The list is a template argument, so lists of different lengths share this code and each use is a
// plain function that `member` can take. "edit" is in kToolKinds and comes back as text; "bogus"
// comes back as absent, not as an error.
template <const auto& Names>
ReadResult<std::optional<std::string>> one_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  for (auto name : Names)
    if (name == text) return text;
  return std::nullopt;
}

// Only the outer kind is checked; the elements are kept as they come.
ReadResult<std::optional<JsonBox>> lenient_array(const Json& value) {
  if (value.is_array()) return JsonBox(json::read_any(value));
  return std::nullopt;
}

// "toolCallId" is the one required member, and the only one whose reader can fail.
constexpr auto kToolCallTable = json::record_table<ToolCallUpdate>(
    "ToolCallUpdate",
    {
        member<&ToolCallUpdate::tool_call_id, text_member>({"toolCallId", true}),
        member<&ToolCallUpdate::kind, one_of<kToolKinds>>({"kind"}),
        member<&ToolCallUpdate::status, one_of<kToolStatuses>>({"status"}),
        member<&ToolCallUpdate::title, lenient_string>({"title"}),
        member<&ToolCallUpdate::name, lenient_string>({"name"}),
        member<&ToolCallUpdate::content, lenient_array>({"content"}),
        member<&ToolCallUpdate::locations, lenient_array>({"locations"}),
        member<&ToolCallUpdate::raw_input, optional_value>({"rawInput"}),
        member<&ToolCallUpdate::raw_output, optional_value>({"rawOutput"}),
        member<&ToolCallUpdate::meta, lenient_object>({"_meta"}),
    },
    false);

}  // namespace

// The view points at a string literal, so it stays valid for the whole run. `kind` must be one of
// the enumerators, as it is used as an index without a check.
std::string_view permission_option_kind_text(PermissionOptionKind kind) {
  return kPermissionOptionKinds[static_cast<std::size_t>(kind)];
}

ReadResult<PermissionOption> read_permission_option(const Json& value) {
  return kPermissionOptionTable.read(value);
}

Json permission_option_json(const PermissionOption& option) {
  Json out = Json::object();
  out["optionId"] = option.option_id;
  out["name"] = option.name;
  out["kind"] = std::string(permission_option_kind_text(option.kind));
  put_optional(out, "_meta", option.meta);
  return out;
}

ReadResult<ToolCallUpdate> read_tool_call_update(const Json& value) {
  return kToolCallTable.read(value);
}

// The order of these lines is the order of the output, whatever order the input had.
Json tool_call_update_json(const ToolCallUpdate& update) {
  Json out = Json::object();
  out["toolCallId"] = update.tool_call_id;
  put_optional(out, "kind", update.kind);
  put_optional(out, "status", update.status);
  put_optional(out, "title", update.title);
  put_optional(out, "name", update.name);
  put_optional(out, "content", update.content);
  put_optional(out, "locations", update.locations);
  put_optional(out, "rawInput", update.raw_input);
  put_optional(out, "rawOutput", update.raw_output);
  put_optional(out, "_meta", update.meta);
  return out;
}

}  // namespace tarsk::acp::schema
