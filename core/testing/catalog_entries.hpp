#pragma once

// What the catalogue tests build their entries from.

#include <string>

#include "core/model_catalog/catalog_entry.hpp"
#include "core/model_catalog/inference.hpp"

namespace tarsk::core::catalog_testing {

// An entry with just its two required members.
CatalogEntry entry_of(std::string provider, std::string mode);

// The entries of the built-in snapshot, loaded once (a snapshot that does not
// load fails the test and gives none).
const SharedCatalogEntries& builtin_entries();

// The built-in snapshot alone, as inference sees the catalogue.
ResolvedCatalog builtin_catalog();

}  // namespace tarsk::core::catalog_testing
