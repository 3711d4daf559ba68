#pragma once

// The provider records handed to adapters, commands and the interface:
// `ProviderConfig` (one `providers` row with its keys and models) and
// `ProviderKey` (one `provider_keys` row) and their JSON forms. Their
// conversions from and to the stored rows are in
// core/entity/provider_conversion.hpp.
//
//   auto proxy = resolve_proxy_config(provider.proxy_config, settings_proxy);

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/error.hpp"
#include "core/proxy.hpp"
#include "core/types/model.hpp"
#include "core/types/provider_type.hpp"

namespace tarsk::core {

// One stored API key (or Bedrock credential) of a provider.
//
// JSON form, keys in this order: id, provider_id, key_encrypted, key_prefix,
// enabled, last_validated_at, last_error, rotation_index, created_at; an unset
// optional member is written as null.
struct ProviderKey {
  std::string id;
  std::string provider_id;
  // The key encrypted with the master key (crypto.hpp).
  std::string key_encrypted;
  // What the interface shows of the key (`key_display_prefix`).
  std::string key_prefix;
  bool enabled = false;
  std::optional<std::int64_t> last_validated_at;  // Unix seconds
  std::optional<std::string> last_error;
  std::int32_t rotation_index = 0;
  std::int64_t created_at = 0;  // Unix seconds

  static base::json::ReadResult<ProviderKey> from_json(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_json() const;
  bool operator==(const ProviderKey&) const = default;
};

// A provider as adapters, commands and the interface see it.
//
// JSON form, keys in this order: id, name, provider_type (its key), api_host,
// api_path, aws_region, enabled, models (array of `Model`), keys (array of
// `ProviderKey`), proxy_config (the three-member proxy object, or null),
// custom_headers, icon, builtin_id, sort_order, created_at, updated_at; an
// unset optional member is written as null.
struct ProviderConfig {
  std::string id;
  std::string name;
  ProviderType provider_type = ProviderType::custom;
  // As stored; not normalised.
  std::string api_host;
  std::optional<std::string> api_path;
  std::optional<std::string> aws_region;
  bool enabled = false;
  std::vector<Model> models;
  std::vector<ProviderKey> keys;
  // The provider's own proxy. A `proxy_type` of "none" means a direct
  // connection for this provider, whatever the application proxy is
  // (`resolve_proxy_config`).
  std::optional<ProviderProxyConfig> proxy_config;
  // JSON text, kept as stored; the adapters parse it.
  std::optional<std::string> custom_headers;
  std::optional<std::string> icon;
  // The built-in template this provider was materialised from.
  std::optional<std::string> builtin_id;
  std::int32_t sort_order = 0;
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t updated_at = 0;  // Unix seconds

  static base::json::ReadResult<ProviderConfig> from_json(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_json() const;
  bool operator==(const ProviderConfig&) const = default;
};

// The JSON form of a provider type: its key as a string. Reading accepts
// exactly the thirteen keys; anything else is the unknown-variant error
// listing them in declaration order.
nlohmann::ordered_json provider_type_to_json(ProviderType type);
base::json::ReadResult<ProviderType> provider_type_from_json(const nlohmann::ordered_json& value);

}  // namespace tarsk::core
