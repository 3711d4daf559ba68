#include "app/commands/providers/provider_commands.hpp"

namespace tarsk::app {

std::vector<CommandSpec> provider_commands() { return {}; }

}  // namespace tarsk::app
