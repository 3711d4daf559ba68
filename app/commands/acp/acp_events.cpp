/*
 * Turns runtime events and turn results into the JSON objects the interface receives, and hands
 * them to the event sink. The ordered JSON type keeps keys as they were inserted, so the sequence
 * of assignments in each builder is the order on the wire. Payloads of a message start from
 * `turn_head`; status and session state are built without it, as they carry no message id. The
 * builders only read their input and keep no state, and `emit_acp_event` is the one function here
 * that reaches outside.
 */
#include "app/commands/acp/acp_events.hpp"

#include <nlohmann/json.hpp>

#include "acp-client/runtime/acp_runtime.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;
using base::json::optional_json;

// Must come first in a builder, since keys added later follow these two.
Json turn_head(std::string_view thread_id, std::string_view message_id) {
  Json out = Json::object();
  out["threadId"] = thread_id;
  out["messageId"] = message_id;
  return out;
}

}  // namespace

Json acp_stream_text_payload(std::string_view thread_id, std::string_view message_id,
                             std::string_view text) {
  Json out = turn_head(thread_id, message_id);
  out["text"] = text;
  return out;
}

// Absent texts stay as null keys, so a receiver finds the same set of keys in each payload. `raw`
// is dereferenced without a test, so the event has to carry one.
Json acp_tool_call_payload(std::string_view thread_id, std::string_view message_id,
                           const acp::events::ToolCallStarted& event) {
  Json out = turn_head(thread_id, message_id);
  out["toolCallId"] = event.tool_call_id;
  out["title"] = optional_json(event.title);
  out["kind"] = optional_json(event.kind);
  out["status"] = optional_json(event.status);
  out["raw"] = *event.raw;
  return out;
}

// Title and kind have no key here at all, unlike the null they get when absent from an announced
// call.
Json acp_tool_call_update_payload(std::string_view thread_id, std::string_view message_id,
                                  const acp::events::ToolCallUpdated& event) {
  Json out = turn_head(thread_id, message_id);
  out["toolCallId"] = event.tool_call_id;
  out["status"] = optional_json(event.status);
  out["raw"] = *event.raw;
  return out;
}

Json acp_plan_payload(std::string_view thread_id, std::string_view message_id,
                      const acp::events::PlanUpdated& event) {
  Json out = turn_head(thread_id, message_id);
  out["raw"] = *event.raw;
  return out;
}

Json acp_permission_request_payload(std::string_view thread_id, std::string_view message_id,
                                    const acp::events::InteractionRequested& event) {
  Json out = turn_head(thread_id, message_id);
  out["requestId"] = event.request_id;
  out["interactionKind"] = acp::interaction_kind_text(event.kind);
  out["toolCallId"] = optional_json(event.tool_call_id);
  out["title"] = optional_json(event.title);
  out["raw"] = *event.payload;
  // Created as an array up front, so a question without options gives [] and not null.
  Json options = Json::array();
  for (const auto& option : event.options) {
    Json item = Json::object();
    item["optionId"] = option.id;
    item["name"] = option.name;
    item["kind"] = optional_json(option.kind);
    item["description"] = optional_json(option.description);
    options.push_back(std::move(item));
  }
  out["options"] = std::move(options);
  return out;
}

Json acp_interaction_closed_payload(std::string_view thread_id, std::string_view message_id,
                                    const acp::events::InteractionClosed& event) {
  Json out = turn_head(thread_id, message_id);
  out["requestId"] = event.request_id;
  out["interactionKind"] = acp::interaction_kind_text(event.kind);
  out["toolCallId"] = optional_json(event.tool_call_id);
  // Sent as text, like the interaction kind: a selection reads "selected".
  out["reason"] = acp::close_reason_text(event.reason);
  out["selectedOptionId"] = optional_json(event.selected_option_id);
  out["selectedOptionKind"] = optional_json(event.selected_option_kind);
  out["selectedOptionName"] = optional_json(event.selected_option_name);
  return out;
}

Json acp_status_payload(std::string_view thread_id, std::string_view message, bool preparing) {
  Json out = Json::object();
  out["threadId"] = thread_id;
  out["message"] = message;
  // The key is left out when false, so an ordinary status has just two keys.
  if (preparing) out["preparing"] = true;
  return out;
}

// Also used for the nested object below, so a snapshot has the same shape alone and inside the
// event.
Json session_state_payload(const acp::SessionStateSnapshot& snapshot) {
  return acp::session_state_json(snapshot);
}

Json acp_session_state_payload(std::string_view thread_id,
                               const acp::SessionStateSnapshot& snapshot) {
  Json out = Json::object();
  out["threadId"] = thread_id;
  out["snapshot"] = session_state_payload(snapshot);
  return out;
}

// Taken by value so that the long texts can be moved on; a caller avoids the copy only by passing
// a temporary or moving its payload in. The two ids are read before anything is moved.
Json acp_done_payload(AcpDonePayload payload) {
  Json out = turn_head(payload.thread_id, payload.message_id);
  out["stopReason"] = std::move(payload.stop_reason);
  out["sessionId"] = std::move(payload.session_id);
  out["text"] = std::move(payload.text);
  out["durationMs"] = payload.duration_ms;
  return out;
}

// `message` and `text` are separate keys: the test sends "boom" as the one and "Error: boom" as
// the other.
Json acp_error_payload(AcpErrorPayload payload) {
  Json out = turn_head(payload.thread_id, payload.message_id);
  out["message"] = std::move(payload.message);
  out["text"] = std::move(payload.text);
  out["durationMs"] = payload.duration_ms;
  return out;
}

bool emit_acp_event(const AppHandle& app, std::string_view name, const Json& payload) {
  // False means only that there is no sink. True says the event was handed over, not that anyone
  // received it.
  if (app.events == nullptr) return false;
  app.events->emit(name, payload);
  return true;
}

}  // namespace tarsk::app
