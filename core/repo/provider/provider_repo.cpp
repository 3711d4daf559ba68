/*
 * Maps providers, their API keys and their models between SQLite rows and domain records. Where a
 * function has two overloads, the pool one leases a connection and hands it to the connection one,
 * so the same code can join a caller's transaction. Single-row edits read the row, deal with a
 * missing id, set columns on an `Active` row and update it. Model lists are checked, then deleted
 * and reinserted inside an immediate transaction. `TRY` leaves a function at the first error,
 * which is why each commit stands after the writes it covers.
 */
#include "core/repo/provider/provider_repo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/entity/builtin_model_deletions.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/model_conversion.hpp"
#include "core/entity/provider_conversion.hpp"
#include "core/entity/provider_keys.hpp"
#include "core/entity/providers.hpp"
#include "core/repo/provider/builtin_templates.hpp"
#include "core/repo/provider/provider_rules.hpp"

namespace tarsk::core {
namespace {

using base::sqlite::Connection;
using base::sqlite::Transaction;

CoreError provider_not_found(std::string_view id) {
  return CoreError::not_found(fmt::format("Provider {}", id));
}

CoreError key_not_found(std::string_view id) {
  return CoreError::not_found(fmt::format("ProviderKey {}", id));
}

CoreError model_not_found(std::string_view provider_id, std::string_view model_id) {
  return CoreError::not_found(fmt::format("Model {}/{}", provider_id, model_id));
}

// A missing row is an empty optional here, not an error, so the caller decides what absence means.
// A database failure still arrives as an error through the `Result`.
Result<std::optional<ProviderRow>> find_provider_row(Connection& conn, std::string_view id) {
  return entity::find<ProviderRow>()
      .where(entity::col(&ProviderRow::id) + " = ?", std::string(id))
      .one(conn);
}

// Callers treat an empty optional differently: the edits turn it into NotFound, while
// `record_key_validation` accepts it and returns success.
Result<std::optional<ProviderKeyRow>> find_key_row(Connection& conn, std::string_view id) {
  return entity::find<ProviderKeyRow>()
      .where(entity::col(&ProviderKeyRow::id) + " = ?", std::string(id))
      .one(conn);
}

// Lets the key writes read back their result on the connection they already hold. Going through
// `get_provider_key` would lease a second one from the pool while the first is still out.
Result<ProviderKey> get_provider_key_on(Connection& conn, std::string_view key_id) {
  auto row = TRY(find_key_row(conn, key_id));
  if (!row) return std::unexpected(key_not_found(key_id));
  return provider_key_from_row(*row);
}

// A list may not name one model twice: the rows are keyed by
// (provider_id, model_id).
Result<void> check_unique_model_ids(const std::vector<Model>& models) {
  // Holds views into `models`, not copies; the list outlives the set, so the views stay valid.
  std::set<std::string_view> seen;
  for (const Model& model : models) {
    // `insert` reports false in `second` when the id is already in the set. For the ids a, b, a
    // the third insert fails and the error names a.
    if (!seen.insert(model.model_id).second) {
      return std::unexpected(CoreError::validation(
          fmt::format("Model id '{}' appears more than once in the list", model.model_id)));
    }
  }
  return {};
}

// Needs no connection, so both list writes call it before leasing one. Aliases are checked first:
// a list with a bad alias and a repeated id reports the alias error.
Result<void> validate_model_list(const std::vector<Model>& models) {
  TRY(validate_model_aliases(models));
  return check_unique_model_ids(models);
}

// The row step deletes the old list before inserting the new one, so it must run inside a
// transaction: a failed insert would otherwise leave the provider with part of its list.
Result<void> replace_models_on(Connection& conn, std::string_view provider_id,
                               const std::vector<Model>& models) {
  auto tx = TRY(Transaction::begin_immediate(conn));
  TRY(write_provider_model_rows(conn, provider_id, models));
  TRY(tx.commit());
  return {};
}

}  // namespace

// ---- Reads ----

Result<ProviderConfig> get_provider(const DbPool& pool, std::string_view provider_id) {
  auto lease = TRY(pool.acquire());
  return get_provider(*lease, provider_id);
}

// The row is checked before the lists are read, because the list functions return an empty list
// for an unknown id and could not tell it from a provider without keys or models.
Result<ProviderConfig> get_provider(Connection& conn, std::string_view provider_id) {
  auto row = TRY(find_provider_row(conn, provider_id));
  if (!row) return std::unexpected(provider_not_found(provider_id));
  auto keys = TRY(list_provider_keys(conn, provider_id));
  auto models = TRY(list_provider_models(conn, provider_id));
  return provider_config_from_row(*row, std::move(keys), std::move(models));
}

// Costs one query where `get_provider` needs three. The empty lists in the result therefore do not
// mean that the provider has no keys or models.
Result<ProviderConfig> get_provider_without_lists(Connection& conn, std::string_view provider_id) {
  auto row = TRY(find_provider_row(conn, provider_id));
  if (!row) return std::unexpected(provider_not_found(provider_id));
  return provider_config_from_row(*row, {}, {});
}

Result<void> require_provider(Connection& conn, std::string_view provider_id) {
  // Two outcomes are told apart here: a failed query leaves through `TRY` with its own error, and
  // an empty optional becomes NotFound.
  if (!TRY(find_provider_row(conn, provider_id)))
    return std::unexpected(provider_not_found(provider_id));
  return {};
}

Result<void> require_provider(const DbPool& pool, std::string_view provider_id) {
  auto lease = TRY(pool.acquire());
  return require_provider(*lease, provider_id);
}

Result<ProviderKey> get_active_provider_key(const DbPool& pool, std::string_view provider_id) {
  auto lease = TRY(pool.acquire());
  return get_active_provider_key(*lease, provider_id);
}

Result<ProviderKey> get_active_provider_key(Connection& conn, std::string_view provider_id) {
  // With key 0 disabled and keys 1 and 2 enabled, this picks key 1. Enabling key 0 again makes it
  // the active one at the next call, since no choice is remembered.
  auto row =
      TRY(entity::find<ProviderKeyRow>()
              .where(entity::col(&ProviderKeyRow::provider_id) + " = ?", std::string(provider_id))
              .where(entity::col(&ProviderKeyRow::enabled) + " = 1")
              .order_by(entity::col(&ProviderKeyRow::rotation_index) + " ASC")
              .one(conn));
  if (!row) {
    return std::unexpected(
        CoreError::not_found(fmt::format("No active key for provider {}", provider_id)));
  }
  return provider_key_from_row(*row);
}

Result<Model> get_provider_model(const DbPool& pool, std::string_view provider_id,
                                 std::string_view model_id) {
  auto lease = TRY(pool.acquire());
  // The row key has two parts, provider id first and model id second. Both are strings, so
  // swapping them would still compile and simply find nothing.
  auto row =
      TRY(entity::find_by_id<ModelRow>(*lease, std::string(provider_id), std::string(model_id)));
  if (!row) return std::unexpected(model_not_found(provider_id, model_id));
  return model_from_row(*row);
}

Result<std::vector<ProviderKey>> list_provider_keys(const DbPool& pool,
                                                    std::string_view provider_id) {
  auto lease = TRY(pool.acquire());
  return list_provider_keys(*lease, provider_id);
}

// Uses the same order as `get_active_provider_key`, so the list shows the keys in the order in
// which they would be picked.
Result<std::vector<ProviderKey>> list_provider_keys(Connection& conn,
                                                    std::string_view provider_id) {
  auto rows =
      TRY(entity::find<ProviderKeyRow>()
              .where(entity::col(&ProviderKeyRow::provider_id) + " = ?", std::string(provider_id))
              .order_by(entity::col(&ProviderKeyRow::rotation_index) + " ASC")
              .all(conn));
  std::vector<ProviderKey> keys;
  keys.reserve(rows.size());
  for (const ProviderKeyRow& row : rows) keys.push_back(provider_key_from_row(row));
  return keys;
}

Result<std::vector<Model>> list_provider_models(const DbPool& pool, std::string_view provider_id) {
  auto lease = TRY(pool.acquire());
  return list_provider_models(*lease, provider_id);
}

Result<std::vector<Model>> list_provider_models(Connection& conn, std::string_view provider_id) {
  auto rows = TRY(entity::find<ModelRow>()
                      .where(entity::col(&ModelRow::provider_id) + " = ?", std::string(provider_id))
                      .order_by(entity::col(&ModelRow::name) + " ASC")
                      .all(conn));
  std::vector<Model> models;
  models.reserve(rows.size());
  for (const ModelRow& row : rows) models.push_back(model_from_row(row));
  return models;
}

Result<std::vector<ProviderConfig>> list_stored_provider_configs(const DbPool& pool) {
  auto lease = TRY(pool.acquire());
  return list_stored_provider_configs(*lease);
}

// Runs one query for the providers and two more for each of them, so ten providers take 21
// queries.
Result<std::vector<ProviderConfig>> list_stored_provider_configs(Connection& conn) {
  // The second sort key matters because new providers are stored with `sort_order` 0. With A at 0
  // and B at 1, a later C also gets 0 and is listed first: C, A, B.
  auto rows = TRY(entity::find<ProviderRow>()
                      .order_by(entity::col(&ProviderRow::sort_order) + " ASC")
                      .order_by(entity::col(&ProviderRow::created_at) + " DESC")
                      .all(conn));
  std::vector<ProviderConfig> providers;
  providers.reserve(rows.size());
  for (const ProviderRow& row : rows) {
    auto keys = TRY(list_provider_keys(conn, row.id));
    auto models = TRY(list_provider_models(conn, row.id));
    providers.push_back(provider_config_from_row(row, std::move(keys), std::move(models)));
  }
  return providers;
}

// ---- Providers ----

Result<ProviderConfig> create_provider_record(const DbPool& pool,
                                              const CreateProviderInput& input) {
  auto lease = TRY(pool.acquire());
  return create_provider_record(*lease, input);
}

Result<ProviderConfig> create_provider_record(Connection& conn, const CreateProviderInput& input) {
  const std::string id = new_uuid();
  const std::int64_t now = base::time::now_unix_seconds();
  // Resolved before the insert, so a Bedrock input without a region returns its error with nothing
  // stored.
  auto region = TRY(normalize_aws_region(input.provider_type, input.aws_region));

  entity::Active<ProviderRow> row;
  row.set(&ProviderRow::id, id)
      .set(&ProviderRow::name, input.name)
      .set(&ProviderRow::provider_type, std::string(input.provider_type.as_str()))
      .set(&ProviderRow::api_host, input.api_host)
      .set(&ProviderRow::api_path, input.api_path)
      .set(&ProviderRow::aws_region, std::move(region))
      .set(&ProviderRow::enabled, input.enabled ? 1 : 0)
      .set(&ProviderRow::proxy_config, std::optional<std::string>())
      .set(&ProviderRow::custom_headers, std::optional<std::string>())
      .set(&ProviderRow::icon, std::optional<std::string>())
      .set(&ProviderRow::builtin_id, input.builtin_id)
      .set(&ProviderRow::sort_order, 0)
      .set(&ProviderRow::created_at, now)
      .set(&ProviderRow::updated_at, now);
  TRY(entity::insert(conn, row));
  // Reads the row back on the same connection, so the caller gets the provider as stored, and an
  // open transaction of the caller sees its own insert.
  return get_provider(conn, id);
}

Result<ProviderConfig> update_provider_record(const DbPool& pool, std::string_view provider_id,
                                              const UpdateProviderInput& input) {
  auto lease = TRY(pool.acquire());
  return update_provider_record(*lease, provider_id, input);
}

Result<ProviderConfig> update_provider_record(Connection& conn, std::string_view provider_id,
                                              const UpdateProviderInput& input) {
  // Serves two ends: it refuses an unknown id, and it supplies the decoded values that stand in
  // for fields the input leaves out.
  const ProviderConfig current = TRY(get_provider(conn, provider_id));
  const std::int64_t now = base::time::now_unix_seconds();

  const ProviderType new_type = input.provider_type.value_or(current.provider_type);
  const bool was_bedrock = current.provider_type == ProviderType::bedrock;
  const bool is_bedrock = new_type == ProviderType::bedrock;
  // Differs only when the change crosses the Bedrock border, in either direction. Bedrock to
  // Bedrock gives true and true and passes, as does a change between two other types.
  if (was_bedrock != is_bedrock) {
    return std::unexpected(CoreError::validation(
        "AWS Bedrock providers cannot be converted to or from API-key providers"));
  }

  // The stored region stands in when the input has none, so renaming a Bedrock provider stored
  // with eu-west-1 checks eu-west-1 again and does not fail for a missing region.
  const std::optional<std::string>& candidate_region =
      input.aws_region ? *input.aws_region : current.aws_region;
  auto region = TRY(normalize_aws_region(new_type, candidate_region));

  const std::optional<ProviderProxyConfig>& proxy =
      input.proxy_config ? input.proxy_config : current.proxy_config;
  // Stays empty when neither the input nor the stored provider has a proxy, and the column is then
  // written without a value.
  std::optional<std::string> proxy_text;
  if (proxy) proxy_text = proxy_config_to_text(*proxy);

  // `current` is the decoded form, while the update needs the raw row with its columns. The second
  // check covers a row that went away between the two reads.
  auto stored = TRY(find_provider_row(conn, provider_id));
  if (!stored) return std::unexpected(provider_not_found(provider_id));

  auto row = entity::Active<ProviderRow>::unchanged(std::move(*stored));
  row.set(&ProviderRow::name, input.name.value_or(current.name))
      .set(&ProviderRow::provider_type, std::string(new_type.as_str()))
      .set(&ProviderRow::api_host, input.api_host.value_or(current.api_host))
      .set(&ProviderRow::aws_region, std::move(region))
      .set(&ProviderRow::enabled, input.enabled.value_or(current.enabled) ? 1 : 0)
      .set(&ProviderRow::proxy_config, std::move(proxy_text))
      .set(&ProviderRow::updated_at, now);
  // Path, headers, icon and order are touched only when the input carries them, so their stored
  // column values otherwise stay exactly as they are, without passing through the decoded form.
  if (input.api_path) row.set(&ProviderRow::api_path, std::optional<std::string>(*input.api_path));
  if (input.custom_headers) {
    row.set(&ProviderRow::custom_headers, std::optional<std::string>(*input.custom_headers));
  }
  if (input.icon) row.set(&ProviderRow::icon, std::optional<std::string>(*input.icon));
  if (input.sort_order) row.set(&ProviderRow::sort_order, *input.sort_order);
  TRY(entity::update(conn, row));
  return get_provider(conn, provider_id);
}

Result<bool> delete_provider_record(const DbPool& pool, std::string_view provider_id) {
  auto lease = TRY(pool.acquire());
  const std::int64_t deleted =
      TRY(entity::delete_by_id<ProviderRow>(*lease, std::string(provider_id)));
  return deleted > 0;
}

// Skips `update_provider_record` and with it the type and region checks, so the switch works
// whatever region the row holds.
Result<void> set_provider_enabled(const DbPool& pool, std::string_view provider_id, bool enabled) {
  auto lease = TRY(pool.acquire());
  Connection& conn = *lease;
  auto stored = TRY(find_provider_row(conn, provider_id));
  if (!stored) return std::unexpected(provider_not_found(provider_id));
  auto row = entity::Active<ProviderRow>::unchanged(std::move(*stored));
  row.set(&ProviderRow::enabled, enabled ? 1 : 0)
      .set(&ProviderRow::updated_at, base::time::now_unix_seconds());
  TRY(entity::update(conn, row));
  return {};
}

Result<void> write_provider_order(const DbPool& pool,
                                  const std::vector<std::string>& provider_ids) {
  auto lease = TRY(pool.acquire());
  return write_provider_order(*lease, provider_ids);
}

Result<void> write_provider_order(Connection& conn, const std::vector<std::string>& provider_ids) {
  // Taken once, so all providers moved by one call share the same `updated_at`.
  const std::int64_t now = base::time::now_unix_seconds();
  const std::string sql = "UPDATE " + entity::table_name<ProviderRow>() +
                          " SET \"sort_order\" = ?1, \"updated_at\" = ?2 WHERE " +
                          entity::col(&ProviderRow::id) + " = ?3";
  // A transaction of our own, unless the caller has one open.
  std::optional<Transaction> tx;
  // SQLite refuses a BEGIN inside an open transaction. When the caller has one, `tx` stays empty
  // and the new positions become final with the caller's commit.
  if (!conn.in_transaction()) tx.emplace(TRY(Transaction::begin_immediate(conn)));
  // The list b, a stores b at 0 and a at 1. An id given twice keeps its last position: a, b, a
  // ends with a at 2 and b at 1.
  for (std::size_t i = 0; i < provider_ids.size(); ++i) {
    TRY(conn.run(sql, static_cast<std::int64_t>(i), now, provider_ids[i]));
  }
  if (tx) TRY(tx->commit());
  return {};
}

// ---- Model lists ----

Result<void> write_provider_model_rows(Connection& conn, std::string_view provider_id,
                                       const std::vector<Model>& models) {
  // Checked here as well because this function is public and may get a list that has not been
  // through `validate_model_list`. It must come before the delete, so that a refused list leaves
  // the old rows alone.
  TRY(check_unique_model_ids(models));
  TRY(conn.run(R"(DELETE FROM "models" WHERE "models"."provider_id" = ?1)", provider_id));
  for (const Model& model : models) {
    ModelRow columns = model_to_row(model);
    // The argument wins over the id inside the model, so a list copied from another provider lands
    // under this one, matching the rows just deleted.
    columns.provider_id = std::string(provider_id);
    auto row = entity::Active<ModelRow>::unchanged(std::move(columns));
    // The row starts out as unchanged, so its columns are all marked here for the insert to store
    // the complete record.
    row.set_all();
    TRY(entity::insert(conn, row));
  }
  return {};
}

Result<void> replace_provider_models(const DbPool& pool, std::string_view provider_id,
                                     const std::vector<Model>& models) {
  // A bad list is refused before a connection is leased or a write lock taken.
  TRY(validate_model_list(models));
  auto lease = TRY(pool.acquire());
  return replace_models_on(*lease, provider_id, models);
}

Result<void> save_provider_models(const DbPool& pool, std::string_view provider_id,
                                  const std::vector<Model>& models) {
  TRY(validate_model_list(models));
  auto lease = TRY(pool.acquire());
  Connection& conn = *lease;

  // The provider and its stored models are read inside the write
  // transaction, so that a save running at the same time cannot make the
  // marks disagree with the rows.
  auto tx = TRY(Transaction::begin_immediate(conn));
  auto row = TRY(find_provider_row(conn, provider_id));
  if (!row) return std::unexpected(provider_not_found(provider_id));

  // Stays empty for a provider without `builtin_id` and also when no template is found for the id.
  // In both cases the marks are left alone and the rows are still saved.
  std::optional<BuiltinProviderTemplate> builtin;
  if (row->builtin_id) builtin = find_builtin_provider_template(*row->builtin_id);
  if (builtin) {
    std::set<std::string> presets;
    for (const PresetModel& preset : builtin->models) presets.insert(preset.model_id);

    // Must be read before `write_provider_model_rows` runs, since that deletes the rows which show
    // what the provider had until now.
    const auto stored_models = TRY(list_provider_models(conn, provider_id));
    std::set<std::string> kept;
    for (const Model& model : models) {
      if (presets.contains(model.model_id)) kept.insert(model.model_id);
    }
    // With presets a, b, c, stored models a, b, x and a new list a, c, `kept` is a, c and
    // `removed` is b. The dropped x gets no mark because it is no preset. A preset in neither list
    // keeps whatever mark it has.
    std::set<std::string> removed;
    for (const Model& model : stored_models) {
      if (presets.contains(model.model_id) && !kept.contains(model.model_id)) {
        removed.insert(model.model_id);
      }
    }

    const std::int64_t now = base::time::now_unix_seconds();
    // Most saves may find no mark to delete, so the returned count is ignored; only a failing
    // statement stops the save. Marks are keyed by template id and model id, not by provider, so
    // providers stored from one template share them.
    for (const std::string& model_id : kept) {
      TRY(entity::delete_by_id<BuiltinModelDeletionRow>(conn, builtin->id, model_id));
    }
    for (const std::string& model_id : removed) {
      // The conflict clause lets a preset that is already marked take the new time, where a plain
      // insert would fail on the existing key and end the save.
      TRY(conn.run(
          R"(INSERT INTO "builtin_model_deletions" ("builtin_id", "model_id", "deleted_at") )"
          R"(VALUES (?1, ?2, ?3) ON CONFLICT ("builtin_id", "model_id") )"
          R"(DO UPDATE SET "deleted_at" = excluded."deleted_at")",
          builtin->id, model_id, now));
    }
  }
  // Comes after the marks but in the same transaction, so a failing insert also undoes the mark
  // changes.
  TRY(write_provider_model_rows(conn, provider_id, models));
  TRY(tx.commit());
  return {};
}

// ---- One model ----

namespace {

// Changes columns of one model row through `change` and returns the model
// as stored afterwards.
template <typename Change>
Result<Model> change_model_row(const DbPool& pool, std::string_view provider_id,
                               std::string_view model_id, Change&& change) {
  auto lease = TRY(pool.acquire());
  Connection& conn = *lease;
  auto stored =
      TRY(entity::find_by_id<ModelRow>(conn, std::string(provider_id), std::string(model_id)));
  if (!stored) return std::unexpected(model_not_found(provider_id, model_id));
  auto row = entity::Active<ModelRow>::unchanged(std::move(*stored));
  // Runs once, after the row is known to exist, and may set any column. No model validation
  // follows, so a caller that changes more than a flag or the overrides has to check its values
  // itself.
  std::forward<Change>(change)(row);
  // Builds the model from the row that `entity::update` returns, so no second read is needed.
  return model_from_row(TRY(entity::update(conn, row)));
}

}  // namespace

// The list writes delete and reinsert model rows, so a flag set here survives a later list write
// only if that list carries it. The same holds for the overrides.
Result<Model> set_provider_model_enabled(const DbPool& pool, std::string_view provider_id,
                                         std::string_view model_id, bool enabled) {
  return change_model_row(pool, provider_id, model_id, [&](entity::Active<ModelRow>& row) {
    row.set(&ModelRow::enabled, enabled ? 1 : 0);
  });
}

Result<Model> set_provider_model_overrides(const DbPool& pool, std::string_view provider_id,
                                           std::string_view model_id,
                                           const ModelParamOverrides& overrides) {
  std::string text = param_overrides_column(overrides);
  return change_model_row(pool, provider_id, model_id, [&](entity::Active<ModelRow>& row) {
    // Moving out of the captured `text` relies on `change_model_row` calling the lambda no more
    // than once.
    row.set(&ModelRow::param_overrides, std::optional<std::string>(std::move(text)));
  });
}

// ---- Keys ----

Result<ProviderKey> get_provider_key(const DbPool& pool, std::string_view key_id) {
  auto lease = TRY(pool.acquire());
  return get_provider_key_on(*lease, key_id);
}

Result<ProviderKey> add_provider_key_record(const DbPool& pool, std::string_view provider_id,
                                            std::string_view key_encrypted,
                                            std::string_view key_prefix) {
  const std::string id = new_uuid();
  const std::int64_t now = base::time::now_unix_seconds();
  auto lease = TRY(pool.acquire());
  Connection& conn = *lease;

  // An immediate transaction takes SQLite's write lock before the highest index is read. With a
  // lock taken only at the insert, two callers could both read 3 and both choose 4.
  auto tx = TRY(Transaction::begin_immediate(conn));
  std::int32_t rotation_index = 0;
  {
    // `MAX` without grouping yields one row even when the provider has no keys, with NULL as its
    // value. The optional is then empty and the index stays 0. For stored indexes 0, 1, 3 the new
    // key gets 4.
    auto highest = TRY(conn.prepare(
        R"(SELECT MAX("provider_keys"."rotation_index") AS "highest" FROM "provider_keys" )"
        R"(WHERE "provider_keys"."provider_id" = ?1)"));
    TRY(highest.bind_all(provider_id));
    TRY(highest.step());
    const auto max_index = TRY(highest.get_optional_int64("highest"));
    if (max_index) rotation_index = static_cast<std::int32_t>(*max_index + 1);
  }

  entity::Active<ProviderKeyRow> row;
  row.set(&ProviderKeyRow::id, id)
      .set(&ProviderKeyRow::provider_id, std::string(provider_id))
      .set(&ProviderKeyRow::key_encrypted, std::string(key_encrypted))
      .set(&ProviderKeyRow::key_prefix, std::string(key_prefix))
      .set(&ProviderKeyRow::enabled, 1)
      .set(&ProviderKeyRow::last_validated_at, std::optional<std::int64_t>())
      .set(&ProviderKeyRow::last_error, std::optional<std::string>())
      .set(&ProviderKeyRow::rotation_index, rotation_index)
      .set(&ProviderKeyRow::created_at, now);
  TRY(entity::insert(conn, row));
  TRY(tx.commit());
  // Runs after the commit on the connection still held, so the returned key is the stored one.
  return get_provider_key_on(conn, id);
}

Result<ProviderKey> update_provider_key_record(const DbPool& pool, std::string_view key_id,
                                               std::string_view key_encrypted,
                                               std::string_view key_prefix) {
  auto lease = TRY(pool.acquire());
  Connection& conn = *lease;
  auto stored = TRY(find_key_row(conn, key_id));
  if (!stored) return std::unexpected(key_not_found(key_id));
  auto row = entity::Active<ProviderKeyRow>::unchanged(std::move(*stored));
  // The check time and error belong to the old secret and would say something untested about the
  // new one, so they are cleared in the same update that replaces it.
  row.set(&ProviderKeyRow::key_encrypted, std::string(key_encrypted))
      .set(&ProviderKeyRow::key_prefix, std::string(key_prefix))
      .set(&ProviderKeyRow::last_validated_at, std::optional<std::int64_t>())
      .set(&ProviderKeyRow::last_error, std::optional<std::string>());
  TRY(entity::update(conn, row));
  return get_provider_key_on(conn, key_id);
}

// The remaining keys are not renumbered. Deleting the middle of 0, 1, 2 leaves 0 and 2, while
// deleting 2 lets the next added key take 2 again.
Result<bool> delete_provider_key_record(const DbPool& pool, std::string_view key_id) {
  auto lease = TRY(pool.acquire());
  const std::int64_t deleted =
      TRY(entity::delete_by_id<ProviderKeyRow>(*lease, std::string(key_id)));
  return deleted > 0;
}

// Disabling the active key moves requests to the enabled key with the next higher index. Once the
// last enabled key is off, `get_active_provider_key` returns NotFound.
Result<void> set_provider_key_enabled(const DbPool& pool, std::string_view key_id, bool enabled) {
  auto lease = TRY(pool.acquire());
  Connection& conn = *lease;
  auto stored = TRY(find_key_row(conn, key_id));
  if (!stored) return std::unexpected(key_not_found(key_id));
  auto row = entity::Active<ProviderKeyRow>::unchanged(std::move(*stored));
  row.set(&ProviderKeyRow::enabled, enabled ? 1 : 0);
  TRY(entity::update(conn, row));
  return {};
}

Result<void> record_key_validation(const DbPool& pool, std::string_view key_id, bool passed) {
  auto lease = TRY(pool.acquire());
  Connection& conn = *lease;
  auto stored = TRY(find_key_row(conn, key_id));
  // A check can finish after its key was deleted; there is then nothing to record, and the caller
  // sees success.
  if (!stored) return {};
  auto row = entity::Active<ProviderKeyRow>::unchanged(std::move(*stored));
  // The time is set for either outcome, and a pass clears the error of an earlier failure.
  // `enabled` is not touched, so a key that failed its check can still be the active one.
  row.set(&ProviderKeyRow::last_validated_at,
          std::optional<std::int64_t>(base::time::now_unix_seconds()))
      .set(&ProviderKeyRow::last_error, passed ? std::optional<std::string>()
                                               : std::optional<std::string>(kKeyValidationFailed));
  TRY(entity::update(conn, row));
  return {};
}

}  // namespace tarsk::core
