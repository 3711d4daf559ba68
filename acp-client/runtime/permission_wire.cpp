/*
 * Translates permission requests and their answers between JSON and typed structures. A request is
 * read through a constexpr member table that routes known members to their readers and hands the
 * rest to keep_extra; permission_request_json writes both groups back, so unknown members survive
 * the round trip. Answers are only written here, not read. The plan-review step works on the raw
 * params and adds its members to a copy.
 */
#include "acp-client/runtime/permission_wire.hpp"

#include <nlohmann/json.hpp>

#include "acp-client/schema/fields.hpp"
#include "base/json/record_table.hpp"
#include "base/unicode.hpp"

namespace tarsk::acp {
namespace {

namespace json = base::json;
using json::ReadResult;

// An explicit null gives the same result as a member left out. A malformed tool call is passed on
// as an error, not treated as none.
ReadResult<std::optional<schema::ToolCallUpdate>> read_optional_tool_call(const Json& value) {
  if (value.is_null()) return std::nullopt;
  auto read = schema::read_tool_call_update(value);
  if (!read) return std::unexpected(std::move(read).error());
  return std::optional(std::move(*read));
}

ReadResult<std::vector<schema::PermissionOption>> read_options(const Json& value) {
  return json::read_list(value, schema::read_permission_option);
}

// A request that spells the member "tool_call" lands here, so the typed tool_call stays empty
// while the JSON form still carries the member under that name.
ReadResult<void> keep_extra(ExtendedRequestPermissionRequest& request, std::string_view key,
                            const Json& value) {
  request.extra.insert_or_assign(std::string(key), JsonBox(json::read_any(value)));
  return {};
}

constexpr auto kPermissionRequestTable =
    json::record_table<ExtendedRequestPermissionRequest>(
        "ExtendedRequestPermissionRequest",
        {
            json::member<&ExtendedRequestPermissionRequest::session_id, json::read_string>(
                {"sessionId", true}),
            json::member<&ExtendedRequestPermissionRequest::tool_call, read_optional_tool_call>(
                {"toolCall"}),
            json::member<&ExtendedRequestPermissionRequest::options, read_options>(
                {"options", true}),
            json::member<&ExtendedRequestPermissionRequest::meta, schema::strict_meta>({"_meta"}),
        },
        false)
        .keep_unknown(&keep_extra);

}  // namespace

ReadResult<ExtendedRequestPermissionRequest> read_permission_request(const Json& params) {
  return kPermissionRequestTable.read(params);
}

Json permission_request_json(const ExtendedRequestPermissionRequest& request) {
  Json out = Json::object();
  out["sessionId"] = request.session_id;
  // The member is written either way, as null without a tool call, so readers of the form must
  // test for null and not just for presence.
  out["toolCall"] = request.tool_call ? schema::tool_call_update_json(*request.tool_call) : Json();
  Json options = Json::array();
  for (const auto& option : request.options)
    options.push_back(schema::permission_option_json(option));
  out["options"] = std::move(options);
  schema::put_optional(out, "_meta", request.meta);
  for (const auto& [key, value] : request.extra) out[key] = value.get();
  return out;
}

Json permission_response_json(const ExtendedRequestPermissionResponse& response) {
  Json outcome = Json::object();
  if (response.outcome.selected) {
    outcome["outcome"] = "selected";
    outcome["optionId"] = response.outcome.option_id;
    schema::put_optional(outcome, "_meta", response.outcome.meta);
  } else {
    outcome["outcome"] = "cancelled";
  }
  Json out = Json::object();
  out["outcome"] = std::move(outcome);
  schema::put_optional(out, "_meta", response.meta);
  // An empty list still writes an empty "answers" object, unlike an unset one. For a repeated key
  // the later value wins: ("a", "1") then ("a", "2") leaves "2".
  if (response.answers) {
    Json answers = Json::object();
    for (const auto& [key, value] : *response.answers) answers[key] = value;
    out["answers"] = std::move(answers);
  }
  return out;
}

std::optional<Json> read_codex_plan_review_kind(const std::optional<std::string>& plan,
                                                const Json& params) {
  if (!plan) return std::nullopt;
  Json copy = params;
  // Params that are not an object cannot take members, so the copy goes back unchanged, but as a
  // value and not as none.
  if (!copy.is_object()) return copy;
  bool supports_feedback = false;
  // Searched in params and not in the copy, so the writes below cannot disturb these iterators.
  if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
    if (auto codex = meta->find("codex"); codex != meta->end() && codex->is_object()) {
      if (auto kind = codex->find("kind"); kind != codex->end() && kind->is_string())
        supports_feedback = base::unicode::equals_ignoring_ascii_case(
            kind->get_ref<const std::string&>(), "plan_review");
    }
  }
  copy["kind"] = "plan_review";
  copy["plan"] = *plan;
  copy["supportsFeedback"] = supports_feedback;
  if (supports_feedback) copy["feedbackDelivery"] = "follow_up_prompt";
  return copy;
}

}  // namespace tarsk::acp
