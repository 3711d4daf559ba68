#pragma once

// Reading one web-search provider (`search_providers`) as the record the
// interface receives.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "core/entity/search_providers.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// A web-search provider as the interface sees it: whether a key is stored,
// never the key.
//
// JSON form, keys in this order: id, name, providerType, endpoint, hasApiKey,
// enabled, region, language, safeSearch, resultLimit, timeoutMs; an unset
// optional member is written as null.
struct SearchProvider {
  std::string id;
  std::string name;
  std::string provider_type;
  std::optional<std::string> endpoint;
  bool has_api_key = false;
  bool enabled = false;
  std::optional<std::string> region;
  std::optional<std::string> language;
  std::optional<bool> safe_search;
  std::int32_t result_limit = 0;
  std::int32_t timeout_ms = 0;

  nlohmann::ordered_json to_json() const;
  bool operator==(const SearchProvider&) const = default;
};

// The record of a stored row: texts and numbers copied; `has_api_key` when
// the key reference is present and not empty; `enabled` when the column is
// not 0; `safe_search` none for NULL, else whether it is not 0.
SearchProvider search_provider_from_model(const SearchProviderRow& row);

// NotFound "SearchProvider {id}" without a row.
Result<SearchProvider> get_search_provider_record(const DbPool& pool, std::string_view id);

}  // namespace tarsk::core
