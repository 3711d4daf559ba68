/*
 * Describes the providers table to the shared entity code. ProviderRow holds the values of one
 * row, and its EntityDef lists the same fields as pairs of column name and member pointer. A new
 * column therefore needs both a member and an entry in the tuple; a member without an entry is
 * left out of the SQL.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One configured language-model service. `provider_type` holds a
// `ProviderType` key as stored (read it with `ProviderType::from_stored`);
// `proxy_config` and `custom_headers` hold JSON text the row does not parse.
struct ProviderRow {
  std::string id;
  std::string name;
  std::string provider_type;
  std::string api_host;
  // An empty optional stands for NULL, which keeps "not set" apart from text that is set but
  // empty.
  std::optional<std::string> api_path;
  std::optional<std::string> aws_region;
  // SQLite has no boolean type, so the switch is an integer. A default-constructed row is off.
  std::int32_t enabled = 0;
  std::optional<std::string> proxy_config;
  std::optional<std::string> custom_headers;
  std::optional<std::string> icon;
  std::optional<std::string> builtin_id;
  std::int32_t sort_order = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

template <>
struct entity::EntityDef<ProviderRow> {
  static constexpr std::string_view table = "providers";
  static constexpr std::size_t key_columns = 1;
  // Select lists follow this order, so moving an entry changes the generated SQL even though the
  // struct stays the same.
  static constexpr auto columns = std::tuple{column("id", &ProviderRow::id),
                                             column("name", &ProviderRow::name),
                                             column("provider_type", &ProviderRow::provider_type),
                                             column("api_host", &ProviderRow::api_host),
                                             column("api_path", &ProviderRow::api_path),
                                             column("aws_region", &ProviderRow::aws_region),
                                             column("enabled", &ProviderRow::enabled),
                                             column("proxy_config", &ProviderRow::proxy_config),
                                             column("custom_headers", &ProviderRow::custom_headers),
                                             column("icon", &ProviderRow::icon),
                                             column("builtin_id", &ProviderRow::builtin_id),
                                             column("sort_order", &ProviderRow::sort_order),
                                             column("created_at", &ProviderRow::created_at),
                                             column("updated_at", &ProviderRow::updated_at)};
};

}  // namespace tarsk::core
