#pragma once

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

// The CC Switch and deep-link provider import commands.
std::vector<CommandSpec> provider_import_commands();

}  // namespace tarsk::app
