#pragma once

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

// The model test commands.
std::vector<CommandSpec> model_test_commands();

}  // namespace tarsk::app
