#pragma once

// The rows of `tool_executions`: one per tool call of a chat turn or an agent
// run. Every text that enters a row here (ids and the creation time aside)
// passes through mask_inline_image_data first. The store does not check
// status transitions: any status text may be written over any other.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/types/conversation/tool_execution.hpp"

namespace tarsk::core {

// Inserts a row with a new id, status "pending", no output, error or
// duration, and the current UTC time as "%Y-%m-%d %H:%M:%S"; reads it back.
// NotFound "ToolExecution {id}" when the row cannot be read back (it stays
// inserted). Not a transaction.
Result<ToolExecution> create_tool_execution(base::sqlite::Connection& conn,
                                            std::string_view conversation_id,
                                            std::optional<std::string_view> message_id,
                                            std::string_view server_id, std::string_view tool_name,
                                            std::optional<std::string_view> input_preview,
                                            std::optional<std::string_view> approval_status);

// Sets status, output_preview and error_message (an absent text clears its
// column); other columns keep their values. NotFound "ToolExecution {id}".
Result<void> update_tool_execution(base::sqlite::Connection& conn, std::string_view id,
                                   std::string_view status,
                                   std::optional<std::string_view> output_preview,
                                   std::optional<std::string_view> error_message);

// The same, with the call's duration in milliseconds: the row of a call
// that has ended.
Result<void> close_tool_execution(base::sqlite::Connection& conn, std::string_view id,
                                  std::string_view status,
                                  std::optional<std::string_view> output_preview,
                                  std::optional<std::string_view> error_message,
                                  std::optional<std::int64_t> duration_ms);

// Sets approval_status only. NotFound "ToolExecution {id}".
Result<void> update_tool_execution_approval(base::sqlite::Connection& conn, std::string_view id,
                                            std::string_view approval_status);

// The calls of a conversation, newest first (created_at descending; equal
// times in no defined order).
Result<std::vector<ToolExecution>> list_tool_executions(base::sqlite::Connection& conn,
                                                        std::string_view conversation_id);

}  // namespace tarsk::core
