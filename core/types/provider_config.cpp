#include "core/repo/provider/provider_config.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using json::assign;
using json::Field;
using json::Json;
using json::optional_json;
using json::ReadResult;

ReadResult<std::vector<ProviderKey>> read_keys(const Json& value) {
  return json::read_list(value, ProviderKey::from_json);
}

}  // namespace

// ---- ProviderType ----

Json provider_type_to_json(ProviderType type) { return Json(type.as_str()); }

ReadResult<ProviderType> provider_type_from_json(const Json& value) {
  const std::size_t index = TRY(json::read_choice(value, ProviderType::kKeys));
  return ProviderType(static_cast<ProviderType::Value>(index));
}

// ---- ProviderKey ----

ReadResult<ProviderKey> ProviderKey::from_json(const Json& value) {
  static constexpr std::array<Field, 9> kFields = {{
      {"id", true},
      {"provider_id", true},
      {"key_encrypted", true},
      {"key_prefix", true},
      {"enabled", true},
      {"last_validated_at"},
      {"last_error"},
      {"rotation_index", true},
      {"created_at", true},
  }};
  ProviderKey k;
  TRY(json::read_record(value, {"ProviderKey", kFields},
                        [&](std::size_t field, const Json& v) -> ReadResult<void> {
                          switch (field) {
                            case 0:
                              return assign(k.id, v, json::read_string);
                            case 1:
                              return assign(k.provider_id, v, json::read_string);
                            case 2:
                              return assign(k.key_encrypted, v, json::read_string);
                            case 3:
                              return assign(k.key_prefix, v, json::read_string);
                            case 4:
                              return assign(k.enabled, v, json::read_bool);
                            case 5:
                              return assign(k.last_validated_at, v, json::read_optional_i64);
                            case 6:
                              return assign(k.last_error, v, json::read_optional_string);
                            case 7:
                              return assign(k.rotation_index, v, json::read_i32);
                            case 8:
                              return assign(k.created_at, v, json::read_i64);
                          }
                          return {};
                        }));
  return k;
}

Json ProviderKey::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["provider_id"] = provider_id;
  out["key_encrypted"] = key_encrypted;
  out["key_prefix"] = key_prefix;
  out["enabled"] = enabled;
  out["last_validated_at"] = optional_json(last_validated_at);
  out["last_error"] = optional_json(last_error);
  out["rotation_index"] = rotation_index;
  out["created_at"] = created_at;
  return out;
}

ProviderKey provider_key_from_row(const ProviderKeyRow& row) {
  return ProviderKey{
      .id = row.id,
      .provider_id = row.provider_id,
      .key_encrypted = row.key_encrypted,
      .key_prefix = row.key_prefix,
      .enabled = row.enabled != 0,
      .last_validated_at = row.last_validated_at,
      .last_error = row.last_error,
      .rotation_index = row.rotation_index,
      .created_at = row.created_at,
  };
}

ProviderKeyRow provider_key_to_row(const ProviderKey& key) {
  return ProviderKeyRow{
      .id = key.id,
      .provider_id = key.provider_id,
      .key_encrypted = key.key_encrypted,
      .key_prefix = key.key_prefix,
      .enabled = key.enabled ? 1 : 0,
      .last_validated_at = key.last_validated_at,
      .last_error = key.last_error,
      .rotation_index = key.rotation_index,
      .created_at = key.created_at,
  };
}

// ---- ProviderConfig ----

ReadResult<ProviderConfig> ProviderConfig::from_json(const Json& value) {
  static constexpr std::array<Field, 16> kFields = {{
      {"id", true},
      {"name", true},
      {"provider_type", true},
      {"api_host", true},
      {"api_path"},
      {"aws_region"},
      {"enabled", true},
      {"models", true},
      {"keys", true},
      {"proxy_config"},
      {"custom_headers"},
      {"icon"},
      {"builtin_id"},
      {"sort_order", true},
      {"created_at", true},
      {"updated_at", true},
  }};
  ProviderConfig p;
  TRY(json::read_record(value, {"ProviderConfig", kFields},
                        [&](std::size_t field, const Json& v) -> ReadResult<void> {
                          switch (field) {
                            case 0:
                              return assign(p.id, v, json::read_string);
                            case 1:
                              return assign(p.name, v, json::read_string);
                            case 2:
                              return assign(p.provider_type, v, provider_type_from_json);
                            case 3:
                              return assign(p.api_host, v, json::read_string);
                            case 4:
                              return assign(p.api_path, v, json::read_optional_string);
                            case 5:
                              return assign(p.aws_region, v, json::read_optional_string);
                            case 6:
                              return assign(p.enabled, v, json::read_bool);
                            case 7:
                              return assign(p.models, v, models_from_json);
                            case 8:
                              return assign(p.keys, v, read_keys);
                            case 9:
                              return assign(p.proxy_config, v,
                                            json::or_null(provider_proxy_config_from_json));
                            case 10:
                              return assign(p.custom_headers, v, json::read_optional_string);
                            case 11:
                              return assign(p.icon, v, json::read_optional_string);
                            case 12:
                              return assign(p.builtin_id, v, json::read_optional_string);
                            case 13:
                              return assign(p.sort_order, v, json::read_i32);
                            case 14:
                              return assign(p.created_at, v, json::read_i64);
                            case 15:
                              return assign(p.updated_at, v, json::read_i64);
                          }
                          return {};
                        }));
  return p;
}

Json ProviderConfig::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["provider_type"] = provider_type_to_json(provider_type);
  out["api_host"] = api_host;
  out["api_path"] = optional_json(api_path);
  out["aws_region"] = optional_json(aws_region);
  out["enabled"] = enabled;
  out["models"] = models_to_json(models);
  Json key_list = Json::array();
  for (const ProviderKey& key : keys) key_list.push_back(key.to_json());
  out["keys"] = std::move(key_list);
  out["proxy_config"] = proxy_config ? proxy_config_to_json(*proxy_config) : Json();
  out["custom_headers"] = optional_json(custom_headers);
  out["icon"] = optional_json(icon);
  out["builtin_id"] = optional_json(builtin_id);
  out["sort_order"] = sort_order;
  out["created_at"] = created_at;
  out["updated_at"] = updated_at;
  return out;
}

ProviderConfig provider_config_from_row(const ProviderRow& row, std::vector<ProviderKey> keys,
                                        std::vector<Model> models) {
  ProviderConfig config;
  config.id = row.id;
  config.name = row.name;
  config.provider_type = ProviderType::from_stored(row.provider_type);
  config.api_host = row.api_host;
  config.api_path = row.api_path;
  config.aws_region = row.aws_region;
  config.enabled = row.enabled != 0;
  config.models = std::move(models);
  config.keys = std::move(keys);
  config.proxy_config = proxy_config_from_column(row.proxy_config);
  config.custom_headers = row.custom_headers;
  config.icon = row.icon;
  config.builtin_id = row.builtin_id;
  config.sort_order = row.sort_order;
  config.created_at = row.created_at;
  config.updated_at = row.updated_at;
  return config;
}

}  // namespace tarsk::core
