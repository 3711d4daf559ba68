/*
 * Turns a tool's settings into a chat request that is ready except for its messages.
 * resolve_toolbar_model drives the work: choose_model names a provider and model, the database
 * confirms that both can be used, and toolbar_request_options merges the sampling and token
 * values. The first step that fails ends the run with its text as the error, so a request is only
 * built from a model that passed the checks.
 */
#include "app/selection_toolbar/toolbar_model.hpp"

#include <algorithm>
#include <utility>

#include "base/unicode.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/provider/provider_listing.hpp"
#include "core/repo/provider/provider_repo.hpp"

namespace tarsk::app {

namespace {

// Goes by presence, not by value: with no tool value, a model value of 0.0 and a settings value of
// 0.7, the result is 0.0.
template <typename T>
std::optional<T> first_present(std::optional<T> a, std::optional<T> b, std::optional<T> c) {
  if (a) return a;
  if (b) return b;
  return c;
}

// The conversion is exact, so a float's rounding becomes visible: 0.7f turns into about
// 0.69999999.
std::optional<double> widened(std::optional<float> value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

// The provider and model ids from the first source that gives them.
std::expected<ModelTarget, std::string> choose_model(const std::optional<ModelTarget>& target,
                                                     const core::SelectionToolbarAiConfig& tool,
                                                     const core::AppSettings& settings,
                                                     const core::DbPool& db) {
  // An explicit target is taken or refused as it stands. A blank id is an error and does not fall
  // through to the tool's model, so a caller never gets a different model from the one it half
  // named.
  if (target) {
    if (base::unicode::trim_white_space(target->provider_id).empty() ||
        base::unicode::trim_white_space(target->model_id).empty()) {
      return std::unexpected(std::string(kModelPairRequired));
    }
    return *target;
  }
  if (tool.provider_id && tool.model_id) return ModelTarget{*tool.provider_id, *tool.model_id};
  // Half a pair on the tool is an error, whereas half a default in the settings is passed over in
  // favour of the latest conversation.
  if (tool.provider_id || tool.model_id) return std::unexpected(std::string(kModelPairRequired));
  if (settings.default_provider_id && settings.default_model_id) {
    return ModelTarget{*settings.default_provider_id, *settings.default_model_id};
  }
  // The database is needed only for this last source, so the lease is taken here and not at the
  // top.
  auto lease = db.acquire();
  if (!lease) return std::unexpected(lease.error().display());
  auto latest = core::latest_active_conversation(**lease);
  if (!latest) return std::unexpected(latest.error().display());
  // Two levels: the expected was checked above for a failed query, and the optional inside it is
  // empty when there is no conversation to inherit from.
  if (!*latest) return std::unexpected(std::string(kNoDefaultModel));
  return ModelTarget{(*latest)->provider_id, (*latest)->model_id};
}

}  // namespace

ToolbarRequestOptions toolbar_request_options(
    const core::SelectionToolbarAiConfig& tool, const core::AppSettings& settings,
    const std::optional<core::ModelParamOverrides>& overrides,
    std::optional<std::uint32_t> max_output_tokens) {
  ToolbarRequestOptions out;
  // With this flag both sampling values stay empty, even when the tool sets its own.
  const bool omit_sampling = overrides && overrides->omit_sampling_params == true;
  if (!omit_sampling) {
    out.temperature =
        first_present(tool.temperature, overrides ? overrides->temperature : std::nullopt,
                      settings.default_temperature);
    out.top_p = first_present(tool.top_p, overrides ? overrides->top_p : std::nullopt,
                              settings.default_top_p);
  }
  // Forced, the result always has a value, with 4096 as the last resort. Otherwise the model's own
  // max_tokens is not looked at and the result may stay empty. With no tool value, 8000 on the
  // model and 2000 in the settings, forced gives 8000 and unforced 2000.
  if (overrides && overrides->force_max_tokens == true) {
    out.max_tokens =
        first_present(tool.max_tokens, overrides->max_tokens, settings.default_max_tokens)
            .value_or(4096);
  } else {
    out.max_tokens = tool.max_tokens ? tool.max_tokens : settings.default_max_tokens;
  }
  // The model's limit lowers a value but never supplies one: 8000 under a limit of 4096 becomes
  // 4096, while an empty value stays empty.
  if (max_output_tokens && out.max_tokens) {
    out.max_tokens = std::min(*out.max_tokens, *max_output_tokens);
  }
  return out;
}

std::expected<void, std::string> ensure_vision_model(
    bool screenshot, const std::vector<core::ModelCapability>& capabilities) {
  if (screenshot && std::find(capabilities.begin(), capabilities.end(),
                              core::ModelCapability::Vision) == capabilities.end()) {
    return std::unexpected(std::string(kVisionRequired));
  }
  return {};
}

std::expected<ToolbarModelChoice, std::string> resolve_toolbar_model(
    const std::optional<ModelTarget>& target, const core::SelectionToolbarAiConfig& tool,
    const core::AppSettings& settings, bool screenshot, const core::DbPool& db) {
  auto chosen = choose_model(target, tool, settings, db);
  if (!chosen) return std::unexpected(std::move(chosen).error());
  // Use the id returned here for the lookups below, not the chosen one: it names the stored
  // provider.
  auto provider_id = core::ensure_builtin_provider(db, chosen->provider_id);
  if (!provider_id) return std::unexpected(provider_id.error().display());
  auto provider = core::get_provider(db, *provider_id);
  if (!provider) return std::unexpected(provider.error().display());
  if (!provider->enabled) return std::unexpected("Provider " + provider->name + " is disabled");
  auto model = core::get_provider_model(db, *provider_id, chosen->model_id);
  if (!model) return std::unexpected(model.error().display());
  if (!model->enabled) return std::unexpected("Model " + model->name + " is disabled");
  if (model->model_type != core::ModelType::Chat) {
    return std::unexpected("Model " + model->name + " does not support Chat");
  }
  if (auto vision = ensure_vision_model(screenshot, model->capabilities); !vision) {
    return std::unexpected(std::move(vision).error());
  }
  // A reference into model, which stays alive until the return.
  const auto& overrides = model->param_overrides;
  const ToolbarRequestOptions values =
      toolbar_request_options(tool, settings, overrides, model->max_output_tokens);
  ToolbarModelChoice choice;
  // The id is moved out only now, after its last use in the model lookup.
  choice.provider_id = std::move(*provider_id);
  core::ChatRequest& request = choice.request;
  request.model = chosen->model_id;
  request.temperature = widened(values.temperature);
  request.top_p = widened(values.top_p);
  request.max_tokens = values.max_tokens;
  request.stream = true;
  // Without overrides these fields keep the defaults of ChatRequest.
  if (overrides) {
    request.thinking_level = overrides->reasoning_default;
    request.reasoning_profile = overrides->reasoning_profile;
    request.thinking_param_style = overrides->thinking_param_style;
    request.use_max_completion_tokens = overrides->use_max_completion_tokens;
    request.extra_body = overrides->extra_body;
  }
  return choice;
}

}  // namespace tarsk::app
