#pragma once

// EnterPlanMode and ExitPlanMode switch a plan-mode flag they share; the
// flag restricts nothing, and the approval is the model's own statement.

#include <memory>
#include <vector>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

// The two tools sharing one new state, outside plan mode.
std::vector<std::shared_ptr<Tool>> make_plan_tools();

}  // namespace cadrel
