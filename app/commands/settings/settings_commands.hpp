#pragma once

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

// The settings commands: reading and saving the settings record and the multi-model column layout.
std::vector<CommandSpec> settings_commands();

}  // namespace tarsk::app
