#pragma once

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

// The model list, remote fetch and sync, and model metadata commands.
std::vector<CommandSpec> model_commands();

}  // namespace tarsk::app
