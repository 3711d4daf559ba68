#pragma once

// A tool's run of one program to its end, bounded by a time-out and the
// run's abort signal, without progress messages. Failures are texts that
// name the tool: "{tool} aborted", "Failed to spawn {tool}: {error}",
// "{tool} timed out after {seconds}s", "Failed to read output from {tool}:
// {error}". Outputs are decoded as UTF-8 (bad bytes become U+FFFD) with
// "\r\n" and lone "\r" turned into "\n".

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace cadrel {

struct ProgramOutput {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = -1;
};

// `cwd_fd` (a held folder) replaces `cwd` when given; `read_confinement`
// is a Landlock ruleset the program runs under (search_confinement.hpp).
std::expected<ProgramOutput, std::string> run_tool_program(std::string_view tool_name,
                                                           std::vector<std::string> argv,
                                                           const std::string& cwd,
                                                           std::chrono::milliseconds timeout,
                                                           std::stop_token abort, int cwd_fd = -1,
                                                           int read_confinement = -1);

}  // namespace cadrel
