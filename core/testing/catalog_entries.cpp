/*
 * Builds catalogue entries for tests, parsing the built-in snapshot once and sharing the result.
 */
#include "core/testing/catalog_entries.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "core/model_catalog/snapshot.hpp"

namespace tarsk::core::catalog_testing {

CatalogEntry entry_of(std::string provider, std::string mode) {
  CatalogEntry e;
  e.provider = std::move(provider);
  e.mode = std::move(mode);
  return e;
}

const SharedCatalogEntries& builtin_entries() {
  static const SharedCatalogEntries entries = [] {
    auto loaded = load_catalog_snapshot(builtin_catalog_snapshot_text());
    EXPECT_TRUE(loaded) << loaded.error().display();
    // After a failed load callers still get a valid, empty list, not a null pointer; the failure
    // is recorded only in the test that made the first call.
    return loaded ? *loaded : std::make_shared<const CatalogEntries>();
  }();
  return entries;
}

ResolvedCatalog builtin_catalog() {
  ResolvedCatalog catalog;
  catalog.entries = builtin_entries();
  return catalog;
}

}  // namespace tarsk::core::catalog_testing
