/*
 * Builds the JSON for one tool execution or a list of them, with camelCase keys, whereas messages
 * use snake_case. tool_executions_to_json calls tool_execution_to_json for each entry and keeps
 * the order given.
 */
#include "core/types/conversation/tool_execution.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/value.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;
using base::json::optional_json;

}  // namespace

// Assignment order is output key order, because ordered_json keeps insertion order. status and
// created_at are passed on as the text the record holds.
nlohmann::ordered_json tool_execution_to_json(const ToolExecution& execution) {
  Json object = Json::object();
  object["id"] = execution.id;
  object["conversationId"] = execution.conversation_id;
  object["messageId"] = optional_json(execution.message_id);
  object["serverId"] = execution.server_id;
  object["toolName"] = execution.tool_name;
  object["status"] = execution.status;
  object["inputPreview"] = optional_json(execution.input_preview);
  object["outputPreview"] = optional_json(execution.output_preview);
  object["errorMessage"] = optional_json(execution.error_message);
  object["durationMs"] = optional_json(execution.duration_ms);
  object["createdAt"] = execution.created_at;
  object["approvalStatus"] = optional_json(execution.approval_status);
  return object;
}

nlohmann::ordered_json tool_executions_to_json(const std::vector<ToolExecution>& executions) {
  // An empty vector gives [], not null.
  Json array = Json::array();
  for (const auto& execution : executions) array.push_back(tool_execution_to_json(execution));
  return array;
}

}  // namespace tarsk::core
