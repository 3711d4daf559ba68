#pragma once

// The events of an external agent's thread, one builder per payload so that
// key order and null-versus-absent are decided here. Every payload begins
// with `threadId`; the turn's events carry the assistant message's id as
// `messageId` next.
//
//   acp-stream-text          a piece appended to the turn's transcript
//   acp-tool-call            a tool call announced (title, kind, status as sent)
//   acp-tool-call-update     a tool call's update
//   acp-plan                 the agent's plan
//   acp-permission-request   a question waits for the user
//   acp-interaction-closed   that question ended
//   acp-status               a runtime status text (no messageId; the
//                            preparations add `preparing`)
//   acp-session-state        the session's modes and options (no messageId)
//   acp-done                 the turn is stored
//   acp-error                the turn failed, or storing it did
//
// Emitting is best effort: false when the handle has no event sink.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acp-client/runtime/runtime_event.hpp"
#include "acp-client/runtime/session_metadata.hpp"
#include "app/dispatch/app_handle.hpp"

namespace tarsk::app {

inline constexpr std::string_view kAcpStreamTextEvent = "acp-stream-text";
inline constexpr std::string_view kAcpToolCallEvent = "acp-tool-call";
inline constexpr std::string_view kAcpToolCallUpdateEvent = "acp-tool-call-update";
inline constexpr std::string_view kAcpPlanEvent = "acp-plan";
inline constexpr std::string_view kAcpPermissionRequestEvent = "acp-permission-request";
inline constexpr std::string_view kAcpInteractionClosedEvent = "acp-interaction-closed";
inline constexpr std::string_view kAcpStatusEvent = "acp-status";
inline constexpr std::string_view kAcpSessionStateEvent = "acp-session-state";
inline constexpr std::string_view kAcpDoneEvent = "acp-done";
inline constexpr std::string_view kAcpErrorEvent = "acp-error";

// threadId, messageId, text.
nlohmann::ordered_json acp_stream_text_payload(std::string_view thread_id,
                                               std::string_view message_id, std::string_view text);
// threadId, messageId, toolCallId, title, kind, status (null when absent), raw.
nlohmann::ordered_json acp_tool_call_payload(std::string_view thread_id,
                                             std::string_view message_id,
                                             const acp::events::ToolCallStarted& event);
// threadId, messageId, toolCallId, status (null when absent), raw.
nlohmann::ordered_json acp_tool_call_update_payload(std::string_view thread_id,
                                                    std::string_view message_id,
                                                    const acp::events::ToolCallUpdated& event);
// threadId, messageId, raw.
nlohmann::ordered_json acp_plan_payload(std::string_view thread_id, std::string_view message_id,
                                        const acp::events::PlanUpdated& event);
// threadId, messageId, requestId, interactionKind, toolCallId, title, raw,
// options [{optionId, name, kind, description}] (absent texts as null).
nlohmann::ordered_json acp_permission_request_payload(
    std::string_view thread_id, std::string_view message_id,
    const acp::events::InteractionRequested& event);
// threadId, messageId, requestId, interactionKind, toolCallId, reason,
// selectedOptionId, selectedOptionKind, selectedOptionName (null when absent).
nlohmann::ordered_json acp_interaction_closed_payload(std::string_view thread_id,
                                                      std::string_view message_id,
                                                      const acp::events::InteractionClosed& event);
// threadId, message and, for a preparation, preparing: true.
nlohmann::ordered_json acp_status_payload(std::string_view thread_id, std::string_view message,
                                          bool preparing = false);
// threadId, snapshot (sessionId, modes, configOptions, agentCapabilities).
nlohmann::ordered_json acp_session_state_payload(std::string_view thread_id,
                                                 const acp::SessionStateSnapshot& snapshot);
// The `snapshot` object of acp-session-state.
nlohmann::ordered_json session_state_payload(const acp::SessionStateSnapshot& snapshot);

struct AcpDonePayload {
  std::string thread_id;
  std::string message_id;
  std::string stop_reason;
  std::string session_id;
  std::string text;
  std::uint64_t duration_ms = 0;
};
// threadId, messageId, stopReason, sessionId, text, durationMs. The texts
// are moved into the payload (a turn's text may be large).
nlohmann::ordered_json acp_done_payload(AcpDonePayload payload);

struct AcpErrorPayload {
  std::string thread_id;
  std::string message_id;
  std::string message;
  std::string text;
  std::uint64_t duration_ms = 0;
};
// threadId, messageId, message, text, durationMs (the texts moved in).
nlohmann::ordered_json acp_error_payload(AcpErrorPayload payload);

bool emit_acp_event(const AppHandle& app, std::string_view name,
                    const nlohmann::ordered_json& payload);

}  // namespace tarsk::app
