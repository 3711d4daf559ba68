/*
 * Serves the commands that list, add, switch and remove the sources of a conversation. Each
 * handler reads its arguments, takes the app state, works on rows through a database lease and
 * answers JSON, with `TRY` ending it at the first error. Adding and toggling write first, then
 * read the row again by id, so their answer shows what the database holds.
 */
#include "app/commands/context_sources/context_source_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/state/app_state.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "core/entity/entity.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/message_repo.hpp"

namespace tarsk::app {
namespace {

namespace json = base::json;
using core::ContextSourceRow;
using json::member;

// `source_type` arrives as "sourceType" but is stored in the row's `type` and answered as "type",
// so a rename has to consider both names.
struct CreateContextSourceInput {
  std::string conversation_id;
  std::optional<std::string> message_id;
  std::string source_type;
  std::string ref_id;
  std::string title;
  std::optional<std::string> summary;
};

using In = CreateContextSourceInput;
// The `true` marks a field the caller must send; "messageId" and "summary" may be left out and
// then stay empty optionals.
constexpr auto kCreateInputTable = json::record_table<In>(
    "CreateContextSourceInput",
    {
        member<&In::conversation_id, json::read_string>({"conversationId", true}),
        member<&In::message_id, json::read_optional_string>({"messageId"}),
        member<&In::source_type, json::read_string>({"sourceType", true}),
        member<&In::ref_id, json::read_string>({"refId", true}),
        member<&In::title, json::read_string>({"title", true}),
        member<&In::summary, json::read_optional_string>({"summary"}),
    });

// Wraps the table's member call in a plain function that `ctx.read` can be given.
json::ReadResult<In> read_create_input(const Json& value) { return kCreateInputTable.read(value); }

CommandError not_found(const std::string& id) {
  return CommandError(core::CoreError::not_found("ContextSource " + id));
}

CommandResult list_context_sources(CommandContext& ctx) {
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  auto state = TRY(ctx.app_state());
  auto lease = TRY(state->db.acquire());
  auto rows = TRY(
      core::entity::find<ContextSourceRow>()
          .where(core::entity::col(&ContextSourceRow::conversation_id) + " = ?", conversation_id)
          .all(*lease));
  // Starts as an array so that a conversation without sources answers [] and not null, which a
  // default Json would be.
  Json out = Json::array();
  for (const auto& row : rows)
    out.push_back(context_source_to_json(core::ContextSource::from_row(row)));
  return out;
}

CommandResult add_context_source(CommandContext& ctx) {
  const In input = TRY(ctx.read("input", read_create_input));
  auto state = TRY(ctx.app_state());
  {
    // The inner blocks end each lease before the next step, so none is held when
    // `find_context_source` is handed the pool itself.
    auto lease = TRY(state->db.acquire());
    TRY(core::require_conversation(*lease, input.conversation_id));
    // A source may belong to the conversation as a whole; a message is checked only if one is
    // named, and against this same conversation.
    if (input.message_id) {
      TRY(core::require_message_in_conversation(*lease, input.conversation_id, *input.message_id));
    }
  }
  // The id is made here, not by the database, because the read after the insert needs it.
  const std::string id = core::new_uuid();
  core::entity::Active<ContextSourceRow> row;
  row.set(&ContextSourceRow::id, id);
  row.set(&ContextSourceRow::conversation_id, input.conversation_id);
  row.set(&ContextSourceRow::message_id, input.message_id);
  row.set(&ContextSourceRow::type, input.source_type);
  row.set(&ContextSourceRow::ref_id, input.ref_id);
  row.set(&ContextSourceRow::title, input.title);
  row.set(&ContextSourceRow::enabled, 1);
  row.set(&ContextSourceRow::summary, input.summary);
  {
    auto lease = TRY(state->db.acquire());
    TRY(core::entity::insert(*lease, row));
  }
  return context_source_to_json(TRY(core::find_context_source(state->db, id)));
}

CommandResult toggle_context_source(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("id"));
  auto state = TRY(ctx.app_state());
  {
    auto lease = TRY(state->db.acquire());
    auto stored = TRY(core::entity::find_by_id<ContextSourceRow>(*lease, id));
    if (!stored) return std::unexpected(not_found(id));
    auto row = core::entity::Active<ContextSourceRow>::unchanged(*stored);
    // Any non-zero value counts as on: 0 becomes 1, while 1 or 2 becomes 0.
    row.set(&ContextSourceRow::enabled, stored->enabled == 0 ? 1 : 0);
    TRY(core::entity::update(*lease, row));
  }
  return context_source_to_json(TRY(core::find_context_source(state->db, id)));
}

CommandResult remove_context_source(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("id"));
  auto state = TRY(ctx.app_state());
  auto lease = TRY(state->db.acquire());
  // A count of zero means no row had this id, so removing the same source twice succeeds once and
  // then answers the not-found error.
  if (TRY(core::entity::delete_by_id<ContextSourceRow>(*lease, id)) == 0)
    return std::unexpected(not_found(id));
  return Json(nullptr);
}

}  // namespace

// The result is an ordered JSON object, so the keys are written in the order of these assignments.
Json context_source_to_json(const core::ContextSource& source) {
  Json out = Json::object();
  out["id"] = source.id;
  out["conversationId"] = source.conversation_id;
  out["messageId"] = json::optional_json(source.message_id);
  out["type"] = source.type;
  out["refId"] = source.ref_id;
  out["title"] = source.title;
  out["enabled"] = source.enabled;
  out["summary"] = json::optional_json(source.summary);
  return out;
}

std::vector<CommandSpec> context_source_commands() {
  return {
      task_command("list_context_sources", list_context_sources),
      task_command("add_context_source", add_context_source),
      task_command("toggle_context_source", toggle_context_source),
      task_command("remove_context_source", remove_context_source),
  };
}

}  // namespace tarsk::app
