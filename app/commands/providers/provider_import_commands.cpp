#include "app/commands/providers/provider_import_commands.hpp"

namespace tarsk::app {

std::vector<CommandSpec> provider_import_commands() { return {}; }

}  // namespace tarsk::app
