/*
 * Keeps web-search providers in their table and converts between the interface's input, the stored
 * row and the record given back. A key from the input goes through `key_reference`, which encrypts
 * it before a row takes it; `load_search_provider_with_key` is the one path here that decrypts it
 * again. Create and update write the row in an inner scope that ends by giving the connection
 * back, then read the record anew from the pool, so what they return is what the table holds.
 */
#include "core/repo/search_provider_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/entity/entity.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using json::Json;
using json::member;
using Row = SearchProviderRow;
using In = SearchProviderInput;

// The order of the entries is also that of the array form of the input, where `["Exa","exa"]`
// gives name and type, so a new member belongs at the end.
constexpr auto kInputTable =
    json::record_table<In>("CreateSearchProviderInput",
                           {
                               member<&In::name, json::read_string>({"name"}),
                               member<&In::provider_type, json::read_string>({"providerType"}),
                               member<&In::endpoint, json::read_optional_string>({"endpoint"}),
                               member<&In::api_key, json::read_optional_string>({"apiKey"}),
                               member<&In::enabled, json::read_optional_bool>({"enabled"}),
                               member<&In::region, json::read_optional_string>({"region"}),
                               member<&In::language, json::read_optional_string>({"language"}),
                               member<&In::safe_search, json::read_optional_bool>({"safeSearch"}),
                               member<&In::result_limit, json::read_optional_i32>({"resultLimit"}),
                               member<&In::timeout_ms, json::read_optional_i32>({"timeoutMs"}),
                           });

CoreError not_found(std::string_view id) {
  return CoreError::not_found(fmt::format("SearchProvider {}", id));
}

// A non-empty key encrypted; absent and empty pass unchanged.
Result<std::optional<std::string>> key_reference(const MasterKey& key,
                                                 const std::optional<std::string>& api_key) {
  // Readers take an empty reference for no key, so an empty text must stay empty. In an update it
  // thereby clears the stored key, where an absent one keeps it.
  if (!api_key || api_key->empty()) return api_key;
  return std::optional(TRY(encrypt_secret(*api_key, key)));
}

// Works on the caller's connection, so that an update reads within its own transaction.
Result<std::optional<Row>> find_row(base::sqlite::Connection& conn, std::string_view id) {
  return entity::find_by_id<Row>(conn, std::string(id));
}

}  // namespace

json::ReadResult<In> SearchProviderInput::from_json(const Json& v) { return kInputTable.read(v); }

Result<std::vector<SearchProvider>> list_search_providers(const DbPool& pool) {
  auto conn = TRY(pool.acquire());
  auto rows = TRY(entity::find<Row>().order_by(entity::col(&Row::name) + " ASC").all(*conn));
  std::vector<SearchProvider> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(search_provider_from_model(row));
  return out;
}

Result<SearchProvider> create_search_provider(const DbPool& pool, const MasterKey& key,
                                              const SearchProviderInput& input) {
  auto key_ref = TRY(key_reference(key, input.api_key));
  Row row;
  row.id = new_uuid();
  row.name = input.name;
  row.provider_type = input.provider_type;
  row.endpoint = input.endpoint;
  row.api_key_ref = std::move(key_ref);
  row.enabled = input.enabled.value_or(true) ? 1 : 0;
  row.region = input.region;
  row.language = input.language;
  // Left out, the column stays NULL, which tells unset from off.
  if (input.safe_search) row.safe_search = *input.safe_search ? 1 : 0;
  row.result_limit = input.result_limit.value_or(10);
  row.timeout_ms = input.timeout_ms.value_or(5000);
  {
    auto conn = TRY(pool.acquire());
    TRY(entity::insert(*conn, entity::Active<Row>::unchanged(row).set_all()));
  }
  return get_search_provider_record(pool, row.id);
}

Result<SearchProvider> update_search_provider(const DbPool& pool, const MasterKey& key,
                                              std::string_view id,
                                              const SearchProviderInput& input) {
  auto key_ref = TRY(key_reference(key, input.api_key));
  {
    auto conn = TRY(pool.acquire());
    // Takes SQLite's write lock before the read. The whole row is written back below, so a change
    // another writer made between the two would otherwise be overwritten with old values.
    auto tx = TRY(base::sqlite::Transaction::begin_immediate(*conn));
    auto stored = TRY(find_row(*conn, id));
    // Leaving without a commit rolls the transaction back.
    if (!stored) return std::unexpected(not_found(id));
    Row row = std::move(*stored);
    if (!input.name.empty()) row.name = input.name;
    if (!input.provider_type.empty()) row.provider_type = input.provider_type;
    if (input.endpoint) row.endpoint = input.endpoint;
    if (key_ref) row.api_key_ref = std::move(key_ref);
    if (input.region) row.region = input.region;
    if (input.language) row.language = input.language;
    // Presence is tested first, then the value: a present false must write 0.
    if (input.enabled) row.enabled = *input.enabled ? 1 : 0;
    if (input.safe_search) row.safe_search = *input.safe_search ? 1 : 0;
    if (input.result_limit) row.result_limit = *input.result_limit;
    if (input.timeout_ms) row.timeout_ms = *input.timeout_ms;
    TRY(entity::update(*conn, entity::Active<Row>::unchanged(std::move(row)).set_all()));
    // The read after this block may use another connection, which sees the new row only once it is
    // committed.
    TRY(tx.commit());
  }
  return get_search_provider_record(pool, id);
}

Result<void> delete_search_provider(const DbPool& pool, std::string_view id) {
  auto conn = TRY(pool.acquire());
  const auto removed = TRY(entity::delete_by_id<Row>(*conn, std::string(id)));
  if (removed == 0) return std::unexpected(not_found(id));
  return {};
}

Result<std::optional<SearchProviderWithKey>> load_search_provider_with_key(const DbPool& pool,
                                                                           const MasterKey& key,
                                                                           std::string_view id) {
  std::optional<Row> row;
  {
    // The connection goes back to the pool before the decryption.
    auto conn = TRY(pool.acquire());
    row = TRY(find_row(*conn, id));
  }
  if (!row) return std::nullopt;
  SearchProviderWithKey out;
  if (row->api_key_ref && !row->api_key_ref->empty())
    out.api_key = TRY(decrypt_secret(*row->api_key_ref, key));
  // Moved last, since the decryption above reads the key reference from `row`.
  out.row = std::move(*row);
  return std::optional(std::move(out));
}

}  // namespace tarsk::core
