#pragma once

// What the runtime sends into a logical session's event channel: one
// unbounded channel per listener (many senders, one receiver, the command
// that listens). Sending never waits; a send whose receiver is gone hands
// the event back and the sender drops it.
//
//   AgentText, AgentThought     a message or thought chunk's text
//   ToolCallStarted             a tool call announced (the agent's tool_call
//                               update, or the tool call a permission request
//                               is about); raw: the whole update or tool call
//   ToolCallUpdated             a tool call's update; raw: the whole update
//   PlanUpdated                 the agent's plan; raw: the whole update
//   SessionStateChanged         the session's modes or options changed
//   InteractionRequested        a question waits for the user
//   InteractionClosed           that question ended (its terminal event)
//   StatusMessage               a "tarsk:" status code or a status text
//   TurnFinished                a prompt turn's result was delivered

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp-client/runtime/session_metadata.hpp"
#include "base/json/value.hpp"
#include "base/sync/fifo.hpp"

namespace tarsk::acp {

using base::json::JsonBox;

enum class InteractionKind : std::uint8_t { Permission = 0, Questionnaire = 1, PlanReview = 2 };
// "permission", "question", "plan_review".
std::string_view interaction_kind_text(InteractionKind kind);

enum class InteractionCloseReason : std::uint8_t { Selected = 0, Cancelled = 1, Expired = 2 };
// "selected", "cancelled", "expired".
std::string_view close_reason_text(InteractionCloseReason reason);

// One choice offered to the user.
struct InteractionOption {
  std::string id;
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::string> description;
  bool operator==(const InteractionOption&) const = default;
};

namespace events {

struct AgentText {
  std::string text;
};
struct AgentThought {
  std::string text;
};
struct ToolCallStarted {
  std::string tool_call_id;
  std::optional<std::string> title;
  std::optional<std::string> kind;
  std::optional<std::string> status;
  JsonBox raw;
};
struct ToolCallUpdated {
  std::string tool_call_id;
  std::optional<std::string> status;
  JsonBox raw;
};
struct PlanUpdated {
  JsonBox raw;
};
struct SessionStateChanged {
  SessionStateSnapshot state;
};
struct InteractionRequested {
  std::string request_id;
  InteractionKind kind = InteractionKind::Permission;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> title;
  JsonBox payload;
  std::vector<InteractionOption> options;
};
struct InteractionClosed {
  std::string request_id;
  InteractionKind kind = InteractionKind::Permission;
  std::optional<std::string> tool_call_id;
  InteractionCloseReason reason = InteractionCloseReason::Cancelled;
  std::optional<std::string> selected_option_id;
  std::optional<std::string> selected_option_kind;
  std::optional<std::string> selected_option_name;
};
struct StatusMessage {
  std::string text;
};
// A prompt turn ended: the outcome's stop reason and session id, or
// "error: {text}" and the session's agent session id when it has one.
struct TurnFinished {
  std::string stop_reason;
  std::optional<std::string> session_id;
};

}  // namespace events

using RuntimeEvent =
    std::variant<events::AgentText, events::AgentThought, events::ToolCallStarted,
                 events::ToolCallUpdated, events::PlanUpdated, events::SessionStateChanged,
                 events::InteractionRequested, events::InteractionClosed, events::StatusMessage,
                 events::TurnFinished>;

using EventSender = base::sync::FifoSender<RuntimeEvent>;
using EventReceiver = base::sync::FifoReceiver<RuntimeEvent>;

}  // namespace tarsk::acp
