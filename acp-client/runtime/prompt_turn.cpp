/*
 * Carries one prompt from the agent's metadata to a TurnOutcome or an error text. run_prompt_turn
 * copies what it needs out of the locked session state, writes to the agent inside a
 * DispatchScope, and waits for the answer with no lock of its own. A cancel can reach it in two
 * ways, through the route's prompt state or through DispatchWrites, and it is looked for again
 * after the blocking steps. A cancelled turn is a successful result with its own stop reason, not
 * an error.
 */
#include "acp-client/runtime/prompt_turn.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "acp-client/runtime/acp_runtime.hpp"
#include "acp-client/runtime/launch_options.hpp"

namespace tarsk::acp {

using base::json::Json;

// The order of the blocks decides the message: an image followed by audio gives the image error
// when image_capable is false, and the audio error when it is true. Block types not tested here
// pass.
std::expected<void, std::string> check_prompt_blocks(
    const std::vector<schema::ContentBlock>& blocks, bool image_capable) {
  if (blocks.empty())
    return std::unexpected(std::string("ACP prompt must contain text or an attachment"));
  for (const auto& block : blocks) {
    if (std::holds_alternative<schema::AudioContent>(block)) {
      return std::unexpected(std::string("Tarsk ACP audio prompts are not supported"));
    }
    if (std::holds_alternative<schema::EmbeddedResource>(block)) {
      return std::unexpected(std::string("Tarsk ACP embedded resource prompts are not supported"));
    }
    if (std::holds_alternative<schema::ImageContent>(block) && !image_capable) {
      return std::unexpected(std::string("ACP agent does not advertise image prompt capability"));
    }
  }
  return {};
}

Json session_prompt_params(std::string_view session_id,
                           const std::vector<schema::ContentBlock>& blocks) {
  Json prompt = Json::array();
  for (const auto& block : blocks) prompt.push_back(schema::content_block_json(block));
  Json params = Json::object();
  params["sessionId"] = std::string(session_id);
  params["prompt"] = std::move(prompt);
  return params;
}

TurnOutcome cancelled_turn_outcome(std::string session_id, SessionStateSnapshot snapshot) {
  return TurnOutcome{std::move(session_id), "cancelled", std::move(snapshot)};
}

// The match is exact and case-sensitive. None is not replaced by a default: answered turns it into
// a failed turn.
std::optional<std::string> stop_reason_name(std::string_view wire) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kNames{{
      {"end_turn", "EndTurn"},
      {"max_tokens", "MaxTokens"},
      {"max_turn_requests", "MaxTurnRequests"},
      {"refusal", "Refusal"},
      {"cancelled", "Cancelled"},
  }};
  for (const auto& [from, to] : kNames) {
    if (from == wire) return std::string(to);
  }
  return std::nullopt;
}

bool is_permission_like_mode(std::string_view mode_id) {
  static constexpr std::array<std::string_view, 9> kIds{
      "auto",       "yolo",        "dontask",      "autoedit",         "readonly",
      "fullaccess", "acceptedits", "unrestricted", "bypasspermissions"};
  // The whole normalized id must match, not a part of it: "Accept-Edits" becomes "acceptedits" and
  // matches, while "auto-run" becomes "autorun" and does not.
  const std::string normalized = normalized_mode_id(mode_id);
  for (auto id : kIds) {
    if (id == normalized) return true;
  }
  return false;
}

// Exact, case-sensitive lookup. "bypassPermissions" gives permission_mode "always-approve",
// yolo_mode true and auto_mode false; an unknown value is an error, so no mode is picked silently.
std::expected<Json, std::string> grok_permission_update(std::string_view value) {
  struct Row {
    std::string_view value, permission_mode;
    bool yolo, automatic;
  };
  static constexpr std::array<Row, 3> kRows{{
      {"default", "ask", false, false},
      {"auto", "auto", false, true},
      {"bypassPermissions", "always-approve", true, false},
  }};
  for (const auto& row : kRows) {
    if (row.value != value) continue;
    Json params = Json::object();
    params["permission_mode"] = std::string(row.permission_mode);
    params["yolo_mode"] = row.yolo;
    params["auto_mode"] = row.automatic;
    return params;
  }
  return std::unexpected(fmt::format("unsupported Grok permission mode `{}`", value));
}

std::stop_token DispatchWrites::begin(std::uint64_t turn) {
  std::lock_guard lock(mutex_);
  // A new stop source for each begin, so a stop requested for earlier writes does not reach these.
  // It replaces any source still held, which is why writes must not overlap; the dispatch lock in
  // run_prompt_turn keeps them apart.
  under_way_.emplace();
  turn_ = turn;
  return under_way_->get_token();
}

void DispatchWrites::end() {
  std::lock_guard lock(mutex_);
  // The turn numbers stay, so abandoned can still answer after the writes are over, when the turn
  // has finished waiting.
  under_way_.reset();
}

bool DispatchWrites::abandon(std::optional<std::uint64_t> only_turn) {
  std::lock_guard lock(mutex_);
  // With turn 7 under way, abandon(6) returns false and stops nothing, while abandon(7) and
  // abandon() both stop it. After end the result is false as well.
  if (!under_way_ || (only_turn && *only_turn != turn_)) return false;
  // Stop callbacks run on this thread with the mutex held, so they must not call back into this
  // object. A writer woken on another thread that asks abandoned waits for the mutex and then sees
  // the number stored below.
  under_way_->request_stop();
  abandoned_turn_ = turn_;
  return true;
}

bool DispatchWrites::abandoned(std::uint64_t turn) const {
  std::lock_guard lock(mutex_);
  // Zero is also the initial value of abandoned_turn_, so without the first test turn 0 would
  // count as abandoned from the start. Just the latest number is kept: once turn 6 is abandoned,
  // turn 5 no longer reads as such.
  return turn != 0 && abandoned_turn_ == turn;
}

namespace {

using PromptAnswer = std::expected<Json, jsonrpc::RequestFailure>;

// The writes of one dispatch, from `begin` to `end`.
class DispatchScope {
 public:
  DispatchScope(DispatchWrites& writes, std::uint64_t turn)
      : writes_(writes), wait_(base::sync::Wait::until_stopped(writes.begin(turn))) {}
  // Not copyable, since each copy's destructor would call end and could close writes still under
  // way.
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;
  ~DispatchScope() { writes_.end(); }
  const base::sync::Wait& wait() const { return wait_; }

 private:
  DispatchWrites& writes_;
  base::sync::Wait wait_;
};

bool cancel_requested(const SessionRoute& route) {
  return route.prompt() == PromptState::Cancelling;
}

// A cancel came: stored, or through the abandoned writes of this turn.
bool cancelled(const PromptTurnContext& context, const PromptTurnRequest& request) {
  // The second test is tied to the turn number, so writes abandoned in an earlier turn do not
  // cancel this one.
  return cancel_requested(*context.route) ||
         context.dispatch_writes->abandoned(request.turn_number);
}

// Agents with permission controls of their own (a permission option, or
// several non-plan modes one of which names a policy) decide approvals
// themselves.
void clear_auto_approve_for_agent_controls(const SessionMetadata& state,
                                           const SessionRoute& route) {
  // One permission option is enough, whatever the modes say. The flag is only cleared in this
  // function, never set.
  for (const auto& option : state.config_options) {
    if (is_permission_option(option)) {
      route.auto_approve->store(false);
      return;
    }
  }
  if (!state.modes) return;
  // These views point into the mode ids of state, so state must not change while they are in use;
  // the caller holds the session's state lock.
  std::vector<std::string_view> non_plan;
  for (const auto& mode : state.modes->available_modes) {
    if (is_non_plan_mode(mode.id)) non_plan.push_back(mode.id);
  }
  // A single non-plan mode leaves the user nothing to choose between. With only "yolo" the flag
  // stays as it is; with "ask" and "yolo" it is cleared.
  if (non_plan.size() < 2) return;
  for (auto id : non_plan) {
    if (is_permission_like_mode(id)) {
      route.auto_approve->store(false);
      return;
    }
  }
}

RuntimeResult<void> open_session(const PromptTurnContext& context, const AgentMetadata& agent,
                                 SessionMetadata& state, const PromptTurnRequest& request,
                                 const std::optional<std::string>& saved) {
  return open_prompt_session(context.control_timeout, context.connection, context.cwd, agent, state,
                             request.events, *context.routes, *context.open_lock, *context.route,
                             saved);
}

// The answer read into an outcome, or "session/prompt failed: …".
TurnResult answered(const PromptAnswer& answer, const std::string& session_id,
                    const SessionStateSnapshot& snapshot) {
  // The answer must hold a value: it is dereferenced unchecked, and both callers test it first.
  const Json& result = *answer;
  const Json* reason =
      result.is_object() && result.contains("stopReason") ? &result["stopReason"] : nullptr;
  std::optional<std::string> name;
  if (reason && reason->is_string()) name = stop_reason_name(reason->get<std::string>());
  if (!name) {
    // The raw JSON goes into the message: the number 3 shows as 3, an unknown string keeps its
    // quotes, and a result that is no object or lacks the field shows as (missing).
    return std::unexpected(fmt::format("session/prompt failed: invalid stop reason {}",
                                       reason ? reason->dump() : std::string("(missing)")));
  }
  return TurnOutcome{session_id, std::move(*name), snapshot};
}

}  // namespace

// The pointers in context are used without a null check, so the caller must set them and keep
// their targets alive until the turn returns.
TurnResult run_prompt_turn(const PromptTurnContext& context, const PromptTurnRequest& request) {
  const SessionRoute& route = *context.route;

  // 1. The agent metadata, the slot released at once.
  std::optional<AgentMetadata> agent = context.metadata->copy();
  if (!agent) return std::unexpected(std::string("ACP agent metadata is not ready"));

  // These three outlive the state lock below; the later steps work on the copies and leave the
  // session state unlocked while the agent works.
  std::optional<std::string> grok_value;
  SessionStateSnapshot snapshot;
  std::string session_id;
  {
    // 2-8. Under the session's state lock.
    std::unique_lock lock(route.session_state->mutex);
    SessionMetadata& state = route.session_state->state;
    if (auto opened = open_session(context, *agent, state, request, request.saved_session_id);
        !opened) {
      // A cancel may be what made the opening fail, so it is reported as a cancelled turn. The
      // prompt state is enough here, because this turn has begun no writes yet.
      if (cancel_requested(route)) {
        SessionStateSnapshot now = session_state_snapshot(state, *agent);
        // Copied before now is moved into the outcome.
        std::string id = now.session_id;
        return cancelled_turn_outcome(std::move(id), std::move(now));
      }
      return std::unexpected(std::move(opened).error().text);
    }
    if (read_grok_shell_flag(*agent)) {
      const SessionConfigOption* option = nullptr;
      for (const auto& candidate : state.config_options) {
        if (candidate.id == "tarsk_grok_permission") {
          option = &candidate;
          break;
        }
      }
      // A missing or boolean option has no mode name to send, so the turn ends here, before the
      // prompt goes out.
      if (!option || option->is_boolean())
        return std::unexpected(std::string("Grok permission mode is unavailable"));
      grok_value = config_option_current_value(*option);
      if (!grok_value) return std::unexpected(std::string("Grok permission mode is unavailable"));
    }
    snapshot = session_state_snapshot(state, *agent);
    clear_auto_approve_for_agent_controls(state, route);
    (void)request.events.send(events::SessionStateChanged{snapshot});
    // Always set once the session is open.
    session_id = state.acp_session_id.value_or(std::string());
  }

  // 9. What this agent accepts.
  if (auto checked = check_prompt_blocks(request.prompt,
                                         snapshot.agent_capabilities.prompt_capabilities.image);
      !checked) {
    // By now the session is open and its state event sent; a refusal leaves both in place and does
    // not touch the prompt state.
    return std::unexpected(std::move(checked).error());
  }

  // Declared outside the block, so that the wait below happens after the dispatch lock is
  // released.
  std::optional<jsonrpc::PendingReply> pending;
  {
    // 10-14. Under the dispatch lock.
    auto dispatch = context.dispatch_lock->lock();
    std::uint8_t expected = static_cast<std::uint8_t>(PromptState::Starting);
    // Test and change are one atomic step, so a cancel cannot slip in between. On failure expected
    // holds the value found: 3 means a cancel was stored first, while 0 or 2 ends in the error
    // text with that number.
    if (!route.prompt_state->compare_exchange_strong(
            expected, static_cast<std::uint8_t>(PromptState::Prompting))) {
      if (expected == static_cast<std::uint8_t>(PromptState::Cancelling)) {
        return cancelled_turn_outcome(session_id, snapshot);
      }
      return std::unexpected(
          fmt::format("invalid ACP prompt state `{}` before dispatch", expected));
    }
    // Declared after the dispatch lock and so destroyed before it: end runs before another turn
    // can take the lock and call begin. This holds for the early returns too.
    DispatchScope writes(*context.dispatch_writes, request.turn_number);
    if (grok_value) {
      auto update = grok_permission_update(*grok_value);
      if (!update) return std::unexpected(std::move(update).error());
      // Written ahead of the prompt on the same connection, so the mode change goes out before the
      // prompt it is meant for.
      if (auto sent = context.connection.notify("_x.ai/yolo_mode_changed", *update, writes.wait());
          !sent) {
        // Abandoned writes also show up as a send failure, so the cancel is looked for before an
        // error is reported.
        if (cancelled(context, request)) return cancelled_turn_outcome(session_id, snapshot);
        return std::unexpected(
            fmt::format("failed to update Grok permission mode: {}", sent.error()));
      }
    }
    (void)request.events.send(events::StatusMessage{"tarsk:sending-prompt"});
    pending.emplace(context.connection.request(
        "session/prompt", session_prompt_params(session_id, request.prompt), writes.wait()));
  }

  // 15-17. No lock and no deadline while the agent works.
  PromptAnswer answer = pending->wait();
  pending.reset();
  // Comes before the failure is examined, so abandoned writes are not reported as an error and a
  // cancel seen here does not lead to a retry.
  if (cancelled(context, request)) return cancelled_turn_outcome(session_id, snapshot);
  if (answer) return answered(answer, session_id, snapshot);

  // 18. Only a forgotten session is tried again, once.
  const std::string failure = answer.error().display();
  // The case is recognized from the failure's text; any other failure ends the turn without a
  // second try.
  if (!is_session_not_found_error(failure))
    return std::unexpected(fmt::format("session/prompt failed: {}", failure));

  // 19-22. A new agent session for the logical one.
  (void)request.events.send(events::StatusMessage{"tarsk:session-expired"});
  {
    std::unique_lock lock(route.session_state->mutex);
    SessionMetadata& state = route.session_state->state;
    // Wipes what the old agent session left, so its options, modes and id cannot carry over into
    // the new session's snapshot.
    state.config_options.clear();
    state.modes.reset();
    state.acp_session_id.reset();
    // No saved id this time: passing request.saved_session_id could ask for the very session the
    // agent has just reported as unknown.
    if (auto opened = open_session(context, *agent, state, request, std::nullopt); !opened) {
      return std::unexpected(std::move(opened).error().text);
    }
    session_id = state.acp_session_id.value_or(std::string());
    snapshot = session_state_snapshot(state, *agent);
    (void)request.events.send(events::SessionStateChanged{snapshot});
  }

  // 23-24. The same blocks once more; the state is already dispatched.
  {
    auto dispatch = context.dispatch_lock->lock();
    // The state went to 2 in the first dispatch, so the exchange from 1 to 2 would fail now; a
    // plain look for a cancel takes its place.
    if (cancel_requested(route)) return cancelled_turn_outcome(session_id, snapshot);
    DispatchScope writes(*context.dispatch_writes, request.turn_number);
    // The params are built again because session_id now names the new session.
    pending.emplace(context.connection.request(
        "session/prompt", session_prompt_params(session_id, request.prompt), writes.wait()));
  }

  // 25. A second failure is the turn's end.
  answer = pending->wait();
  pending.reset();
  if (!answer) {
    if (context.dispatch_writes->abandoned(request.turn_number))
      return cancelled_turn_outcome(session_id, snapshot);
    return std::unexpected(fmt::format("session/prompt failed: {}", answer.error().display()));
  }
  if (cancel_requested(route)) return cancelled_turn_outcome(session_id, snapshot);
  return answered(answer, session_id, snapshot);
}

}  // namespace tarsk::acp
