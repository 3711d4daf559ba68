#pragma once

// TodoWrite: a checklist for one run (add, toggle, remove, list, clear),
// numbered from 1 per tool; ids are never reused within the tool's life.

#include <memory>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

// The tool with a new empty list.
std::shared_ptr<Tool> make_todo_tool();

}  // namespace cadrel
