/*
 * Lists providers by merging the built-in templates with the stored rows, and stores a template as
 * a real provider when its id is first used. Listing also writes: it adds missing presets and
 * repairs one former address, then reloads before it builds the result. Both writing paths look
 * first without a write lock and look again inside an immediate transaction, so that parallel
 * calls do not act on old rows. Validation of a model choice builds on the same id resolution.
 */
#include "core/repo/provider/provider_listing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/entity/builtin_model_deletions.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/model_conversion.hpp"
#include "core/entity/providers.hpp"
#include "core/repo/provider/preset_model_record.hpp"
#include "core/repo/provider/provider_repo.hpp"

namespace tarsk::core {
namespace {

using base::sqlite::Connection;
using base::sqlite::Transaction;

constexpr std::string_view kTarget = "tarsk_core::repo::provider";

// The `model_id`s of the template's deletion marks.
Result<std::set<std::string>> deleted_presets(Connection& conn, const std::string& builtin_id) {
  auto rows = TRY(entity::find<BuiltinModelDeletionRow>()
                      .where(entity::col(&BuiltinModelDeletionRow::builtin_id) + " = ?", builtin_id)
                      .all(conn));
  std::set<std::string> ids;
  for (BuiltinModelDeletionRow& row : rows) ids.insert(std::move(row.model_id));
  return ids;
}

// The presets of `builtin` that the provider lacks and the user did not
// remove, as models of the provider, in template order. A preset whose id
// is an alias of one of the provider's models would make the model list
// invalid; it is left out (with a warning when `warn` is set).
std::vector<Model> missing_presets(const ProviderConfig& provider,
                                   const std::vector<Model>& stored_models,
                                   const std::set<std::string>& deleted,
                                   const BuiltinProviderTemplate& builtin, bool warn) {
  // Ids and aliases are kept apart because they lead to different outcomes: a stored id is skipped
  // silently, an alias clash may be logged.
  std::set<std::string> stored_ids;
  std::set<std::string> aliases;
  for (const Model& model : stored_models) {
    stored_ids.insert(model.model_id);
    // Aliases are compared in normalised form, while the preset id is compared as it stands.
    for (std::string& alias : normalize_model_aliases(model.aliases))
      aliases.insert(std::move(alias));
  }
  std::vector<Model> added;
  for (const PresetModel& preset : builtin.models) {
    // This test comes before the alias test, so a preset that is already stored or marked deleted
    // gives no warning even if an alias has the same text.
    if (stored_ids.contains(preset.model_id) || deleted.contains(preset.model_id)) continue;
    if (aliases.contains(preset.model_id)) {
      if (warn) {
        base::log::warn(kTarget,
                        "Skipping preset model {} of built-in provider {}: provider {} has a "
                        "model with that alias",
                        preset.model_id, builtin.id, provider.id);
      }
      continue;
    }
    added.push_back(preset_model_record(preset, provider.id));
  }
  return added;
}

// Stores the presets the provider lacks; true when it stored any. The
// check runs first on what the listing loaded and, when something is
// missing, again inside the write transaction on the rows as they are then,
// so that a model list saved in between is neither lost nor topped up with
// a preset the save just removed. The new rows are added behind the stored
// ones, which are not rewritten.
Result<bool> add_missing_presets(Connection& conn, const ProviderConfig& provider,
                                 const BuiltinProviderTemplate& builtin) {
  const auto deleted = TRY(deleted_presets(conn, builtin.id));
  // The usual case ends here without taking the write lock. This first pass also does the warning;
  // the second passes false, so one listing does not log the same clash twice.
  if (missing_presets(provider, provider.models, deleted, builtin, true).empty()) return false;

  auto tx = TRY(Transaction::begin_immediate(conn));
  const auto stored_models = TRY(list_provider_models(conn, provider.id));
  const auto deleted_now = TRY(deleted_presets(conn, builtin.id));
  // Works on the rows just read in the transaction, not on `provider.models`, which may be out of
  // date by now.
  const auto added = missing_presets(provider, stored_models, deleted_now, builtin, false);
  if (added.empty()) return false;
  for (const Model& model : added) {
    // The row is built as unchanged, so `set_all` has to mark its columns before the insert.
    auto row = entity::Active<ModelRow>::unchanged(model_to_row(model));
    row.set_all();
    TRY(entity::insert(conn, row));
  }
  TRY(tx.commit());
  return true;
}

// The result points into `stored` and must not be used after that vector is reassigned. The first
// match wins, so the order of `stored` decides which of several providers of a template counts.
const ProviderConfig* first_stored_of(const std::vector<ProviderConfig>& stored,
                                      const std::string& builtin_id) {
  for (const ProviderConfig& provider : stored) {
    if (provider.builtin_id == builtin_id) return &provider;
  }
  return nullptr;
}

Result<std::optional<ProviderRow>> find_by_builtin_id(Connection& conn,
                                                      std::string_view builtin_id) {
  return entity::find<ProviderRow>()
      .where(entity::col(&ProviderRow::builtin_id) + " = ?", std::string(builtin_id))
      .one(conn);
}

}  // namespace

Result<void> validate_model_id(std::string_view model_id) {
  // Trimming serves only the blank test; the length below is that of the whole text, in bytes and
  // not characters. An id of exactly `kMaxModelIdBytes` bytes passes.
  if (base::unicode::trim_white_space(model_id).empty())
    return std::unexpected(CoreError::validation("Model id must not be blank"));
  if (model_id.size() > kMaxModelIdBytes) {
    return std::unexpected(
        CoreError::validation(fmt::format("Model id is longer than {} bytes", kMaxModelIdBytes)));
  }
  return {};
}

Result<std::string> validate_conversation_model_choice(const DbPool& pool,
                                                       std::string_view provider_id,
                                                       std::string_view model_id) {
  // The model id is checked first because the next step may store a provider; a bad model id must
  // not leave one behind.
  TRY(validate_model_id(model_id));
  std::string resolved = TRY(ensure_builtin_provider(pool, provider_id));
  // `ensure_builtin_provider` passes ids without the prefix through unchecked, so an unknown
  // ordinary id is caught only here.
  TRY(require_provider(pool, resolved));
  return resolved;
}

ProviderConfig unsaved_builtin_provider(const BuiltinProviderTemplate& builtin, std::int64_t now) {
  ProviderConfig provider;
  // Set before the loop below, which copies this id into each model. For the template id "openai"
  // it is "builtin_openai", the form `ensure_builtin_provider` takes apart again.
  provider.id = std::string(kBuiltinProviderIdPrefix) + builtin.id;
  provider.name = builtin.name;
  provider.provider_type = builtin.provider_type;
  provider.api_host = builtin.api_host;
  provider.enabled = false;
  provider.models.reserve(builtin.models.size());
  for (const PresetModel& preset : builtin.models) {
    provider.models.push_back(preset_model_record(preset, provider.id));
  }
  provider.builtin_id = builtin.id;
  provider.sort_order = 0;
  provider.created_at = now;
  provider.updated_at = now;
  return provider;
}

Result<std::vector<ProviderConfig>> list_provider_configs(const DbPool& pool) {
  auto lease = TRY(pool.acquire());
  Connection& conn = *lease;

  auto stored = TRY(list_stored_provider_configs(conn));
  const auto templates = builtin_provider_templates();

  bool changed = false;
  for (const BuiltinProviderTemplate& builtin : templates) {
    const ProviderConfig* provider = first_stored_of(stored, builtin.id);
    if (!provider) continue;
    // `provider` stays valid through the loop because `stored` is reassigned only after it. Its
    // models do not show the new rows; the reload does that.
    if (TRY(add_missing_presets(conn, *provider, builtin))) changed = true;
    if (builtin.id == "minimax" && provider->api_host == kFormerMinimaxApiHost) {
      UpdateProviderInput repair;
      repair.api_host = builtin.api_host;
      TRY(update_provider_record(conn, provider->id, repair));
      changed = true;
    }
  }
  // One reload after all templates covers both kinds of write and is skipped when nothing was
  // written.
  if (changed) stored = TRY(list_stored_provider_configs(conn));

  std::vector<ProviderConfig> listed;
  listed.reserve(templates.size() + stored.size());
  for (const BuiltinProviderTemplate& builtin : templates) {
    if (const ProviderConfig* provider = first_stored_of(stored, builtin.id)) {
      listed.push_back(*provider);
    } else {
      listed.push_back(unsaved_builtin_provider(builtin, base::time::now_unix_seconds()));
    }
  }
  // Moving is fine here: the loop above copied only providers with a `builtin_id`, and this one
  // takes only those without.
  for (ProviderConfig& provider : stored) {
    if (!provider.builtin_id) listed.push_back(std::move(provider));
  }

  // Stability keeps the build order for equal keys: two enabled built-in providers with sort order
  // 0 stay in template order, ahead of an enabled custom one with 0.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const ProviderConfig& a, const ProviderConfig& b) {
                     if (a.enabled != b.enabled) return a.enabled;
                     return a.sort_order < b.sort_order;
                   });
  return listed;
}

Result<std::string> ensure_builtin_provider(const DbPool& pool, std::string_view provider_id) {
  if (!provider_id.starts_with(kBuiltinProviderIdPrefix)) return std::string(provider_id);
  const std::string_view builtin_id = provider_id.substr(kBuiltinProviderIdPrefix.size());

  auto lease = TRY(pool.acquire());
  Connection& conn = *lease;
  // A stored provider is looked for before the template, so it is found even when no template has
  // that id. This path takes no write lock.
  if (auto row = TRY(find_by_builtin_id(conn, builtin_id))) return row->id;

  const auto builtin = find_builtin_provider_template(builtin_id);
  if (!builtin) {
    return std::unexpected(CoreError::not_found(fmt::format("Built-in provider {}", builtin_id)));
  }

  // The look-up is repeated under the write lock: of two calls that both
  // found nothing above, the second finds the provider the first stored.
  auto tx = TRY(Transaction::begin_immediate(conn));
  if (auto row = TRY(find_by_builtin_id(conn, builtin_id))) return row->id;

  CreateProviderInput input;
  input.name = builtin->name;
  input.provider_type = builtin->provider_type;
  input.api_host = builtin->api_host;
  input.enabled = false;
  input.builtin_id = builtin->id;
  const ProviderConfig created = TRY(create_provider_record(conn, input));

  std::vector<Model> models;
  models.reserve(builtin->models.size());
  for (const PresetModel& preset : builtin->models) {
    // The models need the id that `create_provider_record` has just given, not the prefixed id the
    // caller passed.
    models.push_back(preset_model_record(preset, created.id));
  }
  TRY(write_provider_model_rows(conn, created.id, models));
  // Provider and models become visible together; an error before this point returns without
  // committing either.
  TRY(tx.commit());
  return created.id;
}

}  // namespace tarsk::core
