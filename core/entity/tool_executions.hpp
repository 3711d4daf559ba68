#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One tool call made during a chat reply or an agent run.
struct ToolExecutionRow {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> message_id;
  std::string server_id;  // "__agent_sdk__" for the agent engine's own tools
  std::string tool_name;
  // "pending" (column default), "running", "success" or "failed".
  std::string status;
  std::optional<std::string> input_preview;
  std::optional<std::string> output_preview;
  std::optional<std::string> error_message;
  std::optional<std::int64_t> duration_ms;
  std::string created_at;  // "%Y-%m-%d %H:%M:%S" UTC
  // "pending", "approved" or "denied"; NULL when no approval was asked.
  std::optional<std::string> approval_status;
};

template <>
struct entity::EntityDef<ToolExecutionRow> {
  static constexpr std::string_view table = "tool_executions";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &ToolExecutionRow::id),
                 column("conversation_id", &ToolExecutionRow::conversation_id),
                 column("message_id", &ToolExecutionRow::message_id),
                 column("server_id", &ToolExecutionRow::server_id),
                 column("tool_name", &ToolExecutionRow::tool_name),
                 column("status", &ToolExecutionRow::status),
                 column("input_preview", &ToolExecutionRow::input_preview),
                 column("output_preview", &ToolExecutionRow::output_preview),
                 column("error_message", &ToolExecutionRow::error_message),
                 column("duration_ms", &ToolExecutionRow::duration_ms),
                 column("created_at", &ToolExecutionRow::created_at),
                 column("approval_status", &ToolExecutionRow::approval_status)};
};

}  // namespace tarsk::core
