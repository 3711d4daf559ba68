#pragma once

// The commands that prepare and steer an external agent's session outside a
// prompt turn:
//
//   acp_prepare_session        {threadId, modelId?, reasoningEffort?}  → session state
//   acp_prepare_draft          {projectId, agentId, modelId?, reasoningEffort?} → session state
//   acp_set_mode               {threadId, modeId}                      → session state
//   acp_set_config_option      {threadId, configId, value}             → session state
//   acp_registry_source        {}                                      → "builtin" | "cache"
//   acp_prewarm_enabled_agents {}                                      → [PrewarmResult]
//   acp_cancel                 {threadId}                              → bool
//
// The session state is {sessionId, modes, configOptions, agentCapabilities}.
// `threadId` of the mode, option and cancel commands is a thread id or a
// draft key ("draft:{projectId}:{agentId}"): a draft has no row, so nothing
// is stored for it.
//
// A preparation reads the launch context under the agents file lock and
// starts the agent without it (`launch_under_current_config`: a change that
// overtook the start runs it again), then holds the lock until its
// capability refresh has started; a thread's preparation forwards the
// runtime's statuses (with
// `preparing: true`) and session states as acp-status and acp-session-state,
// all emitted before it answers. After either preparation, one background
// refresh waits for the agent process's launch-option discovery, stores the
// thread's binding again and emits one more acp-session-state (its
// `threadId` the draft key for a draft).
//
// Every command here but the registry source may wait for the lock or an
// agent: each runs on a thread of its own.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "acp-client/runtime/acp_runtime.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "base/sqlite/connection.hpp"
#include "core/db.hpp"

namespace tarsk::app {

std::vector<CommandSpec> acp_session_commands();

// At least 6 bytes, the first 6 "draft:": no thread row stands behind it.
bool is_draft_session_key(std::string_view key);

// The thread's binding (agent session id, persisted mode or NULL, now):
// `store_thread_session_state` without a fallback mode.
std::expected<void, std::string> persist_thread_session(base::sqlite::Connection& conn,
                                                        const std::string& key,
                                                        const acp::SessionStateSnapshot& state);

// The background refresh after a preparation: nothing when no process is
// bound to the key.
void start_capability_refresh(const AppHandle& app, const core::DbPool& db, const std::string& key);

}  // namespace tarsk::app
