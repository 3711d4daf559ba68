/*
 * Converts model records to stored rows and back. Reading is forgiving: a JSON column that cannot
 * be used leaves its member at the default, so one bad column does not lose the model. Aliases and
 * icons are normalized in both directions, so a model with untidy ones does not come back exactly
 * as it was written.
 */
#include "core/entity/model_conversion.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/result.hpp"

namespace tarsk::core {

namespace {

namespace json = base::json;
using json::Json;
using json::ReadResult;

constexpr std::string_view kTarget = "tarsk_core::repo::provider";

// NULL and unparsable text both give nullopt, so callers cannot tell them apart. The text `null`
// does parse and gives a JSON null inside the optional, which callers have to handle themselves.
std::optional<Json> parse_column(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

Model model_from_row(const ModelRow& columns) {
  Model model;
  model.provider_id = columns.provider_id;
  model.model_id = columns.model_id;
  model.name = columns.name;
  model.group_name = columns.group_name;
  model.model_type = model_type_from_text(columns.model_type);
  if (auto capabilities = parse_capability_list(columns.capabilities)) {
    model.capabilities = std::move(*capabilities);
  }
  // Written from 32-bit values; anything wider keeps its low 32 bits.
  if (columns.max_tokens) model.context_window = static_cast<std::uint32_t>(*columns.max_tokens);
  // For example, a stored 4294967301 (2^32 + 5) reads as 5.
  if (columns.max_output_tokens) {
    model.max_output_tokens = static_cast<std::uint32_t>(*columns.max_output_tokens);
  }
  // Any non-zero value enables the model, 7 as well as 1.
  model.enabled = columns.enabled != 0;
  // Two steps can fail, the JSON parse and the reading of its members; either leaves the overrides
  // unset.
  if (auto parsed = parse_column(columns.param_overrides)) {
    if (auto overrides = ModelParamOverrides::from_json(*parsed)) {
      model.param_overrides = std::move(*overrides);
    }
  }
  // A stored JSON null counts as no configuration, not as a configuration holding null.
  if (auto parsed = parse_column(columns.image_config_json); parsed && !parsed->is_null()) {
    model.image_config = json::JsonBox(json::read_any(*parsed));
  }
  // NULL skips this block, so a model without state logs nothing. The lambda lets TRY return a
  // parse error into `state`, where it meets the same warning as a read error, instead of leaving
  // model_from_row.
  if (columns.metadata_state_json) {
    auto state = [&]() -> ReadResult<ModelMetadataState> {
      const Json parsed = TRY(json::parse(*columns.metadata_state_json));
      return ModelMetadataState::from_json(parsed);
    }();
    if (state) {
      model.metadata_state = std::move(*state);
    } else {
      base::log::warn(kTarget, "{}",
                      base::log::log_line("Ignoring invalid model metadata state",
                                          {{"provider_id", columns.provider_id},
                                           {"model_id", columns.model_id},
                                           {"error", state.error().message}}));
    }
  }
  if (auto parsed = parse_column(columns.aliases_json)) {
    if (auto aliases = json::read_string_list(*parsed))
      model.aliases = normalize_model_aliases(*aliases);
  }
  model.icon = normalize_model_icon(columns.icon);
  return model;
}

ModelRow model_to_row(const Model& model) {
  ModelRow columns;
  columns.provider_id = model.provider_id;
  columns.model_id = model.model_id;
  columns.name = model.name;
  columns.group_name = model.group_name;
  columns.model_type = std::string(model_type_as_str(model.model_type));
  columns.capabilities = capability_list_json(model.capabilities);
  // The 64-bit column holds the full unsigned range, so 4294967295 is stored as a positive number.
  if (model.context_window) columns.max_tokens = *model.context_window;
  if (model.max_output_tokens) columns.max_output_tokens = *model.max_output_tokens;
  columns.enabled = model.enabled ? 1 : 0;
  // Overrides that are present but have no member set are still written as an object, not as NULL.
  if (model.param_overrides)
    columns.param_overrides = param_overrides_column(*model.param_overrides);
  if (model.image_config) columns.image_config_json = json::compact(model.image_config->get());
  if (model.metadata_state) {
    columns.metadata_state_json = json::compact(model.metadata_state->to_json());
  }
  // Emptiness is tested after normalizing, so a list holding only blank aliases is stored as NULL.
  if (auto aliases = normalize_model_aliases(model.aliases); !aliases.empty()) {
    columns.aliases_json = json::compact(Json(aliases));
  }
  columns.icon = normalize_model_icon(model.icon);
  return columns;
}

std::string param_overrides_column(const ModelParamOverrides& overrides) {
  return json::compact(overrides.to_json());
}

}  // namespace tarsk::core
