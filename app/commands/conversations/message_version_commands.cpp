/*
 * Reads and changes the versions of replies that hang off a user message, one function per
 * command. Each function unpacks its arguments, acquires a pooled connection and hands the work to
 * the core repo; TRY returns early on the first failure, so a bad argument is reported before a
 * connection is taken. The two listing commands also pass the rows through
 * materialize_messages_for_ipc with the documents root before turning them into JSON, while the
 * two changing commands answer with null.
 */
#include "app/commands/conversations/message_version_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/state/app_state.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/conversation/message_versions.hpp"
#include "core/repo/media/message_media_ipc.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {
namespace {

CommandResult list_message_versions(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const std::string parent_id = TRY(ctx.string("parentMessageId"));
  const auto root = TRY(core::documents_root());
  auto conn = TRY(state->db.acquire());
  auto versions = TRY(core::list_assistant_versions(*conn, conversation_id, parent_id));
  auto ready = core::materialize_messages_for_ipc(*conn, root, std::move(versions));
  // The failure is wrapped in CommandError by hand here, where the calls above leave that to TRY.
  if (!ready) return std::unexpected(CommandError(ready.error()));
  return core::messages_to_json(*ready);
}

CommandResult list_message_versions_batch(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const std::vector<std::string> parent_ids = TRY(ctx.string_list("parentMessageIds"));
  Json result = Json::object();
  // With no parents asked for, the answer is an empty object, given before the documents root is
  // resolved or a connection acquired.
  if (parent_ids.empty()) return result;
  const auto root = TRY(core::documents_root());
  auto conn = TRY(state->db.acquire());
  auto lists = TRY(core::list_message_versions_batch(*conn, conversation_id, parent_ids));
  // The keys come from the lists the repo returned, not from the requested ids. One connection
  // serves the query and every materialisation, and a single failure drops the partly filled
  // object, so the caller gets all the lists or an error.
  for (auto& [parent_id, versions] : lists) {
    auto ready = core::materialize_messages_for_ipc(*conn, root, std::move(versions));
    if (!ready) return std::unexpected(CommandError(ready.error()));
    result[parent_id] = core::messages_to_json(*ready);
  }
  return result;
}

CommandResult switch_message_version(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const std::string parent_id = TRY(ctx.string("parentMessageId"));
  const std::string message_id = TRY(ctx.string("messageId"));
  auto conn = TRY(state->db.acquire());
  // The repo gets all three ids, conversation, parent and chosen message, and a refusal there
  // becomes the command's error. Success carries no data.
  TRY(core::switch_message_version(*conn, conversation_id, parent_id, message_id));
  return Json();
}

CommandResult delete_message_group(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const std::string user_message_id = TRY(ctx.string("userMessageId"));
  const auto root = TRY(core::documents_root());
  auto conn = TRY(state->db.acquire());
  // The documents root goes along with the connection, unlike in switch_message_version, because
  // deleting a group also concerns stored files.
  if (auto deleted = core::delete_message_group(*conn, root, conversation_id, user_message_id);
      !deleted)
    return std::unexpected(CommandError(deleted.error()));
  return Json();
}

}  // namespace

std::vector<CommandSpec> message_version_commands() {
  return {
      task_command("list_message_versions", list_message_versions),
      task_command("list_message_versions_batch", list_message_versions_batch),
      task_command("switch_message_version", switch_message_version),
      task_command("delete_message_group", delete_message_group),
  };
}

}  // namespace tarsk::app
