#pragma once

// Two small reads of the store: every conversation category in display
// order, and one artifact by id. Neither takes a lock of its own.

#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/types/conversation/category_artifact.hpp"

namespace tarsk::core {

// Every category by sort_order ascending; rows with equal sort_order come in
// the database's order. An empty table gives an empty list.
Result<std::vector<ConversationCategory>> list_categories(base::sqlite::Connection& conn);

// NotFound "Artifact {id}" when no artifact has that id.
Result<Artifact> get_artifact(base::sqlite::Connection& conn, std::string_view id);

}  // namespace tarsk::core
