#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// The token counts of one answered gateway request. `id` is assigned by the
// database: an insert leaves it unset and reads it from the returned row.
// Ids of deleted rows are not handed out again. `created_at` is Unix seconds.
struct GatewayUsageRow {
  std::int64_t id = 0;
  std::string key_id;
  std::string provider_id;
  std::optional<std::string> model_id;
  std::int32_t request_tokens = 0;
  std::int32_t response_tokens = 0;
  std::int64_t created_at = 0;
};

template <>
struct entity::EntityDef<GatewayUsageRow> {
  static constexpr std::string_view table = "gateway_usage";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &GatewayUsageRow::id),
                 column("key_id", &GatewayUsageRow::key_id),
                 column("provider_id", &GatewayUsageRow::provider_id),
                 column("model_id", &GatewayUsageRow::model_id),
                 column("request_tokens", &GatewayUsageRow::request_tokens),
                 column("response_tokens", &GatewayUsageRow::response_tokens),
                 column("created_at", &GatewayUsageRow::created_at)};
};

}  // namespace tarsk::core
