/*
 * Serves the conversation commands: each handler reads its arguments, calls the repository and
 * answers with the resulting conversation, a list or null. Small results are built as Json, while
 * lists and search hits are returned as finished JSON text. Create and update check the model and
 * provider before they write. Deleting is the one command that reaches outside the database layer
 * first, to stop replies that are still running.
 */
#include "app/commands/conversations/conversation_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/turns/conversation_runs.hpp"
#include "app/state/app_state.hpp"
#include "core/repo/conversation/branch.hpp"
#include "core/repo/conversation/conversation_delete.hpp"
#include "core/repo/conversation/conversation_placement.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/conversation_search.hpp"
#include "core/repo/conversation/conversation_update.hpp"
#include "core/repo/provider/provider_listing.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {
namespace {

CommandResult create_conversation(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // Filled field by field, so the first missing or mistyped argument ends the command before any
  // database access.
  core::NewConversation input;
  input.title = TRY(ctx.string("title"));
  input.model_id = TRY(ctx.string("modelId"));
  input.provider_id = TRY(ctx.string("providerId"));
  input.system_prompt = TRY(ctx.optional_string("systemPrompt"));
  // A provider that is not there, or no model, would fail every turn.
  input.provider_id =
      TRY(core::validate_conversation_model_choice(state->db, input.provider_id, input.model_id));
  // By now input.provider_id is the id that the check returned, which is the one to store, not
  // necessarily the one sent.
  return core::conversation_to_json(TRY(core::create_conversation(state->db, input)));
}

// Checks only the fields that the input carries. A change of title alone needs neither a model nor
// an existing provider.
CommandResult update_conversation(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  core::UpdateConversationInput input =
      TRY(ctx.read("input", core::read_update_conversation_input));
  if (input.model_id) TRY(core::validate_model_id(*input.model_id));
  if (input.provider_id) {
    // The id returned here replaces the one sent, and both the lookup and the comparison below use
    // it, so this step comes first.
    input.provider_id = TRY(core::ensure_builtin_provider(state->db, *input.provider_id));
    // A provider that is not there would fail every later turn. The one the
    // conversation names already is kept, even when it was deleted since.
    if (auto known = core::require_provider(state->db, *input.provider_id); !known) {
      // Say the conversation names p1 and p1 was deleted: an update that sends p1 again passes,
      // one that sends a missing p2 fails with the lookup's error. An unknown conversation id ends
      // here as well. The lease is gone before the update below is given the pool.
      auto conn = TRY(state->db.acquire());
      if (TRY(core::get_conversation(*conn, id)).provider_id != *input.provider_id)
        return std::unexpected(CommandError(known.error()));
    }
  }
  return core::conversation_to_json(TRY(core::apply_conversation_update(state->db, id, input)));
}

CommandResult get_conversation_snapshot(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  auto conn = TRY(state->db.acquire());
  return core::conversation_to_json(TRY(core::get_conversation(*conn, id)));
}

CommandResult list_conversations(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto conn = TRY(state->db.acquire());
  // Ten thousand conversations make 8 MB: each is written as its row is read.
  const auto count = TRY(core::count_listed_conversations(*conn));
  // The lambda borrows conn, which is sound because the text is complete before the function
  // returns and the lease ends.
  return CommandOutput::json_text(TRY(core::conversation_list_json_text(
      [&](const auto& on) { return core::each_listed_conversation(*conn, on); },
      static_cast<std::size_t>(count))));
}

// Takes the same path as list_conversations, with the count and the rows both drawn from the
// archived conversations.
CommandResult list_archived_conversations(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto conn = TRY(state->db.acquire());
  const auto count = TRY(core::count_archived_conversations(*conn));
  return CommandOutput::json_text(TRY(core::conversation_list_json_text(
      [&](const auto& on) { return core::each_archived_conversation(*conn, on); },
      static_cast<std::size_t>(count))));
}

// The caller sends no wanted state, unlike with set_conversation_tab_pinned, and learns the new
// one from the returned conversation. Sending the command twice is therefore not the same as
// sending it once.
CommandResult toggle_pin_conversation(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  return core::conversation_to_json(TRY(core::toggle_pin_conversation(state->db, id)));
}

CommandResult toggle_archive_conversation(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  return core::conversation_to_json(TRY(core::toggle_archive_conversation(state->db, id)));
}

// States the wanted value outright, so a repeated call asks for the same state again.
CommandResult set_conversation_tab_pinned(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  const bool pinned = TRY(ctx.boolean("pinned"));
  return core::conversation_to_json(TRY(core::set_conversation_tab_pinned(state->db, id, pinned)));
}

CommandResult search_conversations(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string query = TRY(ctx.string("query"));
  // The lease covers the search and the writing of its hits.
  auto conn = TRY(state->db.acquire());
  return CommandOutput::json_text(
      core::conversation_search_hits_json_text(TRY(core::search_conversations(*conn, query))));
}

CommandResult branch_conversation(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const std::string until_message_id = TRY(ctx.string("untilMessageId"));
  const bool as_child = TRY(ctx.boolean("asChild"));
  // A missing title and an empty one stay apart: the first is passed on as no value, the second as
  // an empty view. The view points into this local, which outlives the call.
  const std::optional<std::string> title = TRY(ctx.optional_string("title"));
  // The connection before the stored-file lock, which the branch takes.
  auto conn = TRY(state->db.acquire());
  return core::conversation_to_json(TRY(core::branch_conversation_records(
      *conn, conversation_id, until_message_id, as_child,
      title ? std::optional<std::string_view>(*title) : std::nullopt)));
}

CommandResult delete_conversation(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  // Nothing goes on writing into rows about to be deleted: a multi-model run
  // is stopped (and waited for), every other reply is asked to stop.
  if (state->multi_model_runs) state->multi_model_runs->stop_conversation_run(id);
  // Comes after the multi-model run has ended and before the rows go. It reaches only streams of
  // this conversation.
  cancel_conversation_streams(*state, id, std::nullopt);
  // If this fails the rows stay, although the replies have already been told to stop.
  const auto root = TRY(core::documents_root());
  // Taken only now, so that no connection is held while waiting for a multi-model run to end.
  auto conn = TRY(state->db.acquire());
  if (auto deleted = core::delete_conversation_records(*conn, root, id); !deleted)
    return std::unexpected(CommandError(deleted.error()));
  return Json();
}

CommandResult reorder_conversations(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // Without categoryId the repository gets no value rather than an empty string.
  const std::optional<std::string> category_id = TRY(ctx.optional_string("categoryId"));
  const std::vector<std::string> ids = TRY(ctx.string_list("conversationIds"));
  TRY(core::reorder_conversations(state->db, category_id, ids));
  return Json();
}

}  // namespace

// The strings are the names callers use, so renaming a handler does not affect them, but changing
// a string does.
std::vector<CommandSpec> conversation_commands() {
  return {
      task_command("create_conversation", create_conversation),
      task_command("update_conversation", update_conversation),
      task_command("get_conversation_snapshot", get_conversation_snapshot),
      task_command("list_conversations", list_conversations),
      task_command("list_archived_conversations", list_archived_conversations),
      task_command("toggle_pin_conversation", toggle_pin_conversation),
      task_command("toggle_archive_conversation", toggle_archive_conversation),
      task_command("set_conversation_tab_pinned", set_conversation_tab_pinned),
      task_command("search_conversations", search_conversations),
      task_command("branch_conversation", branch_conversation),
      task_command("delete_conversation", delete_conversation),
      task_command("reorder_conversations", reorder_conversations),
  };
}

}  // namespace tarsk::app
