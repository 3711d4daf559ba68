#pragma once

#include <string>

namespace tarsk::testing {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command line (tests build it from fixed parts and quoted
// temporary paths) and waits for it.
CommandResult run_command(const std::string& command_line);

// Quotes a value for a POSIX shell.
std::string shell_quote(const std::string& value);

}  // namespace tarsk::testing
