/*
 * Replaces a provider's stored model list, or changes the enabled flag or the parameter overrides
 * of one model in it. Each handler reads its arguments from the context, turns the caller's
 * provider id into a resolved one through ensure_builtin_provider, and passes that id to the core
 * repo function that does the write. TRY ends a handler at the first failure, so a missing or
 * malformed argument is reported before the database is used.
 */
#include "app/commands/providers/model_list_commands.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "app/state/app_state.hpp"
#include "base/result.hpp"
#include "core/repo/provider/provider_listing.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/types/model.hpp"

namespace tarsk::app {
namespace {

CommandResult save_models(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string provider_id = TRY(ctx.string("providerId"));
  const std::vector<core::Model> models = TRY(ctx.read("models", core::models_from_json));
  const std::string resolved = TRY(core::ensure_builtin_provider(state->db, provider_id));
  // Checks the aliases and refuses a model id listed twice before anything
  // is written; the rows take the resolved id whatever the records say.
  TRY(core::save_provider_models(state->db, resolved, models));
  // Answers null, so a caller that wants the saved rows has to read them separately; the two
  // handlers below return the changed model instead.
  return Json(nullptr);
}

CommandResult toggle_model(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string provider_id = TRY(ctx.string("providerId"));
  const std::string model_id = TRY(ctx.string("modelId"));
  const bool enabled = TRY(ctx.boolean("enabled"));
  const std::string resolved = TRY(core::ensure_builtin_provider(state->db, provider_id));
  // Takes the resolved id, because provider_id is only the name the caller used.
  const core::Model model =
      TRY(core::set_provider_model_enabled(state->db, resolved, model_id, enabled));
  return model.to_json();
}

CommandResult update_model_params(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string provider_id = TRY(ctx.string("providerId"));
  const std::string model_id = TRY(ctx.string("modelId"));
  const auto overrides = TRY(ctx.read("overrides", core::ModelParamOverrides::from_json));
  const std::string resolved = TRY(core::ensure_builtin_provider(state->db, provider_id));
  const core::Model model =
      TRY(core::set_provider_model_overrides(state->db, resolved, model_id, overrides));
  return model.to_json();
}

}  // namespace

std::vector<CommandSpec> model_list_command_specs() {
  return {
      task_command("save_models", save_models),
      task_command("toggle_model", toggle_model),
      task_command("update_model_params", update_model_params),
  };
}

}  // namespace tarsk::app
