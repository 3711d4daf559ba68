#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One model that a provider offers, keyed by (`provider_id`, `model_id`): the
// same model id may appear under several providers. `max_tokens` is the
// context window. The JSON columns (`capabilities`, `param_overrides`,
// `image_config_json`, `metadata_state_json`, `aliases_json`) are plain text
// to the row.
struct ModelRow {
  std::string provider_id;
  std::string model_id;
  std::string name;
  std::optional<std::string> group_name;
  std::string model_type;
  std::string capabilities;
  std::optional<std::int64_t> max_tokens;
  std::optional<std::int64_t> max_output_tokens;
  std::int32_t enabled = 0;
  std::optional<std::string> param_overrides;
  std::optional<std::string> image_config_json;
  std::optional<std::string> metadata_state_json;
  std::optional<std::string> aliases_json;
  std::optional<std::string> icon;

  bool operator==(const ModelRow&) const = default;
};

template <>
struct entity::EntityDef<ModelRow> {
  static constexpr std::string_view table = "models";
  static constexpr std::size_t key_columns = 2;
  static constexpr auto columns =
      std::tuple{column("provider_id", &ModelRow::provider_id),
                 column("model_id", &ModelRow::model_id),
                 column("name", &ModelRow::name),
                 column("group_name", &ModelRow::group_name),
                 column("model_type", &ModelRow::model_type),
                 column("capabilities", &ModelRow::capabilities),
                 column("max_tokens", &ModelRow::max_tokens),
                 column("max_output_tokens", &ModelRow::max_output_tokens),
                 column("enabled", &ModelRow::enabled),
                 column("param_overrides", &ModelRow::param_overrides),
                 column("image_config_json", &ModelRow::image_config_json),
                 column("metadata_state_json", &ModelRow::metadata_state_json),
                 column("aliases_json", &ModelRow::aliases_json),
                 column("icon", &ModelRow::icon)};
};

}  // namespace tarsk::core
