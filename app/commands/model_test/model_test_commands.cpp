#include "app/commands/model_test/model_test_commands.hpp"

namespace tarsk::app {

std::vector<CommandSpec> model_test_commands() { return {}; }

}  // namespace tarsk::app
