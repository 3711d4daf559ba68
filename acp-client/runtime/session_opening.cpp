/*
 * Opens the agent session behind a logical session, by restoring a saved one or creating a new
 * one, and fills its SessionMetadata from the answer. open_logical_session gathers the connection,
 * metadata and time limit, locks the session state and calls open_prompt_session, which takes the
 * open lock and runs restore_or_create between the start of a capture and its flush or cancel.
 * Answers are read into a copy of the state that replaces the original only on success, so a
 * failed opening leaves the record unchanged. The helpers at the end recognise missing sessions,
 * gather option values, build model requests and normalise mode ids.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp-client/runtime/acp_runtime.hpp"
#include "acp-client/runtime/launch_options.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"

namespace tarsk::acp {
namespace {

constexpr std::string_view kOpeningTarget = "tarsk_acp_client::runtime";

using base::json::Json;

// The result of the send is dropped on purpose: a status line that can't be delivered must not
// stop the opening.
void opening_status(const EventSender& events, std::string_view text) {
  (void)events.send(events::StatusMessage{std::string(text)});
}

// Rounds toward zero, so 1,500,000 ns becomes 1 and anything under a millisecond becomes 0.
std::uint64_t timeout_millis(std::chrono::nanoseconds timeout) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
}

// One session request within the time limit: its result, the time-out, or
// "{method} failed: {error}".
RuntimeResult<Json> session_request(const jsonrpc::ConnectionContext& connection,
                                    std::string_view method, const Json& params,
                                    std::chrono::nanoseconds timeout) {
  auto reply = connection.request(method, params);
  auto answer = reply.wait(base::sync::Wait::within(timeout));
  if (answer) return std::move(*answer);
  // A time-out keeps its own error type with the method and the limit; other failures are
  // flattened into text.
  if (answer.error().kind == jsonrpc::RequestFailure::Kind::TimedOut) {
    return std::unexpected(
        RuntimeError(SessionControlTimeout{std::string(method), timeout_millis(timeout)}));
  }
  return std::unexpected(
      RuntimeError(fmt::format("{} failed: {}", method, answer.error().display())));
}

// A JSON null counts as absent, and so does any member of a value that is not an object. The
// pointer leads into `object` and is good only while that lives.
const Json* opening_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(key));
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

}  // namespace

// Both fallible reads, modes and options, come before the first write to `state`, so an error
// return leaves it untouched. `method` only labels the error text. `model_step` is true for
// session/new and false for a restored session.
RuntimeResult<void> apply_session_result(const Json& result, std::string_view method,
                                         const AgentMetadata& agent, SessionMetadata& state,
                                         bool model_step) {
  std::optional<SessionModeState> modes;
  if (const Json* value = opening_member(result, "modes")) {
    auto read = schema::read_session_mode_state(*value);
    if (!read)
      return std::unexpected(
          RuntimeError(fmt::format("{} failed: {}", method, read.error().message)));
    modes = std::move(*read);
  }
  std::vector<SessionConfigOption> options;
  if (const Json* value = opening_member(result, "configOptions")) {
    auto read = schema::read_session_config_options_skipping(*value);
    if (!read)
      return std::unexpected(
          RuntimeError(fmt::format("{} failed: {}", method, read.error().message)));
    options = std::move(*read);
  }
  const Json* meta = opening_member(result, "_meta");
  // Nothing below can fail. Modes and options are replaced, not merged: an answer without "modes"
  // passes an empty optional on, and one without "configOptions" an empty list.
  state.modes = grok_default_modes(std::move(modes), agent);
  state.config_options = collect_session_metadata(std::move(options), agent);
  // Works on the list assigned just above, so it has to follow that assignment. A "_meta" that is
  // not an object is passed as null.
  read_grok_session_config(state.config_options,
                           meta != nullptr && meta->is_object() ? meta : nullptr);
  if (model_step) {
    const bool has_model = std::any_of(
        state.config_options.begin(), state.config_options.end(),
        [](const auto& o) { return o.has_category(schema::ConfigCategory::Kind::Model); });
    // A model option is added only when the list has none. The sources are tried in order,
    // "models" and then "_meta", and at most one option is appended, so the list doesn't gain a
    // second model choice here.
    if (!has_model) {
      std::optional<SessionConfigOption> model;
      if (const Json* models = opening_member(result, "models")) model = parse_model_state(*models);
      if (!model)
        model = read_model_state_meta(meta != nullptr && meta->is_object() ? meta : nullptr);
      if (model) state.config_options.push_back(std::move(*model));
    }
    // These efforts are only logged; no option is made from them.
    if (const Json* efforts = opening_member(result, "reasoningEfforts")) {
      base::log::debug(
          kOpeningTarget, "{}",
          base::log::log_line(
              "agent advertises spawn-time reasoning efforts without a live ACP config option",
              {{"efforts", base::json::compact(*efforts)}}));
    }
  }
  return {};
}

namespace {

// What became of a saved session: restored (into `state`), to be replaced
// by a new one, or an error that ends the opening.
enum class Restore { Restored, Replace };

// A saved session brought back with `method`. Whatever the agent answers
// when it cannot bring it back (the protocol's "Resource not found", a text
// that names a missing session, any other error answer, a result that does
// not read), the thread goes on with a new session: an agent that has lost
// or cannot load a session would otherwise refuse the thread for good. Only
// a time-out and a connection that ends end the opening with an error.
RuntimeResult<Restore> restore_saved_session(std::chrono::nanoseconds timeout,
                                             const jsonrpc::ConnectionContext& connection,
                                             std::string_view method, const Json& params,
                                             const AgentMetadata& agent, SessionMetadata& state,
                                             const std::string& saved_session_id) {
  // Sent directly and not through session_request, because the kind of failure and the RPC error
  // itself decide below whether a new session may follow.
  auto reply = connection.request(method, params);
  auto answer = reply.wait(base::sync::Wait::within(timeout));
  std::string failure;
  bool missing = false;
  if (answer) {
    // The id comes from the saved record, not from the answer. Working on a copy means an answer
    // that doesn't read leaves `state` without an id, which the fallback to session/new relies on.
    SessionMetadata restored = state;
    restored.acp_session_id = saved_session_id;
    auto applied = apply_session_result(*answer, method, agent, restored, false);
    if (applied) {
      state = std::move(restored);
      return Restore::Restored;
    }
    failure = std::move(applied).error().text;
  } else {
    const jsonrpc::RequestFailure& error = answer.error();
    if (error.kind == jsonrpc::RequestFailure::Kind::TimedOut) {
      return std::unexpected(
          RuntimeError(SessionControlTimeout{std::string(method), timeout_millis(timeout)}));
    }
    failure = fmt::format("{} failed: {}", method, error.display());
    // Only an error answer from the agent goes on to a replacement; for other kinds a further
    // request on this connection is not tried.
    if (error.kind != jsonrpc::RequestFailure::Kind::Error)
      return std::unexpected(RuntimeError(std::move(failure)));
    // This changes the wording of the log line only. The outcome is Replace either way.
    missing = is_missing_session_error(error.error);
  }
  base::log::warn(
      kOpeningTarget, "{}",
      base::log::log_line(missing ? "saved ACP session is missing"
                                  : "saved ACP session could not be restored; starting a new one",
                          {{"error", failure}, {"session", saved_session_id}}));
  return Restore::Replace;
}

RuntimeResult<void> restore_or_create(std::chrono::nanoseconds timeout,
                                      const jsonrpc::ConnectionContext& connection,
                                      const std::filesystem::path& cwd, const AgentMetadata& agent,
                                      SessionMetadata& state, const EventSender& events,
                                      const std::optional<std::string>& saved_session_id) {
  // An id in the state means the session is already open, so no request or status is sent.
  if (state.acp_session_id) return {};
  if (saved_session_id) {
    const auto& capabilities = agent.agent_capabilities;
    std::optional<std::string_view> method;
    // Loading wins when the agent offers both. With neither capability `method` stays empty and
    // the code goes straight to session/new, without the restoring or expired status.
    if (capabilities.load_session) {
      method = "session/load";
    } else if (capabilities.session_capabilities.resume) {
      method = "session/resume";
    }
    if (method) {
      opening_status(events, "tarsk:restoring-session");
      Json params = Json::object();
      // Only session/load carries "mcpServers", as an empty array; session/resume gets just the id
      // and the directory.
      if (*method == "session/load") {
        params["mcpServers"] = Json::array();
        params["cwd"] = cwd.string();
        params["sessionId"] = *saved_session_id;
      } else {
        params["sessionId"] = *saved_session_id;
        params["cwd"] = cwd.string();
      }
      auto restored = restore_saved_session(timeout, connection, *method, params, agent, state,
                                            *saved_session_id);
      // A time-out or lost connection stops here, so session/new is not attempted after it.
      if (!restored) return std::unexpected(std::move(restored).error());
      if (*restored == Restore::Restored) return {};
      // Sent for every replacement, including an answer that didn't read, not just for a session
      // the agent reports as missing.
      opening_status(events, "tarsk:saved-session-expired");
    }
  }
  opening_status(events, "tarsk:creating-session");
  Json params = Json::object();
  params["cwd"] = cwd.string();
  params["mcpServers"] = Json::array();
  auto created = session_request(connection, "session/new", params, timeout);
  if (!created) return std::unexpected(std::move(created).error());
  // A null id counts as missing too: {"sessionId": null} gives the "missing field" error, while
  // {"sessionId": 7} gives "invalid type".
  const Json* session_id = opening_member(*created, "sessionId");
  if (session_id == nullptr)
    return std::unexpected(RuntimeError("session/new failed: missing field `sessionId`"));
  if (!session_id->is_string()) {
    return std::unexpected(
        RuntimeError(fmt::format("session/new failed: invalid type: {}, expected a string",
                                 base::json::describe(*session_id))));
  }
  // The new id and the settings are committed together below. If the settings fail to read, the id
  // is discarded with the copy and `state` stays unopened.
  SessionMetadata updated = state;
  updated.acp_session_id = session_id->get<std::string>();
  if (auto applied = apply_session_result(*created, "session/new", agent, updated, true); !applied)
    return applied;
  state = std::move(updated);
  return {};
}

}  // namespace

// Blocks for the open lock and for up to two requests, each with its own `timeout`. On success the
// state holds a session id and the route's notifications have been flushed under it; on failure
// the capture is cancelled.
RuntimeResult<void> open_prompt_session(std::chrono::nanoseconds timeout,
                                        const jsonrpc::ConnectionContext& connection,
                                        const std::filesystem::path& cwd,
                                        const AgentMetadata& agent, SessionMetadata& state,
                                        const EventSender& events, NotificationRouter& routes,
                                        base::sync::WaitLock& open_lock, const SessionRoute& route,
                                        const std::optional<std::string>& saved_session_id) {
  // An open session needs no lock, but its notifications are still flushed to this route.
  if (state.acp_session_id) {
    routes.flush_session_notifications(*state.acp_session_id, route);
    return {};
  }
  auto opening = open_lock.lock();
  // Looked at again once the lock is held, so a session opened during the wait is not created a
  // second time.
  if (state.acp_session_id) {
    routes.flush_session_notifications(*state.acp_session_id, route);
    return {};
  }
  // Has to start before the request goes out, since the session id is not known until the answer
  // arrives. Each path below ends the capture with a flush or a cancel.
  routes.begin_capture(route);
  auto opened = restore_or_create(timeout, connection, cwd, agent, state, events, saved_session_id);
  if (opened && state.acp_session_id) {
    routes.flush_session_notifications(*state.acp_session_id, route);
    return {};
  }
  // Cancelled by binding id, because a failed opening leaves no session id to name it by.
  routes.cancel_capture(route.binding_id);
  if (!opened) return opened;
  return std::unexpected(RuntimeError("ACP session is not prepared"));
}

// The state mutex is held across the whole opening, so updates that lock the same state wait until
// it ends. The mutex is not recursive: a caller must not hold it already. It is taken before the
// open lock, and that order must be kept.
RuntimeResult<SessionStateSnapshot> open_logical_session(
    const AgentProcess& handle, const EventSender& events,
    const std::optional<std::string>& saved_session_id) {
  auto connection = require_connection(handle);
  if (!connection) return std::unexpected(std::move(connection).error());
  auto agent = wait_agent_metadata(handle);
  if (!agent) return std::unexpected(std::move(agent).error());
  auto timeout = control_request_timeout(handle);
  if (!timeout) return std::unexpected(std::move(timeout).error());

  const SessionRoute& route = handle.route();
  std::lock_guard lock(route.session_state->mutex);
  SessionMetadata& state = route.session_state->state;
  // Must be read before the opening, which sets the id on success.
  const bool was_closed = !state.acp_session_id;
  if (auto opened = open_prompt_session(*timeout, *connection, handle.cwd(), *agent, state, events,
                                        *handle.process()->routes, *handle.process()->open_lock,
                                        route, saved_session_id);
      !opened) {
    return std::unexpected(std::move(opened).error());
  }
  // Applies only to a session opened by this call, so calling again on an open one doesn't reset a
  // permission chosen since. With auto-approve on, the option becomes "bypassPermissions".
  if (was_closed && read_grok_shell_flag(*agent)) {
    set_option_current_value(state.config_options, "tarsk_grok_permission",
                             route.auto_approve->load() ? "bypassPermissions" : "default");
  }
  // Built while the state is still locked, so the event and the returned value show the same
  // moment.
  SessionStateSnapshot snapshot = session_state_snapshot(state, *agent);
  (void)events.send(events::SessionStateChanged{snapshot});
  return snapshot;
}

// Either sign is enough: the protocol's code, or another code whose text names a missing session.
bool is_missing_session_error(const jsonrpc::RpcError& error) {
  return error.code == jsonrpc::kResourceNotFound || is_session_not_found_error(error.display());
}

// Matches a phrase anywhere in the text, ignoring ASCII case: "Error: Unknown Session 42" matches,
// but "resource not found: file" does not, as that phrase must go on with "session".
bool is_session_not_found_error(std::string_view text) {
  const std::string lower = base::unicode::ascii_lowercase(text);
  for (const char* phrase :
       {"session not found", "session_not_found", "unknown session", "no such session",
        "invalid session id", "resource not found: session"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Leaves out the option being changed, options that offer a plan choice and spawn options. The
// rest keep their order, with selects as strings and the others as booleans.
std::vector<std::pair<std::string, Json>> collect_reapplicable_config_values(
    const std::vector<SessionConfigOption>& options, std::string_view changing_id) {
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& option : options) {
    if (option.id == changing_id || offers_plan_choice(option) || is_spawn_option(option)) continue;
    if (const auto* select = option.select()) {
      out.emplace_back(option.id, Json(select->current_value));
    } else {
      // std::get throws if the kind is neither a select nor a boolean, so a new kind of option
      // needs its own branch here.
      out.emplace_back(option.id,
                       Json(std::get<schema::SessionConfigBoolean>(option.kind).current_value));
    }
  }
  return out;
}

Json build_set_model_params(std::string_view session_id, std::string_view model_id) {
  Json params = Json::object();
  params["sessionId"] = std::string(session_id);
  params["modelId"] = std::string(model_id);
  return params;
}

// The effort goes under "_meta", not beside "modelId": an effort of "high" adds {"_meta":
// {"reasoningEffort": "high"}} to the plain model request.
Json build_set_model_reasoning_params(std::string_view session_id, std::string_view model_id,
                                      std::string_view effort) {
  Json params = build_set_model_params(session_id, model_id);
  params["_meta"] = Json::object();
  params["_meta"]["reasoningEffort"] = std::string(effort);
  return params;
}

// Keeps what follows the last '#', '/' or ':', then drops spaces, hyphens and underscores and
// lowers ASCII letters. "agent/modes:Accept_Edits" becomes "acceptedits"; an id ending in a
// separator becomes empty.
std::string normalized_mode_id(std::string_view mode_id) {
  const auto at = mode_id.find_last_of("#/:");
  if (at != std::string_view::npos) mode_id.remove_prefix(at + 1);
  std::string normalized;
  for (char c : mode_id) {
    if (c == ' ' || c == '-' || c == '_') continue;
    normalized += base::unicode::ascii_lower(c);
  }
  return normalized;
}

// Only an exact "plan" after normalising counts as plan: "modes#Plan" does, while "plan-mode"
// becomes "planmode" and does not. An empty id is non-plan.
bool is_non_plan_mode(std::string_view mode_id) { return normalized_mode_id(mode_id) != "plan"; }

}  // namespace tarsk::acp
