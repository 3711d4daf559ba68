#pragma once

// The two steps every import of provider configurations wraps around its own
// writes, so that the models it adds get catalogue metadata like models
// fetched from an endpoint:
//
//   auto snapshot = find_import_target_providers(*state);     // before the first write
//   if (!snapshot) return std::unexpected(CommandError(snapshot.error()));
//   ... the import's writes ...
//   if (auto refreshed = refresh_imported_model_metadata(*state, *snapshot); !refreshed)
//     return std::unexpected(CommandError(refreshed.error()));
//
// A model counts as added by the import when its provider had no entry in the
// snapshot or the snapshot's set of that provider lacks its model id. Only
// those models are inferred again (automatic values from the catalogue and
// the name heuristics, keeping what the provider's own listing supplied);
// every other model stays exactly as stored. Failures are the display text of
// the underlying error. Nothing is rolled back.

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>

#include "core/model_catalog/catalog_service.hpp"
#include "core/types/settings/app_settings.hpp"

namespace tarsk::app {

struct AppState;

// Provider id → the model ids the provider held, both in ascending byte
// order. Built-in templates not stored yet are listed under their
// "builtin_…" ids.
using ImportSnapshot = std::map<std::string, std::set<std::string>>;

// The snapshot of every listed provider. Fails with the display text of the
// listing's error.
std::expected<ImportSnapshot, std::string> find_import_target_providers(const AppState& state);

// Infers metadata for the models that are new against `snapshot` and saves
// the whole model list of each stored provider that had one (in listing
// order; unstored templates are skipped). Settings that cannot be read count
// as the defaults; the catalogue is read without the network. Fails, at the
// first failing provider, with the display text of the listing's or the
// save's error; providers saved before stay saved.
std::expected<void, std::string> refresh_imported_model_metadata(const AppState& state,
                                                                 const ImportSnapshot& snapshot);
// The same with the settings as the caller read them before the import, for
// an import that writes no settings: a read after a large import reloads and
// decodes every setting (its connection's cached record is out of date).
std::expected<void, std::string> refresh_imported_model_metadata(const AppState& state,
                                                                 const ImportSnapshot& snapshot,
                                                                 const core::AppSettings& settings);

// ---- The catalogue of the state's model-catalogue service

// Without the network (`load_offline_catalog`): the built-in snapshot, or for
// "online" the cache file when there is one.
core::LoadedCatalog offline_model_catalog(const AppState& state,
                                          core::ModelCatalogSource configured_source,
                                          std::int64_t now);
// Renewed from the catalogue source when the settings ask for it
// (`refresh_model_catalog`); may download and rewrite the cache file.
core::LoadedCatalog refreshed_model_catalog(const AppState& state,
                                            const core::AppSettings& settings, std::int64_t now);
// Both give a catalogue with source "unavailable" and no entries when the
// state has no catalogue service.

}  // namespace tarsk::app
