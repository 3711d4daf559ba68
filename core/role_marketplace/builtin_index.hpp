#pragma once

// The built-in sample index: four ready-made assistants, two of each
// source, that stand in for a source whose file cannot be downloaded or
// read. Kept as JSON text in the index's own form ({"roles": [...]}, every
// entry with all fifteen keys) and read at each use.

#include <string>
#include <string_view>
#include <vector>

#include "core/role_marketplace/marketplace_entry.hpp"

namespace tarsk::core {

// The index text.
std::string_view builtin_marketplace_index_text();

// The index read with read_role_marketplace_index and passed through
// filter_marketplace_entries with `source_id` and `query`; an index that
// cannot be read gives no entries. Never fails.
std::vector<RoleMarketplaceEntry> load_builtin_marketplace_roles(std::string_view source_id,
                                                                 std::string_view query);

// The same over any index text (what load_builtin_marketplace_roles does
// with the built-in one).
std::vector<RoleMarketplaceEntry> load_marketplace_index_text(std::string_view index_text,
                                                              std::string_view source_id,
                                                              std::string_view query);

}  // namespace tarsk::core
