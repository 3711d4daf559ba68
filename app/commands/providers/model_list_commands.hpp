#pragma once

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

// `save_models`, `toggle_model` and `update_model_params`: the commands that
// replace a provider's model list or change one stored model. `model_commands()`
// appends these to its own list.
std::vector<CommandSpec> model_list_command_specs();

}  // namespace tarsk::app
