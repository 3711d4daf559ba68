#pragma once

// The built-in provider templates: one entry per well-known model service
// with its provider type, default API address and preset models. The table is
// part of the program and nothing of it is stored until a command acts on a
// template (see provider_listing.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/model.hpp"
#include "core/types/provider_type.hpp"

namespace tarsk::core {

// A template that is not stored yet is listed under this prefix followed by
// its id ("builtin_openai"); the id is never stored.
inline constexpr std::string_view kBuiltinProviderIdPrefix = "builtin_";

// One preset model of a template.
struct PresetModel {
  // The service's model identifier, unique within its template.
  std::string model_id;
  std::string name;
  std::optional<std::string> group_name;
  // None: the type is inferred from `model_id` when the preset becomes a
  // model. Every preset of the table names its type.
  std::optional<ModelType> model_type;
  bool enabled = false;
  // Kept in this order by the model made from the preset.
  std::vector<ModelCapability> capabilities;
  // The presets set at most `reasoning_profile`, `use_max_completion_tokens`
  // and `max_tokens`.
  std::optional<ModelParamOverrides> param_overrides;

  bool operator==(const PresetModel&) const = default;
};

struct BuiltinProviderTemplate {
  // Unique in the table; a provider stored from the template keeps it in its
  // `builtin_id` column.
  std::string id;
  std::string name;
  ProviderType provider_type = ProviderType::custom;
  // An absolute URL without a trailing slash, or empty.
  std::string api_host;
  std::vector<PresetModel> models;
};

// The fifteen templates in their fixed order (the listing keeps it among
// providers that sort equal). Built afresh on every call; the caller owns it.
std::vector<BuiltinProviderTemplate> builtin_provider_templates();

// The template whose id equals `id` byte for byte, or none.
std::optional<BuiltinProviderTemplate> find_builtin_provider_template(std::string_view id);

}  // namespace tarsk::core
