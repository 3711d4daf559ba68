#include "core/types/provider_config.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using json::Json;
using json::member;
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
  static constexpr auto kTable = json::record_table<ProviderKey>(
      "ProviderKey",
      {
          member<&ProviderKey::id, json::read_string>({"id", true}),
          member<&ProviderKey::provider_id, json::read_string>({"provider_id", true}),
          member<&ProviderKey::key_encrypted, json::read_string>({"key_encrypted", true}),
          member<&ProviderKey::key_prefix, json::read_string>({"key_prefix", true}),
          member<&ProviderKey::enabled, json::read_bool>({"enabled", true}),
          member<&ProviderKey::last_validated_at, json::read_optional_i64>({"last_validated_at"}),
          member<&ProviderKey::last_error, json::read_optional_string>({"last_error"}),
          member<&ProviderKey::rotation_index, json::read_i32>({"rotation_index", true}),
          member<&ProviderKey::created_at, json::read_i64>({"created_at", true}),
      });
  return kTable.read(value);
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

// ---- ProviderConfig ----

ReadResult<ProviderConfig> ProviderConfig::from_json(const Json& value) {
  static constexpr auto kTable = json::record_table<ProviderConfig>(
      "ProviderConfig",
      {
          member<&ProviderConfig::id, json::read_string>({"id", true}),
          member<&ProviderConfig::name, json::read_string>({"name", true}),
          member<&ProviderConfig::provider_type, provider_type_from_json>({"provider_type", true}),
          member<&ProviderConfig::api_host, json::read_string>({"api_host", true}),
          member<&ProviderConfig::api_path, json::read_optional_string>({"api_path"}),
          member<&ProviderConfig::aws_region, json::read_optional_string>({"aws_region"}),
          member<&ProviderConfig::enabled, json::read_bool>({"enabled", true}),
          member<&ProviderConfig::models, models_from_json>({"models", true}),
          member<&ProviderConfig::keys, read_keys>({"keys", true}),
          member<&ProviderConfig::proxy_config,
                 json::read_nullable<provider_proxy_config_from_json>>({"proxy_config"}),
          member<&ProviderConfig::custom_headers, json::read_optional_string>({"custom_headers"}),
          member<&ProviderConfig::icon, json::read_optional_string>({"icon"}),
          member<&ProviderConfig::builtin_id, json::read_optional_string>({"builtin_id"}),
          member<&ProviderConfig::sort_order, json::read_i32>({"sort_order", true}),
          member<&ProviderConfig::created_at, json::read_i64>({"created_at", true}),
          member<&ProviderConfig::updated_at, json::read_i64>({"updated_at", true}),
      });
  return kTable.read(value);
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

}  // namespace tarsk::core
