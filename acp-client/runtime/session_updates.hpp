#pragma once

// One "session/update" applied to its logical session: the session's modes
// and options kept in step with what the agent reports, and its message
// chunks, tool calls and plans turned into runtime events on the session's
// current event sender (none: the events are dropped, state changes still
// apply).
//
//   agent_message_chunk   AgentText with the chunk's text
//   agent_thought_chunk   AgentThought
//                         (text: content.text, else content as a string,
//                         else the update's "text"; image, audio and
//                         resource chunks send nothing)
//   tool_call             ToolCallStarted: id ("toolCallId", else
//                         "tool_call_id" when that is missing, else ""),
//                         title/kind/status when they are strings, raw
//   tool_call_update      ToolCallUpdated: id, status, raw
//   plan                  PlanUpdated
//   current_mode_update   the modes' current id; a "mode" select offering a
//                         plan choice follows when it lists the new id;
//                         SessionStateChanged once the process has metadata
//   config_option_update  with metadata: the options refreshed
//                         (`refresh_session_config_options`) and
//                         SessionStateChanged; without: nothing
//   user_message_chunk    nothing (the agent's echo never reaches the
//                         transcript), debug "ignoring ACP user-message echo
//                         in assistant stream"
//   anything else         nothing, debug "acp session update" (kind)
// The session state lock is taken before the process's metadata lock and
// both are held while the snapshot is built and sent.
//
// `grok_retry_status`: the status text of a Grok retry notification
// ("x.ai/session/update" or "x.ai/session_notification", update kind
// "retry_state"): "tarsk:grok-retry:" and {"attempt","maximum","detail"},
// each key only when known; the session id beside it. None for anything
// else.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "acp-client/runtime/process_slots.hpp"
#include "acp-client/runtime/session_route.hpp"
#include "acp-client/schema/session_notification.hpp"

namespace tarsk::acp {

void apply_session_update(const schema::SessionNotification& notification,
                          const SessionRoute& route, MetadataSlot& metadata);

struct GrokRetryStatus {
  std::string session_id;
  std::string text;
};
std::optional<GrokRetryStatus> grok_retry_status(std::string_view method,
                                                 const base::json::Json& params);

}  // namespace tarsk::acp
