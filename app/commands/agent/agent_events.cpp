/*
 * Builds the JSON payloads of agent run events and hands them to the application's event sink.
 * Each kind has a pure builder and a thin emitter on top of it, so a payload can be inspected
 * without sending anything. Status events take one more step: a payload struct is filled and
 * stamped with the time first, then logged, then converted and emitted. The ordered JSON type
 * keeps keys in insertion order, so the order of the assignments is the order on the wire.
 */
#include "app/commands/agent/agent_events.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/time.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kStatusTarget = "tarsk_lib::commands::agent_status";

// Indexed by the numeric value of AgentRunStage, in both directions. Reordering either list alone
// would give stages the wrong names without a compile error.
constexpr std::array<std::string_view, 5> kStageTexts = {
    "preparing_resources", "preparing_skills", "preparing_context", "waiting_model", "streaming"};

// True means only that a sink was there and was given the event, not that anyone received it.
bool emit(const AppHandle& app, std::string_view name, const Json& payload) {
  if (app.events == nullptr) return false;
  app.events->emit(name, payload);
  return true;
}

// The common base of the three status builders. The time is taken here, so a payload that is kept
// and sent later still shows when it was built.
AgentStatusPayload status_payload(std::string_view conversation_id, std::string_view run_id) {
  AgentStatusPayload payload;
  payload.conversation_id = std::string(conversation_id);
  payload.run_id = std::string(run_id);
  payload.stage_started_at = base::time::now_unix_millis();
  return payload;
}

// The two stream events differ only in the key of their last entry, which the caller passes in. An
// empty assistant message id is written as it is, not left out.
Json stream_piece_json(const AgentStreamPiece& piece, std::string_view text_key) {
  Json out = Json::object();
  out["conversationId"] = piece.conversation_id;
  if (piece.run_id) out["runId"] = *piece.run_id;
  out["assistantMessageId"] = piece.assistant_message_id;
  out[std::string(text_key)] = piece.text;
  return out;
}

}  // namespace

std::string_view agent_run_stage_text(AgentRunStage stage) {
  // There is no range check, so the stage must be one of the declared enumerators.
  return kStageTexts[static_cast<std::size_t>(stage)];
}

std::optional<AgentRunStage> agent_run_stage_from_text(std::string_view name) {
  // The index of the matching text becomes the enumerator: "waiting_model" is found at 3 and gives
  // waiting_model, while "Streaming" matches nothing.
  for (std::size_t i = 0; i < kStageTexts.size(); ++i)
    if (kStageTexts[i] == name) return static_cast<AgentRunStage>(i);
  return std::nullopt;
}

AgentStatusPayload agent_stage_payload(std::string_view conversation_id, std::string_view run_id,
                                       AgentRunStage stage) {
  auto payload = status_payload(conversation_id, run_id);
  // Only the stage is set. Each status builder fills its own optional fields and leaves the rest
  // none, and emit_agent_status picks its log line from which of them is present.
  payload.stage = std::string(agent_run_stage_text(stage));
  return payload;
}

AgentStatusPayload agent_status_message_payload(std::string_view conversation_id,
                                                std::string_view run_id, std::string message) {
  auto payload = status_payload(conversation_id, run_id);
  payload.message = std::move(message);
  return payload;
}

AgentStatusPayload agent_retry_wait_payload(std::string_view conversation_id,
                                            std::string_view run_id, std::uint32_t attempt,
                                            std::uint64_t wait_ms) {
  auto payload = status_payload(conversation_id, run_id);
  // Attempt and wait are set together, so a payload built here always shows both keys.
  payload.retry_attempt = attempt;
  payload.retry_wait_ms = wait_ms;
  return payload;
}

Json agent_status_to_json(const AgentStatusPayload& payload) {
  Json out = Json::object();
  out["conversationId"] = payload.conversation_id;
  out["runId"] = payload.run_id;
  if (payload.stage) out["stage"] = *payload.stage;
  // Written for every status, including messages and retry waits that have no stage.
  out["stageStartedAt"] = payload.stage_started_at;
  if (payload.message) out["message"] = *payload.message;
  if (payload.retry_attempt) out["retryAttempt"] = *payload.retry_attempt;
  if (payload.retry_wait_ms) out["retryWaitMs"] = *payload.retry_wait_ms;
  return out;
}

Json agent_error_to_json(const AgentErrorPayload& payload) {
  Json out = Json::object();
  out["conversationId"] = payload.conversation_id;
  if (payload.run_id) out["runId"] = *payload.run_id;
  // Unlike runId above, this key is always present: an unknown message is an explicit null.
  out["assistantMessageId"] =
      payload.assistant_message_id ? Json(*payload.assistant_message_id) : Json();
  out["message"] = payload.message;
  return out;
}

void emit_agent_status(const AppHandle& app, const AgentStatusPayload& payload) {
  namespace log = base::log;
  // The stage is tested first, so a payload with both a stage and a retry attempt is logged as a
  // stage start only, though its event still carries both.
  if (payload.stage) {
    log::info(kStatusTarget, "{}",
              log::log_line("agent stage start", {{"run_id", payload.run_id},
                                                  {"conversation_id", payload.conversation_id},
                                                  {"stage", *payload.stage}}));
  } else if (payload.retry_attempt) {
    // A missing wait is logged as 0, whereas the JSON leaves the key out.
    log::info(kStatusTarget, "{}",
              log::log_line("agent retry wait",
                            {{"run_id", payload.run_id},
                             {"conversation_id", payload.conversation_id},
                             {"retry_attempt", static_cast<std::uint64_t>(*payload.retry_attempt)},
                             {"retry_wait_ms", payload.retry_wait_ms.value_or(0)}}));
  }
  // The result is dropped on purpose of the void signature: without a sink the log line above is
  // still written and the caller learns nothing.
  emit(app, kAgentStatusEvent, agent_status_to_json(payload));
}

void emit_agent_stage(const AppHandle& app, std::string_view conversation_id,
                      std::string_view run_id, AgentRunStage stage) {
  emit_agent_status(app, agent_stage_payload(conversation_id, run_id, stage));
}

void emit_agent_status_message(const AppHandle& app, std::string_view conversation_id,
                               std::string_view run_id, std::string message) {
  emit_agent_status(app, agent_status_message_payload(conversation_id, run_id, std::move(message)));
}

// Writes no log line itself; the returned flag is the caller's only sign that no sink was there.
bool emit_agent_error(const AppHandle& app, const AgentErrorPayload& payload) {
  return emit(app, kAgentErrorEvent, agent_error_to_json(payload));
}

Json agent_stream_text_to_json(const AgentStreamPiece& piece) {
  return stream_piece_json(piece, "text");
}
Json agent_stream_thinking_to_json(const AgentStreamPiece& piece) {
  return stream_piece_json(piece, "thinking");
}
bool emit_agent_stream_text(const AppHandle& app, const AgentStreamPiece& piece) {
  return emit(app, kAgentStreamTextEvent, agent_stream_text_to_json(piece));
}
bool emit_agent_stream_thinking(const AppHandle& app, const AgentStreamPiece& piece) {
  return emit(app, kAgentStreamThinkingEvent, agent_stream_thinking_to_json(piece));
}

Json agent_message_id_to_json(std::string_view conversation_id,
                              std::string_view assistant_message_id,
                              const std::optional<std::string>& run_id) {
  Json out = Json::object();
  out["conversationId"] = std::string(conversation_id);
  out["assistantMessageId"] = std::string(assistant_message_id);
  // Here runId comes last, after the message id, while in the stream events it sits between the
  // two ids.
  if (run_id) out["runId"] = *run_id;
  return out;
}

bool emit_agent_message_id(const AppHandle& app, std::string_view conversation_id,
                           std::string_view assistant_message_id,
                           const std::optional<std::string>& run_id) {
  return emit(app, kAgentMessageIdEvent,
              agent_message_id_to_json(conversation_id, assistant_message_id, run_id));
}

}  // namespace tarsk::app
