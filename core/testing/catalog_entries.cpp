#include "core/testing/catalog_entries.hpp"

#include <utility>

namespace tarsk::core::catalog_testing {

CatalogEntry entry_of(std::string provider, std::string mode) {
  CatalogEntry e;
  e.provider = std::move(provider);
  e.mode = std::move(mode);
  return e;
}

}  // namespace tarsk::core::catalog_testing
