#pragma once

// The conversion of a stored `tool_executions` row into the tool call record
// (core/types/conversation/tool_execution.hpp).

#include "core/entity/tool_executions.hpp"
#include "core/types/conversation/tool_execution.hpp"

namespace tarsk::core {

// The record of a row. Every text field, present optional ones included,
// passes through mask_inline_image_data, so a record never carries inline
// image bytes; duration_ms is carried unchanged.
ToolExecution tool_execution_from_model(ToolExecutionRow row);

}  // namespace tarsk::core
