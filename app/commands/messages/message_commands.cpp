/*
 * Handles the commands that change or delete stored messages, plus a listing of failed image
 * moves. Each handler reads its arguments, takes a pooled connection, hands the work to a core
 * function and turns the outcome into JSON or a command error. The handlers that change messages
 * also resolve the documents root first, since stored media files live outside the database. No
 * state is kept between calls.
 */
#include "app/commands/messages/message_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/state/app_state.hpp"
#include "core/repo/conversation/message_removal.hpp"
#include "core/repo/media/inline_media_persistence.hpp"
#include "core/repo/media/message_media_ipc.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {
namespace {

Json diagnostic_to_json(const core::InlineMediaFailureRow& row) {
  Json json = Json::object();
  json["message_id"] = row.message_id;
  json["content_hash"] = row.content_hash;
  json["error"] = row.error;
  json["updated_at"] = row.updated_at;
  return json;
}

CommandResult list_inline_media_diagnostics(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const auto conversation_id = TRY(ctx.optional_string("conversationId"));
  auto conn = TRY(state->db.acquire());
  const auto rows = TRY(core::list_inline_media_diagnostics(*conn, conversation_id));
  // Starting from an array makes an empty result [] instead of null.
  Json result = Json::array();
  for (const auto& row : rows) result.push_back(diagnostic_to_json(row));
  return result;
}

// Works in two steps: the content is saved with its inline images moved into stored files, then
// the resulting row is prepared for the interface. The answer is therefore built from the saved
// row, not from the text that was sent in.
CommandResult update_message_content(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  const std::string content = TRY(ctx.string("content"));
  const auto root = TRY(core::documents_root());
  // The connection is taken last, so a bad argument or an unavailable documents root fails without
  // occupying one.
  auto conn = TRY(state->db.acquire());
  // This error alone is wrapped with the message id; those of the next step pass through with
  // their own text.
  auto updated = core::persist_inline_media_for_message(*conn, root, id, content);
  if (!updated)
    return std::unexpected(CommandError(fmt::format(
        "Message {} inline media persistence failed: {}", id, updated.error().display())));
  auto ready = core::materialize_message_media_for_ipc(*conn, root, std::move(*updated));
  if (!ready) return std::unexpected(CommandError(std::move(ready.error())));
  return core::message_to_json(*ready);
}

CommandResult delete_message(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  // The root is needed even for a message without images, so a failed lookup ends the command
  // before anything is deleted.
  const auto root = TRY(core::documents_root());
  auto conn = TRY(state->db.acquire());
  if (auto deleted = core::delete_message_with_media(*conn, root, id); !deleted)
    return std::unexpected(CommandError(std::move(deleted.error())));
  return Json();
}

CommandResult clear_conversation_messages(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const auto root = TRY(core::documents_root());
  auto conn = TRY(state->db.acquire());
  auto count = core::clear_conversation_messages(*conn, root, conversation_id);
  if (!count) return std::unexpected(CommandError(std::move(count.error())));
  return Json(*count);
}

// Unlike the page limits of the reading commands, the number of rounds has no default: leaving it
// out is an argument error.
CommandResult clear_conversation_first_rounds(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const std::uint64_t rounds = TRY(ctx.u64("rounds"));
  const auto root = TRY(core::documents_root());
  auto conn = TRY(state->db.acquire());
  auto count = core::clear_conversation_first_rounds(*conn, root, conversation_id, rounds);
  if (!count) return std::unexpected(CommandError(std::move(count.error())));
  return Json(*count);
}

}  // namespace

// The strings are the names callers use, so renaming a handler is free while changing a string
// breaks its callers.
std::vector<CommandSpec> message_commands() {
  return {
      task_command("list_inline_media_diagnostics", list_inline_media_diagnostics),
      task_command("update_message_content", update_message_content),
      task_command("delete_message", delete_message),
      task_command("clear_conversation_messages", clear_conversation_messages),
      task_command("clear_conversation_first_rounds", clear_conversation_first_rounds),
  };
}

}  // namespace tarsk::app
