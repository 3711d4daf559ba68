#pragma once

// The task tools: TaskCreate, TaskGet, TaskList, TaskUpdate, TaskStop and
// TaskOutput keep work items of one run in a store they share. A task is a
// record only: nothing is started, and a status changes only when the model
// asks. Ids count "task_1", "task_2", … per store and are never reused.

#include <memory>
#include <vector>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

// The six tools, in the order above, sharing one new empty store.
std::vector<std::shared_ptr<Tool>> make_task_tools();

}  // namespace cadrel
