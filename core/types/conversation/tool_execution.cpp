#include "core/types/conversation/tool_execution.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/value.hpp"
#include "core/entity/tool_executions.hpp"
#include "core/media_refs.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;
using base::json::optional_json;

std::optional<std::string> masked(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return mask_inline_image_data(*text);
}

}  // namespace

ToolExecution tool_execution_from_model(ToolExecutionRow row) {
  ToolExecution execution;
  execution.id = mask_inline_image_data(row.id);
  execution.conversation_id = mask_inline_image_data(row.conversation_id);
  execution.message_id = masked(row.message_id);
  execution.server_id = mask_inline_image_data(row.server_id);
  execution.tool_name = mask_inline_image_data(row.tool_name);
  execution.status = mask_inline_image_data(row.status);
  execution.input_preview = masked(row.input_preview);
  execution.output_preview = masked(row.output_preview);
  execution.error_message = masked(row.error_message);
  execution.duration_ms = row.duration_ms;
  execution.created_at = mask_inline_image_data(row.created_at);
  execution.approval_status = masked(row.approval_status);
  return execution;
}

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
  Json array = Json::array();
  for (const auto& execution : executions) array.push_back(tool_execution_to_json(execution));
  return array;
}

}  // namespace tarsk::core
