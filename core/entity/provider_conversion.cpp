#include "core/entity/provider_conversion.hpp"

#include <utility>

namespace tarsk::core {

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
