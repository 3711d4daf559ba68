#pragma once

// What the catalogue tests build their entries from.

#include <string>
#include <utility>

#include "core/model_catalog/catalog_entry.hpp"

namespace tarsk::core::catalog_testing {

// An entry with just its two required members.
inline CatalogEntry entry_of(std::string provider, std::string mode) {
  CatalogEntry e;
  e.provider = std::move(provider);
  e.mode = std::move(mode);
  return e;
}

}  // namespace tarsk::core::catalog_testing
