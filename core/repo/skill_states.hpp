#pragma once

// The user's on/off switches of skills (`skill_states`): a skill without a
// row is enabled.

#include <set>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// The names of the skills whose stored state is disabled.
Result<std::set<std::string>> load_skill_states(const DbPool& pool);

// Stores the user's switch of the skill `name` (taken exactly: no trimming,
// case kept, "" allowed) with the time the call started. One statement that
// inserts the row or updates the one there, so that two first switches of a
// name at once both succeed and the later one wins. No check that a skill of
// that name exists.
Result<void> set_skill_enabled(const DbPool& pool, std::string_view name, bool enabled);

}  // namespace tarsk::core
