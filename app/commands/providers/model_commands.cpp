#include "app/commands/providers/model_commands.hpp"

namespace tarsk::app {

std::vector<CommandSpec> model_commands() { return {}; }

}  // namespace tarsk::app
