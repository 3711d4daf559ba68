/*
 * Builds a ToolExecution from a database row field by field, masking text on the way.
 */
#include "core/entity/tool_execution_conversion.hpp"

#include <optional>
#include <string>

#include "core/media_refs.hpp"

namespace tarsk::core {
namespace {

// Keeps NULL as NULL; only text that is present reaches the masking function.
std::optional<std::string> masked(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return mask_inline_image_data(*text);
}

}  // namespace

// Nothing is copied automatically: a field added to both types keeps its default in the record
// until it is assigned here, through masked() if it is optional text.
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

}  // namespace tarsk::core
