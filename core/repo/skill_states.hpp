#pragma once

// The user's on/off switches of skills (`skill_states`): a skill without a
// row is enabled.

#include <set>
#include <string>

#include "core/db.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// The names of the skills whose stored state is disabled.
Result<std::set<std::string>> load_skill_states(const DbPool& pool);

}  // namespace tarsk::core
