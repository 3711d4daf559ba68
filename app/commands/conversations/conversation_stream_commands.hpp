#pragma once

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

// The chat commands: sending and regenerating messages, cancelling streams,
// system messages and the multi-model runs.
std::vector<CommandSpec> conversation_stream_commands();

}  // namespace tarsk::app
