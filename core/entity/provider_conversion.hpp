#pragma once

// The conversions between the provider records (core/types/provider_config.hpp)
// and their stored `providers` and `provider_keys` rows.
//
//   ProviderConfig provider = provider_config_from_row(row, keys, models);

#include <vector>

#include "core/entity/provider_keys.hpp"
#include "core/entity/providers.hpp"
#include "core/types/model.hpp"
#include "core/types/provider_config.hpp"

namespace tarsk::core {

// The record of a stored key row; `enabled` is true when the integer is not 0.
ProviderKey provider_key_from_row(const ProviderKeyRow& row);
// The row of a key record (enabled as 1 or 0).
ProviderKeyRow provider_key_to_row(const ProviderKey& key);

// Assembles the record of a stored provider row with the keys and models the
// caller loaded, kept in the caller's order. The type reads through
// `ProviderType::from_stored` (unknown text is `custom`); a `proxy_config`
// that is NULL or does not read as a proxy gives none, silently; every other
// column is copied unchanged. Never fails.
ProviderConfig provider_config_from_row(const ProviderRow& row, std::vector<ProviderKey> keys,
                                        std::vector<Model> models);

}  // namespace tarsk::core
