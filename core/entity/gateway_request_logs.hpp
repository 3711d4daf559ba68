/*
 * Maps the gateway's request log table to a struct, so that the templates in entity.hpp can build
 * its SQL and decode its rows. The struct holds the values and the EntityDef specialization ties
 * its members to column names, so both must change together with the table.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One request the gateway handled. `key_name` is copied from the key at the
// time of the request, so the log keeps it after the key is deleted.
// `created_at` is Unix seconds.
struct GatewayRequestLogRow {
  std::string id;
  std::string key_id;
  std::string key_name;
  std::string method;
  std::string path;
  // The optional members accept NULL; in the others a NULL makes decoding the row fail.
  std::optional<std::string> model;
  std::optional<std::string> provider_id;
  std::int32_t status_code = 0;
  // Stored values outside 32 bits are rejected when read; in milliseconds that limit is about 24.8
  // days.
  std::int32_t duration_ms = 0;
  std::int32_t request_tokens = 0;
  std::int32_t response_tokens = 0;
  std::optional<std::string> error_message;
  std::int64_t created_at = 0;
};

template <>
struct entity::EntityDef<GatewayRequestLogRow> {
  static constexpr std::string_view table = "gateway_request_logs";
  static constexpr std::size_t key_columns = 1;
  // Decoding looks columns up by these names, and generated selects list them in this order. id
  // stays first because key_columns takes the key from the front.
  static constexpr auto columns =
      std::tuple{column("id", &GatewayRequestLogRow::id),
                 column("key_id", &GatewayRequestLogRow::key_id),
                 column("key_name", &GatewayRequestLogRow::key_name),
                 column("method", &GatewayRequestLogRow::method),
                 column("path", &GatewayRequestLogRow::path),
                 column("model", &GatewayRequestLogRow::model),
                 column("provider_id", &GatewayRequestLogRow::provider_id),
                 column("status_code", &GatewayRequestLogRow::status_code),
                 column("duration_ms", &GatewayRequestLogRow::duration_ms),
                 column("request_tokens", &GatewayRequestLogRow::request_tokens),
                 column("response_tokens", &GatewayRequestLogRow::response_tokens),
                 column("error_message", &GatewayRequestLogRow::error_message),
                 column("created_at", &GatewayRequestLogRow::created_at)};
};

}  // namespace tarsk::core
