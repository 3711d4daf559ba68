#pragma once

// One tool call of a chat turn or an agent run, as the store hands it out and
// as the interface receives it.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::core {

// Status texts: every new row is pending; agent calls become running when
// they start; calls end as success or failed.
inline constexpr std::string_view kToolExecutionPending = "pending";
inline constexpr std::string_view kToolExecutionRunning = "running";
inline constexpr std::string_view kToolExecutionSuccess = "success";
inline constexpr std::string_view kToolExecutionFailed = "failed";

// Approval texts, for agent calls that need the user's permission.
inline constexpr std::string_view kToolApprovalPending = "pending";
inline constexpr std::string_view kToolApprovalApproved = "approved";
inline constexpr std::string_view kToolApprovalDenied = "denied";

// The server id of the built-in agent's own tools.
inline constexpr std::string_view kAgentToolServerId = "__agent_sdk__";

struct ToolExecution {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> message_id;
  std::string server_id;
  std::string tool_name;
  std::string status;
  std::optional<std::string> input_preview;
  std::optional<std::string> output_preview;
  std::optional<std::string> error_message;
  std::optional<std::int64_t> duration_ms;
  std::string created_at;  // "%Y-%m-%d %H:%M:%S" UTC
  std::optional<std::string> approval_status;

  bool operator==(const ToolExecution&) const = default;
};

// The object sent to the interface: id, conversationId, messageId, serverId,
// toolName, status, inputPreview, outputPreview, errorMessage, durationMs,
// createdAt, approvalStatus, in this order, every key present (null when
// absent).
nlohmann::ordered_json tool_execution_to_json(const ToolExecution& execution);
nlohmann::ordered_json tool_executions_to_json(const std::vector<ToolExecution>& executions);

}  // namespace tarsk::core
