#pragma once

// The commands over a conversation's agent session: read and change it,
// back up, clear and restore its stored engine context, and make a fresh
// working folder for it.

#include <nlohmann/json_fwd.hpp>

#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "core/repo/agent/agent_session_repo.hpp"

namespace tarsk::app {

// The eleven camelCase keys in record order; "sdkContextJson" and
// "sdkContextBackupJson" are always null: the engine context never travels
// to the interface.
nlohmann::ordered_json agent_session_to_json(const core::AgentSession& session);

// agent_get_session, agent_update_session, agent_backup_and_clear_sdk_context,
// agent_restore_sdk_context_from_backup, agent_ensure_workspace.
std::vector<CommandSpec> agent_session_commands();

}  // namespace tarsk::app
