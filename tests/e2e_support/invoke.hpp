#pragma once

// `tarsk` on the command line as a terminal user runs it, and `tarsk invoke`
// against the program running with the same HOME.

#include <filesystem>
#include <string>

namespace tarsk::testing {

struct Invoked {
  int code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `tarsk <words>` (the words already quoted for the shell) with HOME =
// `home`; its standard error goes through `err_file`.
Invoked run_program(const std::filesystem::path& home, const std::string& words,
                    const std::filesystem::path& err_file);

// Runs `tarsk invoke <words>` (the words already quoted for the shell) with
// HOME = `home`; its standard error goes through `err_file`.
Invoked invoke_program(const std::filesystem::path& home, const std::string& words,
                       const std::filesystem::path& err_file);

}  // namespace tarsk::testing
