/*
 * Answers the commands for a conversation's branches, artifacts and workspace snapshot. The branch
 * and artifact handlers that use the database take the app state, read their arguments, call the
 * core repository with the pool and turn the rows into JSON; `TRY` passes the first error to the
 * caller. The comparison and snapshot handlers take no state and build their reply from the
 * arguments alone.
 */
#include "app/commands/conversations/branch_artifact_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/state/app_state.hpp"
#include "core/repo/conversation/artifact_repo.hpp"
#include "core/repo/conversation/conversation_branch_repo.hpp"
#include "core/repo/conversation/conversation_repo.hpp"

namespace tarsk::app {
namespace {

CommandResult list_branches(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  Json list = Json::array();
  for (const auto& row : TRY(core::list_branches(state->db, conversation_id)))
    list.push_back(core::conversation_branch_to_json(row));
  return list;
}

CommandResult fork_conversation(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const std::string message_id = TRY(ctx.string("messageId"));
  // Checked before the fork so that an unknown conversation is the error reported: "none" with
  // message "m" answers "Not found: Conversation none", not a complaint about the message.
  TRY(core::require_conversation(state->db, conversation_id));
  return core::conversation_branch_to_json(
      TRY(core::fork_conversation(state->db, conversation_id, message_id)));
}

// The ids come back as given, neither sorted nor looked up: "y" and "x" stay in that order.
CommandResult compare_branches(CommandContext& ctx) {
  const std::string a = TRY(ctx.string("branchA"));
  const std::string b = TRY(ctx.string("branchB"));
  Json out = Json::object();
  out["branch_a"] = a;
  out["branch_b"] = b;
  out["differences"] = Json::array();
  return out;
}

CommandResult get_workspace_snapshot(CommandContext& ctx) {
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  // The empty lists are set explicitly as arrays, since a Json left at its default would be
  // written as null.
  Json out = Json::object();
  out["conversation_id"] = conversation_id;
  out["context_sources"] = Json::array();
  out["active_tools"] = Json::array();
  out["knowledge_bindings"] = Json::array();
  out["memory_policy"] = nullptr;
  out["search_policy"] = nullptr;
  out["artifacts"] = Json::array();
  out["branches"] = Json::array();
  return out;
}

CommandResult update_workspace_snapshot(CommandContext& ctx) {
  // The value is dropped; reading it only makes a failed read end the command with its error.
  TRY(ctx.string("conversationId"));
  return Json(nullptr);
}

CommandResult create_artifact(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const auto input = TRY(ctx.read("input", core::CreateArtifactInput::from_json));
  TRY(core::require_conversation(state->db, input.conversation_id));
  return core::artifact_to_json(TRY(core::create_artifact(state->db, input)));
}

CommandResult update_artifact(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  // A field that is absent or null keeps its stored value: {"title": "T", "pinned": null} renames
  // the artifact and leaves it pinned.
  const auto input = TRY(ctx.read("input", core::UpdateArtifactInput::from_json));
  return core::artifact_to_json(TRY(core::update_artifact(state->db, id, input)));
}

CommandResult delete_artifact(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  // Deleting an id that is already gone is an error, "Not found: Artifact {id}", so a repeated
  // delete doesn't answer null again.
  TRY(core::delete_artifact(state->db, id));
  return Json(nullptr);
}

CommandResult list_artifacts(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  Json list = Json::array();
  for (const auto& artifact : TRY(core::list_artifacts(state->db, conversation_id)))
    list.push_back(core::artifact_to_json(artifact));
  return list;
}

}  // namespace

std::vector<CommandSpec> branch_artifact_commands() {
  return {
      task_command("list_branches", list_branches),
      task_command("fork_conversation", fork_conversation),
      task_command("compare_branches", compare_branches),
      task_command("get_workspace_snapshot", get_workspace_snapshot),
      task_command("update_workspace_snapshot", update_workspace_snapshot),
      task_command("create_artifact", create_artifact),
      task_command("update_artifact", update_artifact),
      task_command("delete_artifact", delete_artifact),
      task_command("list_artifacts", list_artifacts),
  };
}

}  // namespace tarsk::app
