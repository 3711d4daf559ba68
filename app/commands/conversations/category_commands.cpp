/*
 * Turns category requests into repository calls and their results into JSON. Each handler takes
 * the app state, then reads its arguments, then calls the repository, and TRY leaves at the first
 * failure, so a malformed argument stops the command before anything is written. Create and update
 * answer with the resulting category, while delete, reorder and collapse answer with null.
 */
#include "app/commands/conversations/category_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/state/app_state.hpp"
#include "core/repo/conversation/category_artifact_repo.hpp"
#include "core/repo/conversation/category_repo.hpp"

namespace tarsk::app {
namespace {

CommandResult list_conversation_categories(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // Listing reads through a lease of its own; the writing commands hand the pool to the repository
  // instead.
  auto conn = TRY(state->db.acquire());
  Json list = Json::array();
  for (const auto& category : TRY(core::list_categories(*conn)))
    list.push_back(core::category_to_json(category));
  return list;
}

CommandResult create_conversation_category(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const auto input = TRY(ctx.read("input", core::CreateCategoryInput::from_json));
  return core::category_to_json(TRY(core::create_category(state->db, input)));
}

CommandResult update_conversation_category(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  // A missing key and an explicit null differ here: {} keeps icon_type, {"icon_type": null} clears
  // it. A null name keeps the old name.
  const auto input = TRY(ctx.read("input", core::UpdateCategoryInput::from_json));
  return core::category_to_json(TRY(core::update_category(state->db, id, input)));
}

CommandResult delete_conversation_category(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  TRY(core::delete_category(state->db, id));
  return Json(nullptr);
}

CommandResult reorder_conversation_categories(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // An id's index becomes its sort_order. Unknown ids use up an index, and a repeated id ends with
  // its last one.
  const auto ids = TRY(ctx.string_list("categoryIds"));
  TRY(core::reorder_categories(state->db, ids));
  return Json(nullptr);
}

CommandResult set_conversation_category_collapsed(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  const bool collapsed = TRY(ctx.boolean("collapsed"));
  TRY(core::set_category_collapsed(state->db, id, collapsed));
  return Json(nullptr);
}

}  // namespace

std::vector<CommandSpec> category_commands() {
  return {
      task_command("list_conversation_categories", list_conversation_categories),
      task_command("create_conversation_category", create_conversation_category),
      task_command("update_conversation_category", update_conversation_category),
      task_command("delete_conversation_category", delete_conversation_category),
      task_command("reorder_conversation_categories", reorder_conversation_categories),
      task_command("set_conversation_category_collapsed", set_conversation_category_collapsed),
  };
}

}  // namespace tarsk::app
