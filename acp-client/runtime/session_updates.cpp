/*
 * Turns agent notifications into state changes and runtime events. apply_session_update sends mode
 * and option updates to helpers that lock the session state, change it and announce a snapshot
 * before unlocking; the other kinds only send an event or log, and leave the state alone.
 * grok_retry_status stands apart: it reads raw parameters, touches no shared state and returns
 * text. Both rely on small readers that treat a missing or wrongly typed member as absent, so an
 * odd message yields less output and not an exception.
 */
#include "acp-client/runtime/session_updates.hpp"

#include <nlohmann/json.hpp>

#include "acp-client/runtime/launch_options.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"

namespace tarsk::acp {
namespace {

constexpr std::string_view kUpdatesTarget = "tarsk_acp_client::runtime";

using base::json::Json;
using schema::SessionUpdateKind;

// Unlike opening_member, a JSON null is returned as present, so callers have to check the type. In
// update_member_or this means a null under the first key hides the second key.
const Json* update_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

// The type check comes before get, which would throw on a value that is not a string.
std::optional<std::string> update_text(const Json& object, std::string_view key) {
  const Json* value = update_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The update_member `first` when present, else `second`.
const Json* update_member_or(const Json& object, std::string_view first, std::string_view second) {
  const Json* value = update_member(object, first);
  return value != nullptr ? value : update_member(object, second);
}

// An object without a string "text", or content of another type such as an array, falls through to
// the update's own "text". A string content is taken even when empty.
std::optional<std::string> update_chunk_text(const Json& update) {
  if (const Json* content = update_member(update, "content")) {
    if (content->is_object()) {
      if (auto text = update_text(*content, "text")) return text;
    } else if (content->is_string()) {
      return content->get<std::string>();
    }
  }
  return update_text(update, "text");
}

// "toolCallId" when it is a string, else "tool_call_id" when that is one.
std::string update_tool_call_id(const Json& update) {
  // Tests for a string rather than for presence, so {"toolCallId": null, "tool_call_id": "a1"}
  // gives "a1", which update_member_or would miss.
  if (auto id = update_text(update, "toolCallId")) return std::move(*id);
  return update_text(update, "tool_call_id").value_or("");
}

void send_update_event(const EventSender& sender, RuntimeEvent event) {
  (void)sender.send(std::move(event));
}

// The snapshot event, when the process has its metadata. Called with the
// session state locked.
void send_state_event(const EventSender& sender, const SessionMetadata& state,
                      MetadataSlot& metadata) {
  // A snapshot needs the agent's metadata. Without it the state change made by the caller stands
  // but is not announced.
  metadata.with([&](std::optional<AgentMetadata>& agent) {
    if (agent)
      send_update_event(sender, events::SessionStateChanged{session_state_snapshot(state, *agent)});
  });
}

// An option that is not a select lists no values, so the answer is false.
bool option_lists_value(const SessionConfigOption& option, std::string_view value) {
  const auto* select = option.select();
  if (select == nullptr) return false;
  for (const auto* choice : schema::all_choices(*select))
    if (choice->value == value) return true;
  return false;
}

void apply_mode_update(const std::string& mode_id, const SessionRoute& route,
                       MetadataSlot& metadata, const EventSender& sender) {
  std::lock_guard lock(route.session_state->mutex);
  SessionMetadata& state = route.session_state->state;
  // The id is stored without a check against the listed modes. A session without modes doesn't
  // gain any here.
  if (state.modes) state.modes->current_mode_id = mode_id;
  for (auto& option : state.config_options) {
    // All four tests must pass. The last one keeps a select from being set to a value it doesn't
    // offer when the agent reports a mode known only to its mode list.
    if (option.select() == nullptr || !option.has_category(schema::ConfigCategory::Kind::Mode) ||
        !offers_plan_choice(option) || !option_lists_value(option, mode_id)) {
      continue;
    }
    option.select()->current_value = mode_id;
  }
  send_state_event(sender, state, metadata);
}

void apply_options_update(const schema::SessionUpdate& update, const SessionRoute& route,
                          MetadataSlot& metadata, const EventSender& sender) {
  std::lock_guard lock(route.session_state->mutex);
  SessionMetadata& state = route.session_state->state;
  metadata.with([&](std::optional<AgentMetadata>& agent) {
    if (!agent) return;
    // The current options go in as well as the reported ones, and the result then replaces them.
    // The state lock covers both the read and the write.
    state.config_options =
        refresh_session_config_options(update.config_options, *agent, state.config_options);
    send_update_event(sender, events::SessionStateChanged{session_state_snapshot(state, *agent)});
  });
}

// Accepts whole numbers from zero up: 3 gives 3, while -1, 2.0 and "3" give none. Unsigned values
// are tested first so that ones too large for a signed 64-bit integer are not read as signed.
std::optional<std::uint64_t> retry_count(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

void apply_session_update(const schema::SessionNotification& notification,
                          const SessionRoute& route, MetadataSlot& metadata) {
  // The sink's lock is released once the copy is made, so it is not held while the session state
  // is locked or events are sent. A sender installed later takes effect from the next update.
  std::optional<EventSender> current = route.event_sink->copy();
  // Without a listener the events go into a channel of their own and are
  // dropped with it; the state changes still apply.
  std::optional<EventReceiver> discard;
  if (!current) {
    auto [tx, rx] = base::sync::fifo<RuntimeEvent>();
    current.emplace(std::move(tx));
    discard.emplace(std::move(rx));
  }
  const EventSender& sender = *current;
  const schema::SessionUpdate& update = notification.update;
  const Json& json = update.json.get();

  // These two kinds are chosen by the parsed enum and use parsed fields. The rest are told apart
  // below by the raw "sessionUpdate" string.
  if (update.kind == SessionUpdateKind::CurrentModeUpdate) {
    apply_mode_update(update.current_mode_id.value_or(""), route, metadata, sender);
    return;
  }
  if (update.kind == SessionUpdateKind::ConfigOptionUpdate) {
    apply_options_update(update, route, metadata, sender);
    return;
  }
  // A missing or non-string kind becomes "" and ends in the last branch, where it is only logged.
  const std::string kind = update_text(json, "sessionUpdate").value_or("");
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    auto text = update_chunk_text(json);
    if (!text) return;
    if (kind == "agent_message_chunk") {
      send_update_event(sender, events::AgentText{std::move(*text)});
    } else {
      send_update_event(sender, events::AgentThought{std::move(*text)});
    }
  } else if (kind == "tool_call") {
    // The raw update goes along with the extracted fields, so a listener can still read what is
    // not picked out here.
    send_update_event(
        sender, events::ToolCallStarted{update_tool_call_id(json), update_text(json, "title"),
                                        update_text(json, "kind"), update_text(json, "status"),
                                        update.json});
  } else if (kind == "tool_call_update") {
    send_update_event(sender, events::ToolCallUpdated{update_tool_call_id(json),
                                                      update_text(json, "status"), update.json});
  } else if (kind == "plan") {
    send_update_event(sender, events::PlanUpdated{update.json});
  } else if (kind == "user_message_chunk") {
    base::log::debug(kUpdatesTarget, "ignoring ACP user-message echo in assistant stream");
  } else {
    base::log::debug(kUpdatesTarget, "{}",
                     base::log::log_line("acp session update", {{"kind", kind}}));
  }
}

// A retry with attempt 2, maxRetries 5 and reason "busy" gives a text whose JSON holds attempt 2,
// maximum 5 and detail "busy". A retry with none of these still returns a status, with an empty
// object after the prefix.
std::optional<GrokRetryStatus> grok_retry_status(std::string_view method, const Json& params) {
  if (method != "x.ai/session/update" && method != "x.ai/session_notification") return std::nullopt;
  if (!params.is_object()) return std::nullopt;
  const Json* session = update_member_or(params, "sessionId", "session_id");
  if (session == nullptr || !session->is_string()) return std::nullopt;
  const Json* update = update_member(params, "update");
  // Without an "update" member the fields are looked for in the parameters themselves, so both the
  // nested and the flat form are read.
  if (update == nullptr) update = &params;
  if (!update->is_object()) return std::nullopt;
  const Json* kind = update_member_or(*update, "sessionUpdate", "session_update");
  if (kind == nullptr || !kind->is_string() || kind->get<std::string>() != "retry_state") {
    return std::nullopt;
  }
  Json status = Json::object();
  if (auto attempt = retry_count(update_member(*update, "attempt"))) status["attempt"] = *attempt;
  if (auto maximum = retry_count(update_member_or(*update, "maxRetries", "max_retries"))) {
    status["maximum"] = *maximum;
  }
  // "status" is used only when "reason" is absent. A reason that is empty or not a string leaves
  // the detail out and doesn't fall back.
  const Json* detail = update_member_or(*update, "reason", "status");
  if (detail != nullptr && detail->is_string() && !detail->get<std::string>().empty()) {
    status["detail"] = detail->get<std::string>();
  }
  return GrokRetryStatus{session->get<std::string>(),
                         "tarsk:grok-retry:" + base::json::compact(status)};
}

}  // namespace tarsk::acp
