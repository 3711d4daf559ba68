#pragma once

// The engine's progress messages, as a run reports them to its caller.
//
// The query loop sends System, Assistant, ToolResult, Result, Stage,
// Progress and ToolStart (and Error on failure, through Agent::query); a
// model client sends Stage, TextDelta and ThinkingDelta while it streams; the
// tools send ToolOutput and the rest. A turn's deltas come before its
// Assistant message, and a run's Result (or Error) comes last.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cadrel-kit/types/messages.hpp"

namespace cadrel::sdk {

struct System {
  std::string message;
  bool operator==(const System&) const = default;
};
struct Assistant {
  ApiMessage message;
  Usage usage;
  bool operator==(const Assistant&) const = default;
};
struct ToolResult {
  std::string tool_use_id;
  std::string tool_name;
  std::string content;  // the result's text items joined with "\n"
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};
struct Result {
  std::string text;
  Usage usage;  // the run's totals
  std::uint32_t num_turns = 0;
  double cost_usd = 0.0;
  std::uint64_t duration_ms = 0;
  std::vector<ApiMessage> messages;  // the final history
  bool operator==(const Result&) const = default;
};
struct PartialMessage {
  std::string text;
  bool operator==(const PartialMessage&) const = default;
};
struct CompactBoundary {
  std::string summary;
  bool operator==(const CompactBoundary&) const = default;
};
struct Status {
  std::string message;
  bool operator==(const Status&) const = default;
};
struct Stage {
  std::string stage;
  std::optional<std::uint32_t> retry_attempt;
  std::optional<std::uint64_t> retry_wait_ms;
  bool operator==(const Stage&) const = default;
};
struct TaskNotification {
  std::string task_id;
  std::string status;
  std::string message;
  bool operator==(const TaskNotification&) const = default;
};
struct RateLimit {
  std::uint64_t retry_after_ms = 0;
  std::string message;
  bool operator==(const RateLimit&) const = default;
};
struct Progress {
  std::string message;
  bool operator==(const Progress&) const = default;
};
struct ToolStart {
  std::string tool_use_id;
  std::string tool_name;
  JsonBox input;
  // When the call began, stamped by the engine as it sends this: the
  // receiver may handle the message later, and a call's duration counts from
  // here.
  std::chrono::steady_clock::time_point started_at{};
  bool operator==(const ToolStart&) const = default;
};
struct PermissionRequest {
  std::string tool_use_id;
  std::string tool_name;
  JsonBox input;
  std::string risk_level;
  bool operator==(const PermissionRequest&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
struct ThinkingDelta {
  std::string thinking;
  bool operator==(const ThinkingDelta&) const = default;
};
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ToolOutput {
  std::string tool_use_id;
  std::string tool_name;
  std::string content;
  bool operator==(const ToolOutput&) const = default;
};

}  // namespace cadrel::sdk

namespace cadrel {

// Variants in this order.
using SDKMessage =
    std::variant<sdk::System, sdk::Assistant, sdk::ToolResult, sdk::Result, sdk::PartialMessage,
                 sdk::CompactBoundary, sdk::Status, sdk::Stage, sdk::TaskNotification,
                 sdk::RateLimit, sdk::Progress, sdk::ToolStart, sdk::PermissionRequest, sdk::Error,
                 sdk::ThinkingDelta, sdk::TextDelta, sdk::ToolOutput>;

// The variant's name ("Stage", "ToolStart", …).
std::string_view sdk_message_name(const SDKMessage& message);

// A debug form: the variant name and its fields, for logs and test output
// (`Stage { stage: "streaming", retry_attempt: None, retry_wait_ms: None }`).
std::string debug_text(const SDKMessage& message);

}  // namespace cadrel
