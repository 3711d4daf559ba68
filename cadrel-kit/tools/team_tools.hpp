#pragma once

// TeamCreate and TeamDelete record teams of named agents in a store they
// share ("team_1", "team_2", …). A team is a record only: no agent starts.

#include <memory>
#include <vector>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

// TeamCreate and TeamDelete sharing one new empty store.
std::vector<std::shared_ptr<Tool>> make_team_tools();

}  // namespace cadrel
