#include "app/commands/providers/model_list_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "app/state/app_state.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/models.hpp"
#include "core/repo/provider/provider_listing.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/types/model.hpp"

namespace tarsk::app {
namespace {

using core::ModelRow;
using core::Result;

// Writes one column of one model row, through `change`; NotFound
// "Model {provider id}/{model id}" when the provider has no such model.
template <typename Change>
Result<void> change_model_row(const core::DbPool& pool, std::string_view provider_id,
                              std::string_view model_id, Change&& change) {
  auto lease = TRY(pool.acquire());
  auto row = TRY(
      core::entity::find_by_id<ModelRow>(*lease, std::string(provider_id), std::string(model_id)));
  if (!row) {
    return std::unexpected(
        core::CoreError::not_found(fmt::format("Model {}/{}", provider_id, model_id)));
  }
  auto active = core::entity::Active<ModelRow>::unchanged(std::move(*row));
  std::forward<Change>(change)(active);
  TRY(core::entity::update(*lease, active));
  return {};
}

CommandResult save_models(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string provider_id = TRY(ctx.string("providerId"));
  const std::vector<core::Model> models = TRY(ctx.read("models", core::models_from_json));
  const std::string resolved = TRY(core::ensure_builtin_provider(state->db, provider_id));
  // Checks the aliases and refuses a model id listed twice before anything
  // is written; the rows take the resolved id whatever the records say.
  TRY(core::save_provider_models(state->db, resolved, models));
  return Json(nullptr);
}

CommandResult toggle_model(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string provider_id = TRY(ctx.string("providerId"));
  const std::string model_id = TRY(ctx.string("modelId"));
  const bool enabled = TRY(ctx.boolean("enabled"));
  const std::string resolved = TRY(core::ensure_builtin_provider(state->db, provider_id));
  TRY(change_model_row(state->db, resolved, model_id, [&](core::entity::Active<ModelRow>& row) {
    row.set(&ModelRow::enabled, enabled ? 1 : 0);
  }));
  const core::Model model = TRY(core::get_provider_model(state->db, resolved, model_id));
  return model.to_json();
}

CommandResult update_model_params(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string provider_id = TRY(ctx.string("providerId"));
  const std::string model_id = TRY(ctx.string("modelId"));
  const auto overrides = TRY(ctx.read("overrides", core::ModelParamOverrides::from_json));
  const std::string resolved = TRY(core::ensure_builtin_provider(state->db, provider_id));
  std::string text = base::json::compact(overrides.to_json());
  TRY(change_model_row(state->db, resolved, model_id, [&](core::entity::Active<ModelRow>& row) {
    row.set(&ModelRow::param_overrides, std::optional<std::string>(std::move(text)));
  }));
  const core::Model model = TRY(core::get_provider_model(state->db, resolved, model_id));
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
