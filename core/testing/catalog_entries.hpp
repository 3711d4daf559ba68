#pragma once

// What the catalogue tests build their entries from.

#include <string>

#include "core/model_catalog/catalog_entry.hpp"

namespace tarsk::core::catalog_testing {

// An entry with just its two required members.
CatalogEntry entry_of(std::string provider, std::string mode);

}  // namespace tarsk::core::catalog_testing
