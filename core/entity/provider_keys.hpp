/*
 * Maps the provider_keys table onto a plain struct. The struct carries one row's values, and the
 * EntityDef specialization pairs each column name with its member, so the shared entity code can
 * read and write rows without code written for this type.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One encrypted API key (or Bedrock credential) of a provider. The provider's
// active key is its enabled key with the lowest `rotation_index`.
struct ProviderKeyRow {
  std::string id;
  std::string provider_id;
  std::string key_encrypted;
  std::string key_prefix;
  std::int32_t enabled = 0;
  std::optional<std::int64_t> last_validated_at;
  std::optional<std::string> last_error;
  // Lower goes first: with enabled keys at 0 and 2, the key at 0 is active, and once that one is
  // disabled the key at 2 takes over.
  std::int32_t rotation_index = 0;
  std::int64_t created_at = 0;
};

template <>
struct entity::EntityDef<ProviderKeyRow> {
  static constexpr std::string_view table = "provider_keys";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &ProviderKeyRow::id),
                 column("provider_id", &ProviderKeyRow::provider_id),
                 column("key_encrypted", &ProviderKeyRow::key_encrypted),
                 column("key_prefix", &ProviderKeyRow::key_prefix),
                 column("enabled", &ProviderKeyRow::enabled),
                 column("last_validated_at", &ProviderKeyRow::last_validated_at),
                 column("last_error", &ProviderKeyRow::last_error),
                 column("rotation_index", &ProviderKeyRow::rotation_index),
                 column("created_at", &ProviderKeyRow::created_at)};
};

}  // namespace tarsk::core
