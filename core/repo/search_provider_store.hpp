#pragma once

// Writing web-search providers (`search_providers`): list, create, merge an
// update, delete. The key is stored only encrypted with the master key;
// an empty key is stored as an empty text (which counts as no key).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/repo/search_provider_repo.hpp"

namespace tarsk::core {

// The `input` of create and update. An object or an array of at most ten
// values in this order; unknown keys ignored, a repeated key or a wrong
// type refused. `name` and `providerType` default to empty text and take
// no null; null counts as absent for the others.
struct SearchProviderInput {
  std::string name;
  std::string provider_type;
  std::optional<std::string> endpoint;
  std::optional<std::string> api_key;
  std::optional<bool> enabled;
  std::optional<std::string> region;
  std::optional<std::string> language;
  std::optional<bool> safe_search;
  std::optional<std::int32_t> result_limit;
  std::optional<std::int32_t> timeout_ms;

  static base::json::ReadResult<SearchProviderInput> from_json(const nlohmann::ordered_json& v);
};

// Every provider, disabled ones too, by name in byte order.
Result<std::vector<SearchProvider>> list_search_providers(const DbPool& pool);

// Defaults: enabled, 10 results, 5000 ms, safe search unset. Numbers are
// stored unbounded.
Result<SearchProvider> create_search_provider(const DbPool& pool, const MasterKey& key,
                                              const SearchProviderInput& input);

// Name and type replaced only by non-empty texts; endpoint, key, region and
// language whenever present (an empty text included, never back to null);
// the flags and numbers when present. The read and the write are one
// transaction, so overlapping updates never drop each other's fields.
// NotFound "SearchProvider {id}".
Result<SearchProvider> update_search_provider(const DbPool& pool, const MasterKey& key,
                                              std::string_view id,
                                              const SearchProviderInput& input);

// NotFound "SearchProvider {id}" when no row went.
Result<void> delete_search_provider(const DbPool& pool, std::string_view id);

// The stored provider row and its decrypted key (empty when none is
// stored); none without a row. A key that does not decrypt is the Crypto
// error of `decrypt_secret`.
struct SearchProviderWithKey {
  SearchProviderRow row;
  std::string api_key;
};
Result<std::optional<SearchProviderWithKey>> load_search_provider_with_key(const DbPool& pool,
                                                                           const MasterKey& key,
                                                                           std::string_view id);

}  // namespace tarsk::core
