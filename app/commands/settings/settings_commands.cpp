#include "app/commands/settings/settings_commands.hpp"

namespace tarsk::app {

std::vector<CommandSpec> settings_commands() { return {}; }

}  // namespace tarsk::app
