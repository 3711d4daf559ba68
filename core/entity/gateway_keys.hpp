#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// An API key that programs present to the local gateway. The plain key is
// never stored: only its hash, its shown form and a copy encrypted with the
// master key. Timestamps are Unix seconds.
struct GatewayKeyRow {
  std::string id;
  std::string name;
  // SHA-256 of the plain key, 64 lower-case hexadecimal digits.
  std::string key_hash;
  // First four characters, "...", last four ("****" for short keys).
  std::string key_prefix;
  std::int32_t enabled = 0;  // flag: non-zero is true
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used_at;
  std::optional<std::string> encrypted_key;
};

template <>
struct entity::EntityDef<GatewayKeyRow> {
  static constexpr std::string_view table = "gateway_keys";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &GatewayKeyRow::id),
                 column("name", &GatewayKeyRow::name),
                 column("key_hash", &GatewayKeyRow::key_hash),
                 column("key_prefix", &GatewayKeyRow::key_prefix),
                 column("enabled", &GatewayKeyRow::enabled),
                 column("created_at", &GatewayKeyRow::created_at),
                 column("last_used_at", &GatewayKeyRow::last_used_at),
                 column("encrypted_key", &GatewayKeyRow::encrypted_key)};
};

}  // namespace tarsk::core
