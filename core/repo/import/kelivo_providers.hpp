#pragma once

// The model providers of a Kelivo backup, read from its settings.json: the
// configurations under "provider_configs_v1" in the user's order
// ("providers_order_v1"). Reading is tolerant: a provider that does not read
// is left out with a warning, the others are kept.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "core/repo/import/import_rules.hpp"

namespace tarsk::core {

struct KelivoProviderConfig {
  std::optional<std::string> id;
  std::optional<bool> enabled;
  std::optional<std::string> name;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> provider_type;
  std::optional<bool> use_response_api;
  std::vector<std::string> models;
  // Model id to whatever the user overrode for it.
  std::map<std::string, base::json::JsonBox> model_overrides;
  std::vector<KelivoKeyEntry> api_keys;
};

struct KelivoProviderEntry {
  // The config's id unless it is blank, else its key in the settings.
  std::string id;
  KelivoProviderConfig config;
};

struct KelivoProviderList {
  std::vector<KelivoProviderEntry> providers;
  std::vector<ImportWarning> warnings;
};

// Never fails: "provider_configs_parse_failed", "provider_configs_invalid"
// and one "provider_config_parse_failed" per provider that does not read.
KelivoProviderList parse_kelivo_provider_configs(
    const std::optional<base::json::JsonBox>& settings);

}  // namespace tarsk::core
