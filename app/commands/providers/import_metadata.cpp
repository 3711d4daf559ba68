/*
 * Finds the models an import added by comparing two provider listings, one taken before the
 * import's writes and one after, and gives those models inferred metadata. The caller holds the
 * first listing, reduced to sets of model ids, in between. The refresh loads one catalogue, uses
 * it for all providers and saves a provider's list only when it holds a new model. A state without
 * a catalogue service yields an empty catalogue instead of an error, so the inference still runs.
 */
#include "app/commands/providers/import_metadata.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "app/state/app_state.hpp"
#include "base/time.hpp"
#include "core/model_catalog/catalog_refresh.hpp"
#include "core/model_catalog/inference.hpp"
#include "core/repo/provider/provider_listing.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::app {

namespace {

constexpr std::string_view kUnstoredPrefix = "builtin_";

core::LoadedCatalog no_catalog(core::ModelCatalogSource configured_source) {
  core::LoadedCatalog catalog;
  catalog.configured_source = configured_source;
  catalog.source = core::CatalogSource::unavailable;
  catalog.freshness = core::CatalogFreshness::unknown;
  // An empty map, not a null pointer, so code that walks the entries needs no special case.
  catalog.entries = std::make_shared<const core::CatalogEntries>();
  return catalog;
}

}  // namespace

core::LoadedCatalog offline_model_catalog(const AppState& state,
                                          core::ModelCatalogSource configured_source,
                                          std::int64_t now) {
  if (!state.model_catalog) return no_catalog(configured_source);
  return core::load_offline_catalog(*state.model_catalog, configured_source, now);
}

core::LoadedCatalog refreshed_model_catalog(const AppState& state,
                                            const core::AppSettings& settings, std::int64_t now) {
  if (!state.model_catalog) return no_catalog(settings.model_catalog_source);
  return core::refresh_model_catalog(*state.model_catalog, settings, now);
}

std::expected<ImportSnapshot, std::string> find_import_target_providers(const AppState& state) {
  auto providers = core::list_provider_configs(state.db);
  if (!providers) return std::unexpected(providers.error().display());
  ImportSnapshot snapshot;
  for (const core::ProviderConfig& provider : *providers) {
    // Indexing creates the entry even when the provider has no models, so it is still listed, with
    // an empty set.
    std::set<std::string>& ids = snapshot[provider.id];
    for (const core::Model& model : provider.models) ids.insert(model.model_id);
  }
  return snapshot;
}

std::expected<void, std::string> refresh_imported_model_metadata(const AppState& state,
                                                                 const ImportSnapshot& snapshot) {
  return refresh_imported_model_metadata(state, snapshot, core::load_settings_or_default(state.db));
}

std::expected<void, std::string> refresh_imported_model_metadata(
    const AppState& state, const ImportSnapshot& snapshot, const core::AppSettings& settings) {
  const core::LoadedCatalog catalog =
      offline_model_catalog(state, settings.model_catalog_source, base::time::now_unix_seconds());

  // Listed afresh, because the import's writes came after the snapshot.
  auto providers = core::list_provider_configs(state.db);
  if (!providers) return std::unexpected(providers.error().display());

  for (const core::ProviderConfig& provider : *providers) {
    // A template under this id has no stored provider to save a list for.
    if (provider.id.starts_with(kUnstoredPrefix)) continue;
    const auto known = snapshot.find(provider.id);
    const auto is_new = [&](const core::Model& model) {
      return known == snapshot.end() || !known->second.contains(model.model_id);
    };

    // A copy of the full list, since the save takes the whole list: with {a} in the snapshot and
    // a, b stored now, only b is inferred but both are saved.
    std::vector<core::Model> models = provider.models;
    bool changed = false;
    for (core::Model& model : models) {
      if (!is_new(model)) continue;
      model = core::apply_automatic_metadata(provider, model, catalog, /*automatic_only=*/true)
                  .proposed_model;
      changed = true;
    }
    // Without a new model the stored rows are not rewritten.
    if (!changed) continue;
    if (auto saved = core::save_provider_models(state.db, provider.id, models); !saved) {
      return std::unexpected(saved.error().display());
    }
  }
  return {};
}

}  // namespace tarsk::app
