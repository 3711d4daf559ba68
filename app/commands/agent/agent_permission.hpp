#pragma once

// The permission callback of a built-in agent run: asked by the engine
// before every tool call, it decides by the session's permission mode, the
// call's path scope, the tool's risk class and the approvals the user gave
// with "allow_always", and otherwise asks the interface and waits.
//
// Decision procedure for one call (the first step that decides ends it):
//   1. run cancelled                                  → deny "Agent cancelled"
//   2. mode: the session row's, read on every call (the run's mode when
//      there is no row or the look-up fails)
//   3. path scope, when restricted (mode not full access and a working
//      folder) or the run has a skill runtime, judged against the working
//      folder held since the run started             → its refusal
//   4. risk class and display name
//   5. read-only or write tool remembered for the conversation → allow,
//      unless a restricted write names a file with other hard links
//   6. default mode asks for all but read-only tools, accept-edits only for
//      execute tools (MCP tools run), full access never → allow; a
//      restricted write of a file with other hard links is asked for in
//      every mode that restricts, and only an answer for this call lets
//      the tool write it
//   7. register "perm_" + UUID in pending_agent_permissions
//   8. a tool_executions row (server "__agent_sdk__", approval "pending")
//   9. emit agent-permission-request; the request is the run's
//      pendingPermission (conversation-run-updated) while it waits
//  10. wait for agent_approve, the run's cancellation, or the engine giving
//      up on the call
//  11. the decision, then "approved" or "denied" on the row; the run's
//      pendingPermission null again (conversation-run-updated).
//
// A wait that ends without an answer (cancelled, given up by the engine,
// or unwound) removes its registry entry and leaves "denied" on its row.

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/permission.hpp"
#include "app/commands/agent/agent_run_stream.hpp"
#include "app/dispatch/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "base/json/value.hpp"
#include "cadrel-kit/skills/session_runtime.hpp"
#include "cadrel-kit/tools/executor.hpp"

namespace tarsk::app {

// What every call of one run shares, captured when the run is prepared.
struct AgentPermissionContext {
  AppHandle app;                    // events to the interface
  std::shared_ptr<AppState> state;  // the database and the registries
  std::string conversation_id;      // also the key of agent_tool_approvals
  std::string run_id;               // the conversation run that shows the wait
  std::string working_directory;    // empty when the session has none
  std::stop_token cancel;           // the run's cancellation
  std::shared_ptr<const ToolDisplayNames> tool_display_names;
  SharedAssistantMessageId assistant_message_id;
  std::shared_ptr<const cadrel::SessionSkillRuntime> skill_runtime;  // may be null
  agent::PermissionMode run_mode = agent::PermissionMode::Default;
  // The working folder held for the run (agent::workspace_confinement),
  // made when the run is prepared; null when there is none or it could not
  // be opened then (every confined call is then refused).
  std::shared_ptr<const cadrel::PathConfinement> confinement;
};

// One call. `abandon` is the engine's abort for this call.
cadrel::PermissionDecision agent_permission_callback(const AgentPermissionContext& context,
                                                     const std::string& tool_name,
                                                     const nlohmann::ordered_json& input,
                                                     std::stop_token abandon);

cadrel::PermissionCallback make_agent_permission_callback(
    std::shared_ptr<const AgentPermissionContext> context);

// The payload of agent-permission-request.
struct AgentPermissionRequest {
  std::string conversation_id;
  std::string assistant_message_id;  // "" when none yet
  std::string tool_use_id;
  std::string tool_name;  // the display name
  base::json::JsonBox input;
  std::string risk_level;                        // "read_only", "write" or "execute"
  std::optional<std::string> working_directory;  // left out when absent
};

// {conversationId, assistantMessageId, toolUseId, toolName, input,
// riskLevel, workingDirectory?}
nlohmann::ordered_json agent_permission_request_json(const AgentPermissionRequest& request);
// Emits the payload under `event` (always "agent-permission-request").
void emit_agent_permission_request(const AppHandle& app, std::string_view event,
                                   const AgentPermissionRequest& request);

// The compact JSON of a tool input as a row keeps it: whole up to 500 bytes,
// else its first 500 characters and "…".
std::string tool_input_preview(std::string_view compact_json);

}  // namespace tarsk::app
