#pragma once

// The program's command table: the lists of every module that owns commands,
// joined once at start-up. A module exposes `std::vector<CommandSpec>
// xxx_commands()` and its list is added in command_table.cpp.

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

// Builds the table from every module's list. A duplicate name is a
// programming fault: it is logged and the first registration stays.
CommandTable build_command_table();

}  // namespace tarsk::app
