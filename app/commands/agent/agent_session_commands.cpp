/*
 * Serves the commands that read and change a conversation's agent session, move its engine context
 * to and from a backup, and make a working folder. Each handler takes the application state and
 * its arguments first, then goes to the database, and `TRY` ends it at the first error. Session
 * replies pass through one JSON converter, which leaves the stored context out. Only the folder
 * command reads settings and touches the file system.
 */
#include "app/commands/agent/agent_session_commands.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include "app/state/app_state.hpp"
#include "base/unicode.hpp"
#include "core/path_vars.hpp"
#include "core/repo/agent/agent_workspace.hpp"
#include "core/repo/agent_session_context.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;

// A default-made `Json` is null, so a missing value keeps its key in the reply.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json();
}

CommandResult agent_get_session(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto conversation_id = TRY(ctx.string("conversationId"));
  auto conn = TRY(state->db.acquire());
  auto session = TRY(core::find_agent_session(*conn, conversation_id));
  // No session is a normal answer here: the command succeeds with an empty output, whereas
  // `agent_cancel` reports an error for the same state.
  if (!session) return CommandOutput();
  return agent_session_to_json(*session);
}

// Creates the session when there is none and changes it otherwise. Both settings are optional: a
// first call with neither stores a null `cwd` and the permission mode "default".
CommandResult agent_update_session(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto conversation_id = TRY(ctx.string("conversationId"));
  auto cwd = TRY(ctx.optional_string("cwd"));
  auto permission_mode = TRY(ctx.optional_string("permissionMode"));
  auto conn = TRY(state->db.acquire());
  // A session is removed with its conversation: none is made for a
  // conversation that is not there.
  TRY(core::require_conversation(*conn, conversation_id));
  auto session = TRY(core::upsert_agent_session(*conn, conversation_id, cwd, permission_mode));
  return agent_session_to_json(session);
}

// Succeeds without making a row when the conversation has no session, so callers need not check
// first.
CommandResult agent_backup_and_clear_sdk_context(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto conversation_id = TRY(ctx.string("conversationId"));
  auto conn = TRY(state->db.acquire());
  TRY(core::backup_and_clear_agent_context(*conn, conversation_id));
  return CommandOutput();
}

CommandResult agent_restore_sdk_context_from_backup(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto conversation_id = TRY(ctx.string("conversationId"));
  auto conn = TRY(state->db.acquire());
  TRY(core::restore_agent_context_from_backup(*conn, conversation_id));
  return CommandOutput();
}

CommandResult agent_ensure_workspace(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto conversation_id = TRY(ctx.string("conversationId"));
  auto settings = TRY(core::load_settings(state->db));
  // Expands variables in the local copy only; nothing is written back to the stored setting.
  if (settings.agent_workspace_root)
    settings.agent_workspace_root = core::expand_path_vars(*settings.agent_workspace_root);
  core::Conversation conversation;
  {
    // The connection lives only in this block, so it is given back before the file system work
    // starts.
    auto conn = TRY(state->db.acquire());
    conversation = TRY(core::get_conversation(*conn, conversation_id));
  }
  // Works from the stored record, so an unknown conversation has already ended the command before
  // a path is formed.
  auto path = core::create_agent_workspace_dir(settings, conversation.id, conversation.created_at);
  // With an error code the call reports failure as a value instead of throwing, and a folder that
  // is already there is no error.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return std::unexpected(
        CommandError("Failed to create workspace: " + core::CoreError(ec).message()));
  }
  std::string text = path.string();
  // File names on some platforms are plain bytes, while nlohmann throws by default when it
  // serializes a string that is not UTF-8.
  if (!base::unicode::validate_utf8(text))
    return std::unexpected(CommandError("Invalid path encoding"));
  return Json(text);
}

}  // namespace

// The ordered JSON type keeps keys as inserted, so moving a line here changes the reply's key
// order.
Json agent_session_to_json(const core::AgentSession& session) {
  Json out = Json::object();
  out["id"] = session.id;
  out["conversationId"] = session.conversation_id;
  out["cwd"] = optional_text(session.cwd);
  out["permissionMode"] = session.permission_mode;
  out["runtimeStatus"] = session.runtime_status;
  out["sdkContextJson"] = nullptr;
  out["sdkContextBackupJson"] = nullptr;
  out["totalTokens"] = session.total_tokens;
  out["totalCostUsd"] = session.total_cost_usd;
  out["createdAt"] = session.created_at;
  out["updatedAt"] = session.updated_at;
  return out;
}

std::vector<CommandSpec> agent_session_commands() {
  return {
      task_command("agent_get_session", agent_get_session),
      task_command("agent_update_session", agent_update_session),
      task_command("agent_backup_and_clear_sdk_context", agent_backup_and_clear_sdk_context),
      task_command("agent_restore_sdk_context_from_backup", agent_restore_sdk_context_from_backup),
      task_command("agent_ensure_workspace", agent_ensure_workspace),
  };
}

}  // namespace tarsk::app
