#pragma once

// Config: named JSON values the model sets and reads back within one run
// ("get", "set", "list"). They change nothing else in the engine.

#include <memory>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

// The tool with a new empty store.
std::shared_ptr<Tool> make_config_tool();

}  // namespace cadrel
