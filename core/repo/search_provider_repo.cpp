/*
 * Looks up one search provider by its exact id and turns the row into a SearchProvider, which can
 * then be written as JSON. The stored key reference goes no further than the row: the provider and
 * its JSON say only whether one is set.
 */
#include "core/repo/search_provider_repo.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "core/entity/entity.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;
using base::json::optional_json;

}  // namespace

// The ordered JSON type keeps keys in the order they are assigned here. Optional fields are
// assigned too, so their keys are present even without a value.
Json SearchProvider::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["providerType"] = provider_type;
  out["endpoint"] = optional_json(endpoint);
  out["hasApiKey"] = has_api_key;
  out["enabled"] = enabled;
  out["region"] = optional_json(region);
  out["language"] = optional_json(language);
  out["safeSearch"] = optional_json(safe_search);
  out["resultLimit"] = result_limit;
  out["timeoutMs"] = timeout_ms;
  return out;
}

SearchProvider search_provider_from_model(const SearchProviderRow& row) {
  SearchProvider provider;
  provider.id = row.id;
  provider.name = row.name;
  provider.provider_type = row.provider_type;
  provider.endpoint = row.endpoint;
  // A null reference and an empty one both count as having no key.
  provider.has_api_key = row.api_key_ref && !row.api_key_ref->empty();
  provider.enabled = row.enabled != 0;
  provider.region = row.region;
  provider.language = row.language;
  // Keeps three states apart: null stays unset, 0 becomes false and any other number true.
  if (row.safe_search) provider.safe_search = *row.safe_search != 0;
  provider.result_limit = row.result_limit;
  provider.timeout_ms = row.timeout_ms;
  return provider;
}

Result<SearchProvider> get_search_provider_record(const DbPool& pool, std::string_view id) {
  auto lease = TRY(pool.acquire());
  auto row = TRY(entity::find<SearchProviderRow>()
                     .where(entity::col(&SearchProviderRow::id) + " = ?", std::string(id))
                     .one(*lease));
  // A query that finds nothing is not a failure in itself, so the empty result is turned into
  // NotFound here; TRY has already passed on pool and query errors.
  if (!row) return std::unexpected(CoreError::not_found(fmt::format("SearchProvider {}", id)));
  return search_provider_from_model(*row);
}

}  // namespace tarsk::core
