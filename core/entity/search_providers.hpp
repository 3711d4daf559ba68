/*
 * Binds the search_providers table to SearchProviderRow, with the EntityDef tuple naming the
 * member behind each column.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One configured web search service.
struct SearchProviderRow {
  std::string id;
  std::string name;
  std::string provider_type;  // "tavily", "exa", "bocha" or "zhipu"
  std::optional<std::string> endpoint;
  std::optional<std::string> api_key_ref;  // encrypted with the master key
  std::int32_t enabled = 0;
  std::optional<std::string> region;
  std::optional<std::string> language;
  // NULL and 0 are different states here, hence the optional around a number.
  std::optional<std::int64_t> safe_search;
  // The zero belongs to the struct, not to the table. The column default applies only when an
  // insert leaves this field unset, so writing a default-constructed row in full would store 0
  // instead of 10; timeout_ms behaves the same way.
  std::int32_t result_limit = 0;  // column default 10
  std::int32_t timeout_ms = 0;    // column default 5000
};

template <>
struct entity::EntityDef<SearchProviderRow> {
  static constexpr std::string_view table = "search_providers";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &SearchProviderRow::id),
                 column("name", &SearchProviderRow::name),
                 column("provider_type", &SearchProviderRow::provider_type),
                 column("endpoint", &SearchProviderRow::endpoint),
                 column("api_key_ref", &SearchProviderRow::api_key_ref),
                 column("enabled", &SearchProviderRow::enabled),
                 column("region", &SearchProviderRow::region),
                 column("language", &SearchProviderRow::language),
                 column("safe_search", &SearchProviderRow::safe_search),
                 column("result_limit", &SearchProviderRow::result_limit),
                 column("timeout_ms", &SearchProviderRow::timeout_ms)};
};

}  // namespace tarsk::core
