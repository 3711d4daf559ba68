#pragma once

// The params of "session/request_permission" as this client reads them, and
// its answer.
//
// ExtendedRequestPermissionRequest is the protocol's permission request with
// two differences: the tool call may be missing, and every top-level member
// the client does not know is kept.
// Reading (the params must be an object; an array is refused with
// "invalid type: sequence, expected struct ExtendedRequestPermissionRequest"):
//   "sessionId"  text, required
//   "toolCall"   null / absent (none) or a tool call (schema::ToolCallUpdate)
//   "options"    array of permission options, required; one that does not
//                read fails the request
//   "_meta"      null / absent (none) or an object
//   anything else: kept in `extra`, ordered by member name.
// JSON form (what the permission handler shows): "sessionId", "toolCall"
// (null when none), "options", "_meta" (when present), then the `extra`
// members in name order.
//
// ExtendedRequestPermissionResponse, written as "outcome" ({"outcome":
// "cancelled"} or {"outcome": "selected", "optionId", "_meta" when set}),
// then "_meta" and "answers" (text → text, in the order given) when set.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp-client/schema/permission.hpp"

namespace tarsk::acp {

using base::json::Json;
using base::json::JsonBox;

struct ExtendedRequestPermissionRequest {
  std::string session_id;
  std::optional<schema::ToolCallUpdate> tool_call;
  std::vector<schema::PermissionOption> options;
  std::optional<JsonBox> meta;
  std::map<std::string, JsonBox> extra;
};

base::json::ReadResult<ExtendedRequestPermissionRequest> read_permission_request(
    const Json& params);
Json permission_request_json(const ExtendedRequestPermissionRequest& request);

struct PermissionOutcome {
  bool selected = false;  // false: cancelled
  std::string option_id;
  std::optional<JsonBox> meta;
};

struct ExtendedRequestPermissionResponse {
  PermissionOutcome outcome;
  std::optional<JsonBox> meta;
  std::optional<std::vector<std::pair<std::string, std::string>>> answers;

  static ExtendedRequestPermissionResponse cancelled() { return {}; }
  static ExtendedRequestPermissionResponse selected(std::string option_id) {
    return {PermissionOutcome{true, std::move(option_id), std::nullopt}, std::nullopt,
            std::nullopt};
  }
};

Json permission_response_json(const ExtendedRequestPermissionResponse& response);

// The plan-review details of a permission request whose tool call carries a
// plan: none without a plan; else a copy of `params` in which, when it is an
// object, "kind": "plan_review", "plan", "supportsFeedback" (true exactly
// when "/_meta/codex/kind" is the text "plan_review", ASCII case ignored)
// and, only then, "feedbackDelivery": "follow_up_prompt" are set in this
// order (a member already there keeps its place).
std::optional<Json> read_codex_plan_review_kind(const std::optional<std::string>& plan,
                                                const Json& params);

}  // namespace tarsk::acp
