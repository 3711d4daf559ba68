// Session controls: the agent session's mode, and the session state answer
// of the session commands.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp-client/runtime/acp_runtime.hpp"

namespace tarsk::acp {

using base::json::Json;

void follow_mode_change(std::vector<SessionConfigOption>& options, std::string_view mode_id) {
  for (auto& option : options) {
    auto* select = option.select();
    if (!select || !option.has_category(schema::ConfigCategory::Kind::Mode) || !offers_plan_choice(option)) continue;
    for (const auto* choice : schema::all_choices(*select)) {
      if (choice->value == mode_id) {
        select->current_value = std::string(mode_id);
        break;
      }
    }
  }
}

std::string session_state_response(const SessionStateSnapshot& snapshot) {
  Json out = Json::object();
  out["sessionId"] = snapshot.session_id;
  out["modes"] = snapshot.modes ? schema::session_mode_state_json(*snapshot.modes) : Json(nullptr);
  out["configOptions"] = schema::session_config_options_json(snapshot.config_options);
  out["agentCapabilities"] = schema::agent_capabilities_json(snapshot.agent_capabilities);
  return out.dump();
}

RuntimeResult<SessionStateSnapshot> set_session_mode(AcpRuntime& runtime, const std::string& key,
                                                     const std::string& mode_id) {
  auto handle = require_live_process(runtime, key);
  if (!handle) return std::unexpected(std::move(handle).error());
  auto gate = handle->binding()->prompt_gate->lock();
  if (handle->route().prompt() != PromptState::Idle) {
    return std::unexpected(RuntimeError("cannot change ACP session mode while a prompt is running"));
  }
  BusyOperation operation(*handle);
  {
    std::lock_guard lock(runtime.session_processes_mutex);
    auto found = runtime.session_processes.find(key);
    if (found == runtime.session_processes.end() || found->second.binding_id() != handle->binding_id()) {
      return std::unexpected(RuntimeError("ACP session was replaced before the mode update started"));
    }
  }
  auto control = handle->binding()->control_lock->lock();
  auto connection = require_connection(*handle);
  if (!connection) return std::unexpected(std::move(connection).error());
  auto agent = wait_agent_metadata(*handle);
  if (!agent) return std::unexpected(std::move(agent).error());

  Json params = Json::object();
  {
    std::lock_guard lock(handle->route().session_state->mutex);
    const SessionMetadata& state = handle->route().session_state->state;
    if (!state.acp_session_id) return std::unexpected(RuntimeError("ACP session is not prepared"));
    if (!state.modes) return std::unexpected(RuntimeError("agent does not advertise session modes"));
    const auto& modes = state.modes->available_modes;
    if (std::none_of(modes.begin(), modes.end(), [&](const auto& mode) { return mode.id == mode_id; })) {
      return std::unexpected(RuntimeError(fmt::format("unknown ACP session mode `{}`", mode_id)));
    }
    params["sessionId"] = *state.acp_session_id;
    params["modeId"] = mode_id;
  }
  if (auto sent = send_control_request(runtime, *handle, "session/set_mode", params); !sent) {
    return std::unexpected(std::move(sent).error());
  }
  std::lock_guard lock(handle->route().session_state->mutex);
  SessionMetadata& state = handle->route().session_state->state;
  if (state.modes) state.modes->current_mode_id = mode_id;
  follow_mode_change(state.config_options, mode_id);
  touch_last_used(*handle);
  return session_state_snapshot(state, *agent);
}

}  // namespace tarsk::acp
