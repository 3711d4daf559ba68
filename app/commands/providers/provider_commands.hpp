#pragma once

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

// The provider, key and Bedrock credential commands.
std::vector<CommandSpec> provider_commands();

}  // namespace tarsk::app
