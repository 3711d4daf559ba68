// Session controls: the agent session's mode, and the session state answer
// of the session commands.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp-client/runtime/acp_runtime.hpp"
#include "acp-client/runtime/launch_options.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"

namespace tarsk::acp {

using base::json::Json;

constexpr std::string_view kControlsTarget = "tarsk_acp_client::runtime";
// Marks a persisted mode that belongs to a config option: the rest of the text is JSON, as in
// tarsk-config-mode:{"configId":"mode","value":"plan"}. A text without the prefix is taken as a
// bare mode id or choice value.
constexpr std::string_view kPersistedModePrefix = "tarsk-config-mode:";

// Keeps mode-like select options in step after the session mode was changed by its own request.
// Such an option moves only when it lists the mode as a choice: for mode "ask", a select that
// lists "ask" switches to it and one that does not keeps its value. The inner break ends the
// search in one option; the outer loop goes on to the others.
void follow_mode_change(std::vector<SessionConfigOption>& options, std::string_view mode_id) {
  for (auto& option : options) {
    auto* select = option.select();
    if (!select || !option.has_category(schema::ConfigCategory::Kind::Mode) ||
        !offers_plan_choice(option))
      continue;
    for (const auto* choice : schema::all_choices(*select)) {
      if (choice->value == mode_id) {
        select->current_value = std::string(mode_id);
        break;
      }
    }
  }
}

std::string session_state_response(const SessionStateSnapshot& snapshot) {
  return base::json::compact(session_state_json(snapshot));
}

Json session_state_json(const SessionStateSnapshot& snapshot) {
  Json out = Json::object();
  out["sessionId"] = snapshot.session_id;
  out["modes"] = snapshot.modes ? schema::session_mode_state_json(*snapshot.modes) : Json(nullptr);
  out["configOptions"] = schema::session_config_options_json(snapshot.config_options);
  out["agentCapabilities"] = schema::agent_capabilities_json(snapshot.agent_capabilities);
  return out;
}

namespace {

// What a control of a bound session holds from its start to its end: the
// prompt gate, the binding counted busy, the control lock; released in the
// reverse order.
struct ControlSession {
  // The handle comes first so that it is destroyed last and outlives the guards and the busy mark
  // taken through it; a new guard belongs below the ones taken before it.
  AgentProcess handle;
  base::sync::WaitLock::Guard gate;
  std::unique_ptr<BusyOperation> busy;
  base::sync::WaitLock::Guard control;
  jsonrpc::ConnectionContext connection;
  AgentMetadata agent;

  SessionStateCell& cell() const { return *handle.route().session_state; }
};

// The common start of a mode or option change: the live binding, idle and
// still the key's, its connection and agent metadata.
RuntimeResult<ControlSession> begin_control(AcpRuntime& runtime, const std::string& key,
                                            std::string_view busy_text,
                                            std::string_view replaced_text) {
  // Everything gathered so far sits in `session`, so each early return also releases it. The
  // prompt gate comes before the control lock, the same order as in close_logical_session; taking
  // them the other way round could deadlock the two.
  ControlSession session;
  auto handle = require_live_process(runtime, key);
  if (!handle) return std::unexpected(std::move(handle).error());
  session.handle = std::move(*handle);
  // A turn refuses the change at once; the gate may be held by its dispatch.
  if (session.handle.route().prompt() != PromptState::Idle)
    return std::unexpected(RuntimeError(std::string(busy_text)));
  auto gate = session.handle.binding()->prompt_gate->lock();
  session.gate = std::move(*gate);
  // A dispatch may have held the gate and started a turn in the meantime, so the first check alone
  // proves nothing once the gate is ours.
  if (session.handle.route().prompt() != PromptState::Idle)
    return std::unexpected(RuntimeError(std::string(busy_text)));
  session.busy = std::make_unique<BusyOperation>(session.handle);
  {
    std::lock_guard lock(runtime.session_processes_mutex);
    auto found = runtime.session_processes.find(key);
    // The handle was looked up before the wait for the gate. If the key now leads to another
    // binding, the change would go to a session no longer used under this key, so the call fails
    // with `replaced_text`.
    if (found == runtime.session_processes.end() ||
        found->second.binding_id() != session.handle.binding_id()) {
      return std::unexpected(RuntimeError(std::string(replaced_text)));
    }
  }
  auto control = session.handle.binding()->control_lock->lock();
  session.control = std::move(*control);
  auto connection = require_connection(session.handle);
  if (!connection) return std::unexpected(std::move(connection).error());
  session.connection = std::move(*connection);
  auto agent = wait_agent_metadata(session.handle);
  if (!agent) return std::unexpected(std::move(agent).error());
  session.agent = std::move(*agent);
  return session;
}

}  // namespace

RuntimeResult<SessionStateSnapshot> set_session_mode(AcpRuntime& runtime, const std::string& key,
                                                     const std::string& mode_id) {
  auto session =
      begin_control(runtime, key, "cannot change ACP session mode while a prompt is running",
                    "ACP session was replaced before the mode update started");
  if (!session) return std::unexpected(std::move(session).error());
  Json params = Json::object();
  {
    // The state is checked and the parameters are filled under the cell's lock, which ends with
    // this block: the request below can take as long as the control timeout, and other users of
    // the state must not wait for it. Nothing is changed locally until the agent has accepted the
    // mode.
    std::lock_guard lock(session->cell().mutex);
    const SessionMetadata& state = session->cell().state;
    if (!state.acp_session_id) return std::unexpected(RuntimeError("ACP session is not prepared"));
    if (!state.modes)
      return std::unexpected(RuntimeError("agent does not advertise session modes"));
    const auto& modes = state.modes->available_modes;
    if (std::none_of(modes.begin(), modes.end(),
                     [&](const auto& mode) { return mode.id == mode_id; })) {
      return std::unexpected(RuntimeError(fmt::format("unknown ACP session mode `{}`", mode_id)));
    }
    params["sessionId"] = *state.acp_session_id;
    params["modeId"] = mode_id;
  }
  if (auto sent = send_control_request(runtime, session->handle, "session/set_mode", params);
      !sent) {
    return std::unexpected(std::move(sent).error());
  }
  std::lock_guard lock(session->cell().mutex);
  SessionMetadata& state = session->cell().state;
  // The modes are tested again since the lock was dropped during the request and the state may
  // have changed meanwhile. The options follow in the same locked section, so no reader that takes
  // the lock sees the new mode beside the old option value.
  if (state.modes) state.modes->current_mode_id = mode_id;
  follow_mode_change(state.config_options, mode_id);
  touch_last_used(session->handle);
  return session_state_snapshot(state, session->agent);
}

bool offers_choice(const SessionConfigOption& option, std::string_view value) {
  const auto* select = option.select();
  if (!select) return false;
  for (const auto* choice : schema::all_choices(*select)) {
    if (choice->value == value) return true;
  }
  return false;
}

std::optional<std::string> select_current_value(const SessionConfigOption& option) {
  const auto* select = option.select();
  if (!select) return std::nullopt;
  return select->current_value;
}

namespace {

// A text member of the option's "_meta"; none when absent or not text.
std::optional<std::string> meta_text(const SessionConfigOption& option, std::string_view key) {
  if (!option.meta || !option.meta->get().is_object()) return std::nullopt;
  const Json& meta = option.meta->get();
  auto found = meta.find(key);
  if (found == meta.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The pointer goes into the vector, so it is good only while the state's lock is held and the list
// is unchanged. With repeated ids the first one is found.
SessionConfigOption* find_option(std::vector<SessionConfigOption>& options, std::string_view id) {
  for (auto& option : options) {
    if (option.id == id) return &option;
  }
  return nullptr;
}

const Json* initialize_meta_member(const AgentMetadata& agent, std::string_view key) {
  if (!agent.meta || !agent.meta->get().is_object()) return nullptr;
  auto found = agent.meta->get().find(key);
  return found == agent.meta->get().end() ? nullptr : &*found;
}

// Sends the change as session/set_config_option and takes over the option list in the answer.
// `before` is the caller's copy of the option from before the request, needed because the stored
// list may have been replaced by the time the category is looked at.
RuntimeResult<void> send_generic_option(AcpRuntime& runtime, ControlSession& session,
                                        const std::string& session_id,
                                        const SessionConfigOption& before,
                                        const std::string& config_id, const Json& value) {
  Json params = Json::object();
  params["sessionId"] = session_id;
  params["configId"] = config_id;
  if (value.is_boolean()) params["type"] = "boolean";
  params["value"] = value;
  auto answer = send_control_request(runtime, session.handle, "session/set_config_option", params);
  if (!answer) return std::unexpected(std::move(answer).error());
  std::optional<std::vector<SessionConfigOption>> agent_options;
  if (answer->is_object() && answer->contains("configOptions")) {
    auto read = schema::read_session_config_options_skipping((*answer)["configOptions"]);
    if (!read) {
      return std::unexpected(
          RuntimeError(fmt::format("session/set_config_option failed: {}", read.error().message)));
    }
    agent_options = std::move(*read);
  }
  std::lock_guard lock(session.cell().mutex);
  SessionMetadata& state = session.cell().state;
  // An answer without its options leaves the session's list as it was.
  if (agent_options) {
    state.config_options = refresh_session_config_options(std::move(*agent_options), session.agent,
                                                          state.config_options);
  }
  // The reverse of follow_mode_change: when the changed option is the mode-like select, the
  // session's mode follows it, but only to an id the session lists. Choosing "plan" with modes
  // "default" and "plan" makes "plan" current; a value that is no mode id leaves the mode as it
  // was.
  if (value.is_string() && before.has_category(schema::ConfigCategory::Kind::Mode) &&
      offers_plan_choice(before) && state.modes) {
    const std::string chosen = value.get<std::string>();
    for (const auto& mode : state.modes->available_modes) {
      if (mode.id == chosen) {
        state.modes->current_mode_id = chosen;
        break;
      }
    }
  }
  return {};
}

RuntimeResult<void> send_model_option(AcpRuntime& runtime, ControlSession& session,
                                      const std::string& session_id, const Json& value) {
  if (!value.is_string() || value.get<std::string>().empty()) {
    return std::unexpected(RuntimeError("model value must be a non-empty string"));
  }
  const std::string model = value.get<std::string>();
  if (auto sent = send_control_request(runtime, session.handle, "session/set_model",
                                       build_set_model_params(session_id, model));
      !sent) {
    return std::unexpected(std::move(sent).error());
  }
  std::lock_guard lock(session.cell().mutex);
  auto& options = session.cell().state.config_options;
  set_option_current_value(options, "model", model);
  // The reasoning efforts depend on the model, so they are worked out again from the metadata the
  // agent gave. Without a usable "modelState" the options stay as they are, apart from the model's
  // value.
  const Json* model_state = initialize_meta_member(session.agent, "modelState");
  if (!model_state || !model_state->is_object()) return {};
  std::optional<SessionConfigOption> efforts = read_reasoning_efforts(*model_state, model);
  auto old = std::find_if(options.begin(), options.end(), [](const SessionConfigOption& option) {
    return meta_text(option, "tarskSetMethod") == "session/set_model_reasoning";
  });
  // The effort option is recognised by its set method, not its id. It is replaced in place to keep
  // its position, removed when the new model has no efforts, and appended when there was no such
  // option before.
  if (old != options.end()) {
    if (efforts) {
      *old = std::move(*efforts);
    } else {
      options.erase(old);
    }
  } else if (efforts) {
    options.push_back(std::move(*efforts));
  }
  return {};
}

RuntimeResult<void> send_grok_reasoning(AcpRuntime& runtime, ControlSession& session,
                                        const std::string& session_id,
                                        const std::vector<SessionConfigOption>& options,
                                        const std::string& config_id, const Json& value) {
  if (!value.is_string() || value.get<std::string>().empty()) {
    return std::unexpected(RuntimeError("reasoning effort must be a non-empty string"));
  }
  // The request needs the model besides the effort. The first option of the model category
  // decides; if it is not a select, or there is no such option, "currentModelId" from the agent's
  // metadata is used.
  std::optional<std::string> model;
  for (const auto& option : options) {
    if (option.has_category(schema::ConfigCategory::Kind::Model)) {
      model = select_current_value(option);
      break;
    }
  }
  if (!model) {
    const Json* model_state = initialize_meta_member(session.agent, "modelState");
    if (model_state && model_state->is_object() && model_state->contains("currentModelId") &&
        (*model_state)["currentModelId"].is_string()) {
      model = (*model_state)["currentModelId"].get<std::string>();
    }
  }
  if (!model) return std::unexpected(RuntimeError("Grok did not advertise a current model"));
  const std::string effort = value.get<std::string>();
  if (auto sent =
          send_control_request(runtime, session.handle, "session/set_model_reasoning",
                               build_set_model_reasoning_params(session_id, *model, effort));
      !sent) {
    return std::unexpected(std::move(sent).error());
  }
  std::lock_guard lock(session.cell().mutex);
  set_option_current_value(session.cell().state.config_options, config_id, effort);
  return {};
}

RuntimeResult<SessionStateSnapshot> restart_for_spawn_option(
    AcpRuntime& runtime, const std::string& key, ControlSession session,
    std::unique_lock<std::mutex>& state_lock, const SessionConfigOption& option,
    const std::string& value);

}  // namespace

// Checks the value against the stored option, then picks the path by the option's "_meta": a spawn
// argument restarts the process, the Grok permission mode changes the stored state alone,
// reasoning and model have their own requests, and the rest goes out as session/set_config_option.
// The spawn test comes first, so it wins over a set method on the same option.
RuntimeResult<SessionStateSnapshot> set_session_config_option(AcpRuntime& runtime,
                                                              const std::string& key,
                                                              const std::string& config_id,
                                                              const Json& value) {
  auto session = begin_control(runtime, key,
                               "cannot change ACP session configuration while a prompt is running",
                               "ACP session was replaced before the configuration update started");
  if (!session) return std::unexpected(std::move(session).error());
  const bool grok = read_grok_shell_flag(session->agent);

  // Declared after `session`, so on an early return the state is unlocked before the session's
  // guards go.
  std::unique_lock lock(session->cell().mutex);
  SessionMetadata& state = session->cell().state;
  if (!state.acp_session_id) return std::unexpected(RuntimeError("ACP session is not prepared"));
  const std::string session_id = *state.acp_session_id;
  SessionConfigOption* found = find_option(state.config_options, config_id);
  if (!found)
    return std::unexpected(RuntimeError(fmt::format("unknown ACP config option `{}`", config_id)));
  // A copy, because `found` points into a list that may change as soon as the lock is dropped.
  const SessionConfigOption before = *found;
  if (auto matched = match_config_option_value(before, value); !matched) {
    return std::unexpected(RuntimeError(std::move(matched).error()));
  }

  const std::optional<std::string> method = meta_text(before, "tarskSetMethod");
  RuntimeResult<void> applied;
  if (meta_text(before, "tarskSpawnArg")) {
    if (!value.is_string())
      return std::unexpected(RuntimeError("spawn configuration value must be a string"));
    return restart_for_spawn_option(runtime, key, std::move(*session), lock, before,
                                    value.get<std::string>());
  } else if (method == "_x.ai/yolo_mode_changed" && config_id == "tarsk_grok_permission" && grok) {
    if (!value.is_string())
      return std::unexpected(RuntimeError("Grok permission mode must be a string"));
    set_option_current_value(state.config_options, config_id, value.get<std::string>());
    lock.unlock();
  } else if (method == "session/set_model_reasoning" && grok) {
    // Copied under the lock for the model lookup. The unlock must come before the send functions:
    // they lock the same mutex themselves, and a std::mutex cannot be locked twice by one thread.
    const std::vector<SessionConfigOption> options = state.config_options;
    lock.unlock();
    applied = send_grok_reasoning(runtime, *session, session_id, options, config_id, value);
  } else if (method == "session/set_model") {
    lock.unlock();
    applied = send_model_option(runtime, *session, session_id, value);
  } else {
    lock.unlock();
    applied = send_generic_option(runtime, *session, session_id, before, config_id, value);
  }
  if (!applied) return std::unexpected(std::move(applied).error());

  touch_last_used(session->handle);
  std::lock_guard relock(session->cell().mutex);
  return session_state_snapshot(session->cell().state, session->agent);
}

// Reads the text behind the prefix, either as {"configId": "mode", "value": "plan"} or as ["mode",
// "plan"]. An object must hold each of the two fields exactly once and may have other keys; an
// array must have exactly two members. A parse error comes back as the parser's own text and does
// not escape as an exception.
std::expected<PersistedConfigMode, std::string> read_persisted_config_mode(std::string_view text) {
  int config_ids = 0;
  int values = 0;
  Json parsed;
  try {
    parsed = Json::parse(text, [&](int depth, Json::parse_event_t event, Json& value) {
      // The parsed object keeps one value per key, so repeats can only be counted while parsing.
      // Depth 1 limits the count to the outermost object: {"configId":"a","x":{"configId":"b"}}
      // counts one.
      if (depth == 1 && event == Json::parse_event_t::key && value.is_string()) {
        if (value.get<std::string>() == "configId") ++config_ids;
        if (value.get<std::string>() == "value") ++values;
      }
      return true;
    });
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (parsed.is_array()) {
    if (parsed.size() != 2)
      return std::unexpected(fmt::format("invalid length {}, expected 2 members", parsed.size()));
    if (!parsed[0].is_string() || !parsed[1].is_string())
      return std::unexpected(std::string("members must be strings"));
    return PersistedConfigMode{parsed[0].get<std::string>(), parsed[1].get<std::string>()};
  }
  if (!parsed.is_object()) return std::unexpected(std::string("expected an object or an array"));
  if (config_ids > 1) return std::unexpected(std::string("duplicate field `configId`"));
  if (values > 1) return std::unexpected(std::string("duplicate field `value`"));
  if (config_ids == 0) return std::unexpected(std::string("missing field `configId`"));
  if (values == 0) return std::unexpected(std::string("missing field `value`"));
  if (!parsed["configId"].is_string() || !parsed["value"].is_string()) {
    return std::unexpected(std::string("members must be strings"));
  }
  return PersistedConfigMode{parsed["configId"].get<std::string>(),
                             parsed["value"].get<std::string>()};
}

// Three results besides an error: the given snapshot when the value is already current, so no
// request is sent; a new snapshot after a change; and none when no option has this id, offers plan
// and lists the value. None tells the caller that nothing was restored.
RuntimeResult<std::optional<SessionStateSnapshot>> apply_persisted_config_option(
    AcpRuntime& runtime, const std::string& key, const SessionStateSnapshot& snapshot,
    const std::string& config_id, const std::string& value) {
  for (const auto& option : snapshot.config_options) {
    if (option.id != config_id || !offers_plan_choice(option) || !offers_choice(option, value))
      continue;
    if (select_current_value(option) == value) return snapshot;
    auto changed = set_session_config_option(runtime, key, config_id, Json(value));
    if (!changed) return std::unexpected(std::move(changed).error());
    return std::move(*changed);
  }
  return std::nullopt;
}

// Waits for the process to be ready and then finds where the persisted text fits: a prefixed text
// names its option, a bare one is tried as a session mode first and as a choice of a plan-offering
// option second. So with "plan" as both a mode and a choice, the mode is set. None means that
// nothing fits.
RuntimeResult<std::optional<SessionStateSnapshot>> restore_persisted_config_mode(
    AcpRuntime& runtime, const std::string& key, const std::string& persisted) {
  auto ready = await_process_ready(runtime, key);
  if (!ready) return std::unexpected(std::move(ready).error());
  if (!*ready) return std::unexpected(RuntimeError("ACP session process is not running"));
  const SessionStateSnapshot& snapshot = **ready;
  if (persisted.starts_with(kPersistedModePrefix)) {
    auto read =
        read_persisted_config_mode(std::string_view(persisted).substr(kPersistedModePrefix.size()));
    if (!read) {
      base::log::warn(kControlsTarget, "{}",
                      base::log::log_line("ignoring malformed persisted ACP config mode",
                                          {{"error", read.error()}, {"persisted", persisted}}));
      // A malformed setting is no error for the caller: it is logged and treated as nothing to
      // restore.
      return std::nullopt;
    }
    return apply_persisted_config_option(runtime, key, snapshot, read->config_id, read->value);
  }
  if (snapshot.modes) {
    for (const auto& mode : snapshot.modes->available_modes) {
      if (mode.id != persisted) continue;
      if (snapshot.modes->current_mode_id == persisted) return snapshot;
      auto changed = set_session_mode(runtime, key, persisted);
      if (!changed) return std::unexpected(std::move(changed).error());
      return std::move(*changed);
    }
  }
  for (const auto& option : snapshot.config_options) {
    if (offers_plan_choice(option) && offers_choice(option, persisted)) {
      return apply_persisted_config_option(runtime, key, snapshot, option.id, persisted);
    }
  }
  return std::nullopt;
}

// Hands out a copy of the handle, usable after the map is unlocked. It may be outdated by then, so
// code that changes the session compares the binding id again, as begin_control does.
std::optional<AgentProcess> lookup_bound_process(AcpRuntime& runtime, const std::string& key) {
  std::lock_guard lock(runtime.session_processes_mutex);
  auto found = runtime.session_processes.find(key);
  if (found == runtime.session_processes.end()) return std::nullopt;
  return found->second;
}

// Waits until discovery is done and returns the key now bound to `handle` with its snapshot, or
// none when the binding has left the map. The state's lock is released before the map's is taken,
// so this function never holds the two together.
RuntimeResult<std::optional<std::pair<std::string, SessionStateSnapshot>>>
await_capability_discovery(AcpRuntime& runtime, const AgentProcess& handle) {
  if (handle.process()->capabilities_ready) {
    base::sync::WatchReceiver<bool> ready = *handle.process()->capabilities_ready;
    if (!ready.wait_for([](bool done) { return done; })) {
      return std::unexpected(RuntimeError("ACP capability discovery task exited"));
    }
  }
  auto agent = wait_agent_metadata(handle);
  if (!agent) return std::unexpected(std::move(agent).error());
  SessionStateSnapshot snapshot;
  {
    std::lock_guard lock(handle.route().session_state->mutex);
    SessionMetadata& state = handle.route().session_state->state;
    // A session opened on a metadata copy taken just before the discovery
    // stored its options, and routed just after it refreshed the routed
    // sessions, has missed them: join them now.
    const bool missing = std::any_of(
        agent->launch_options.begin(), agent->launch_options.end(), [&](const auto& launch) {
          return std::none_of(
              state.config_options.begin(), state.config_options.end(),
              [&](const SessionConfigOption& option) { return option.id == launch.id; });
        });
    if (missing && state.acp_session_id) refresh_launch_options_of(state, *agent);
    snapshot = session_state_snapshot(state, *agent);
  }
  std::lock_guard lock(runtime.session_processes_mutex);
  for (const auto& [key, bound] : runtime.session_processes) {
    if (bound.binding_id() == handle.binding_id()) return std::make_pair(key, std::move(snapshot));
  }
  return std::nullopt;
}

namespace {

// The option's current value as JSON: a boolean, or the value id.
Json current_value_json(const SessionConfigOption& option) {
  if (const auto* select = option.select()) return Json(select->current_value);
  return Json(std::get<schema::SessionConfigBoolean>(option.kind).current_value);
}

// Applies an option that is an argument of the agent's launch: it works out a new spec, replaces
// the process, asks for the previous session again and then puts back the other values and the
// mode. It takes over the caller's guards and lock because they must be gone before the
// replacement. An error after the replacement returns without undoing it.
RuntimeResult<SessionStateSnapshot> restart_for_spawn_option(
    AcpRuntime& runtime, const std::string& key, ControlSession session,
    std::unique_lock<std::mutex>& state_lock, const SessionConfigOption& option,
    const std::string& value) {
  const std::string flag = meta_text(option, "tarskSpawnArg").value_or(std::string());
  auto spec = resolve_launch_option_args(session.handle.spec(), flag, value);
  if (!spec) return std::unexpected(RuntimeError(std::move(spec).error()));
  const std::filesystem::path cwd = session.handle.cwd();
  const bool auto_approve = session.handle.route().auto_approve->load();
  // What is needed later from the state is copied while its lock is still held; `state` must not
  // be read after the unlock.
  const SessionMetadata& state = session.cell().state;
  const std::optional<std::string> previous_session = state.acp_session_id;
  const std::optional<std::string> persisted =
      persisted_config_mode(session_state_snapshot(state, session.agent));
  const auto carried = collect_reapplicable_config_values(state.config_options, option.id);
  AcpRuntimeLimits limits;
  {
    std::lock_guard lock(session.handle.binding()->limits_mutex);
    limits = session.handle.binding()->limits;
  }
  // Nothing of the old binding is held from here on.
  state_lock.unlock();
  // Released by hand, in the reverse order of taking, because `session` itself lives to the end of
  // the function and would hold them through the restart.
  session.control.unlock();
  session.busy.reset();
  session.gate.unlock();

  // The restart's own events: nobody listens to them.
  auto [events, unheard] = base::sync::fifo<RuntimeEvent>();
  if (auto replaced =
          replace_session_process(runtime, key, *spec, cwd, limits, auto_approve, events);
      !replaced) {
    return std::unexpected(std::move(replaced).error());
  }
  auto live =
      ensure_live_session(runtime, key, *spec, cwd, limits, auto_approve, previous_session, events);
  if (!live) return std::unexpected(std::move(live).error());
  SessionStateSnapshot result = std::move(*live);
  // Discovery can add launch options that the first snapshot lacks; the later snapshot replaces it
  // so that a carried value for such an option is not dropped as unknown.
  if (auto bound = lookup_bound_process(runtime, key)) {
    auto discovered = await_capability_discovery(runtime, *bound);
    if (!discovered) return std::unexpected(std::move(discovered).error());
    if (*discovered) result = std::move((*discovered)->second);
  }
  for (const auto& [config_id, carried_value] : carried) {
    const auto found =
        std::find_if(result.config_options.begin(), result.config_options.end(),
                     [&](const SessionConfigOption& o) { return o.id == config_id; });
    if (found == result.config_options.end()) {
      base::log::warn(
          kControlsTarget, "{}",
          base::log::log_line(
              "replacement ACP session no longer advertises a previous configuration option",
              {{"config_id", config_id}}));
      continue;
    }
    // Values the new session already has cost no request; the comparison is on JSON, so true and
    // "true" differ. Each change returns a fresh snapshot, and the next value is compared with
    // that, since one change may alter other options.
    if (current_value_json(*found) == carried_value) continue;
    auto changed = set_session_config_option(runtime, key, config_id, carried_value);
    if (!changed) return std::unexpected(std::move(changed).error());
    result = std::move(*changed);
  }
  // The mode comes last, so a carried option applied before it cannot override it.
  if (persisted) {
    auto restored = restore_persisted_config_mode(runtime, key, *persisted);
    if (!restored) return std::unexpected(std::move(restored).error());
    if (*restored) result = std::move(**restored);
  }
  return result;
}

}  // namespace

}  // namespace tarsk::acp
