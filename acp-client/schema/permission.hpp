#pragma once

// The protocol's records inside a permission request: the options offered
// and the tool call the permission is for.
//
// PermissionOption: "optionId", "name", "kind" (one of "allow_once",
// "allow_always", "reject_once", "reject_always"), all required, and
// "_meta"; other members are dropped. A missing member, a wrong kind or an
// unknown "kind" text fails the option.
// ToolCallUpdate: "toolCallId" (required text); "kind", "status", "title",
// "name", "content", "locations", "rawInput", "rawOutput", "_meta", each
// optional and absent when of the wrong kind (a "kind" or "status" text
// outside the protocol's list too); other members are dropped. Written back
// in that order, absent members left out.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "acp-client/schema/fields.hpp"

namespace tarsk::acp::schema {

enum class PermissionOptionKind { AllowOnce, AllowAlways, RejectOnce, RejectAlways };
std::string_view permission_option_kind_text(PermissionOptionKind kind);

struct PermissionOption {
  std::string option_id;
  std::string name;
  PermissionOptionKind kind = PermissionOptionKind::AllowOnce;
  std::optional<JsonBox> meta;
  bool operator==(const PermissionOption&) const = default;
};

ReadResult<PermissionOption> read_permission_option(const Json& value);
Json permission_option_json(const PermissionOption& option);

struct ToolCallUpdate {
  std::string tool_call_id;
  std::optional<std::string> kind;
  std::optional<std::string> status;
  std::optional<std::string> title;
  std::optional<std::string> name;
  std::optional<JsonBox> content;
  std::optional<JsonBox> locations;
  std::optional<JsonBox> raw_input;
  std::optional<JsonBox> raw_output;
  std::optional<JsonBox> meta;
  bool operator==(const ToolCallUpdate&) const = default;
};

ReadResult<ToolCallUpdate> read_tool_call_update(const Json& value);
Json tool_call_update_json(const ToolCallUpdate& update);

}  // namespace tarsk::acp::schema
