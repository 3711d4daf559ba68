#pragma once

// The events of a built-in agent run, one builder per payload so that key
// order and absent-versus-null are decided here:
//   agent-status        progress: a stage, a status message or a retry wait
//   agent-error         why a run failed
//   agent-stream-text   a piece of the reply to show
//   agent-stream-thinking  a piece of the reasoning to show
//   agent-message-id    the run's assistant message exists
// Every text that reaches the interface passes the inline-image mask first
// (the emitters' callers mask engine texts; these builders copy as given).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/app_handle.hpp"

namespace tarsk::app {

inline constexpr std::string_view kAgentStatusEvent = "agent-status";
inline constexpr std::string_view kAgentErrorEvent = "agent-error";
inline constexpr std::string_view kAgentStreamTextEvent = "agent-stream-text";
inline constexpr std::string_view kAgentStreamThinkingEvent = "agent-stream-thinking";
inline constexpr std::string_view kAgentMessageIdEvent = "agent-message-id";

// The stage vocabulary, by index.
enum class AgentRunStage {
  preparing_resources = 0,
  preparing_skills = 1,
  preparing_context = 2,
  waiting_model = 3,
  streaming = 4,
};
std::string_view agent_run_stage_text(AgentRunStage stage);
// The stage of an engine stage report: exact, case-sensitive match of one of
// the five texts; none for any other name.
std::optional<AgentRunStage> agent_run_stage_from_text(std::string_view name);

struct AgentStatusPayload {
  std::string conversation_id;
  std::string run_id;
  std::optional<std::string> stage;
  std::int64_t stage_started_at = 0;  // Unix milliseconds
  std::optional<std::string> message;
  std::optional<std::uint32_t> retry_attempt;
  std::optional<std::uint64_t> retry_wait_ms;
};
// Built with the current time.
AgentStatusPayload agent_stage_payload(std::string_view conversation_id, std::string_view run_id,
                                       AgentRunStage stage);
AgentStatusPayload agent_status_message_payload(std::string_view conversation_id,
                                                std::string_view run_id, std::string message);
AgentStatusPayload agent_retry_wait_payload(std::string_view conversation_id,
                                            std::string_view run_id, std::uint32_t attempt,
                                            std::uint64_t wait_ms);
// conversationId, runId, then stage / stageStartedAt / message / retryAttempt
// / retryWaitMs, absent optionals left out.
nlohmann::ordered_json agent_status_to_json(const AgentStatusPayload& payload);

struct AgentErrorPayload {
  std::string conversation_id;
  std::optional<std::string> run_id;
  std::optional<std::string> assistant_message_id;
  std::string message;
};
// conversationId, runId (left out when absent), assistantMessageId (null
// when absent), message.
nlohmann::ordered_json agent_error_to_json(const AgentErrorPayload& payload);

// Logs "agent stage start" or "agent retry wait" (info, target
// tarsk_lib::commands::agent_status; nothing for a status message), then
// emits agent-status. Best effort.
void emit_agent_status(const AppHandle& app, const AgentStatusPayload& payload);
void emit_agent_stage(const AppHandle& app, std::string_view conversation_id,
                      std::string_view run_id, AgentRunStage stage);
void emit_agent_status_message(const AppHandle& app, std::string_view conversation_id,
                               std::string_view run_id, std::string message);
// Emits agent-error; false when the event could not be sent.
bool emit_agent_error(const AppHandle& app, const AgentErrorPayload& payload);

// agent-stream-text / agent-stream-thinking: conversationId, runId (left out
// when absent), assistantMessageId ("" when unknown), text / thinking.
struct AgentStreamPiece {
  std::string conversation_id;
  std::optional<std::string> run_id;
  std::string assistant_message_id;
  std::string text;
};
nlohmann::ordered_json agent_stream_text_to_json(const AgentStreamPiece& piece);
nlohmann::ordered_json agent_stream_thinking_to_json(const AgentStreamPiece& piece);
bool emit_agent_stream_text(const AppHandle& app, const AgentStreamPiece& piece);
bool emit_agent_stream_thinking(const AppHandle& app, const AgentStreamPiece& piece);

// agent-message-id: conversationId, assistantMessageId and, when given,
// runId (the run preparation's form).
nlohmann::ordered_json agent_message_id_to_json(std::string_view conversation_id,
                                                std::string_view assistant_message_id,
                                                const std::optional<std::string>& run_id);
bool emit_agent_message_id(const AppHandle& app, std::string_view conversation_id,
                           std::string_view assistant_message_id,
                           const std::optional<std::string>& run_id = std::nullopt);

}  // namespace tarsk::app
