#pragma once

// The program's command table, assembled at the composition root: the lists
// of every area that owns commands, joined once at start-up. An area exposes
// `std::vector<CommandSpec> xxx_commands()` and its list is added in
// command_table.cpp; the dispatcher itself knows no command.

#include <string>
#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

// Builds the table from every module's list. A duplicate name is a
// programming fault: it is logged (or, with `problems`, added there for the
// caller to log) and the first registration stays.
CommandTable build_command_table(std::vector<std::string>* problems = nullptr);

// Every command a caller can name: the table's in name order, then the
// shell plugins' commands as "plugin:{plugin}|{command}" in name order. Built
// afresh, so it needs no running program (`tarsk invoke --list`).
std::vector<std::string> registered_command_names();

}  // namespace tarsk::app
