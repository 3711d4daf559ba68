#include "app/commands/conversations/conversation_stream_commands.hpp"

namespace tarsk::app {

std::vector<CommandSpec> conversation_stream_commands() { return {}; }

}  // namespace tarsk::app
