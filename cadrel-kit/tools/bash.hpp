#pragma once

// The shell tool: runs one command line in the run's working directory
// through the command runner, after refusing a short list of destructive
// fragments, and answers the output, standard error and exit code as one
// text.
//
// The shell is the configured one when it names an existing file, else
// `bash` found on PATH, else /bin/sh; each gets "-c" and the command as one
// argument. Whether a call is read-only (and may run beside others) goes by
// a fixed allowlist of first words and prefixes; it decides concurrency
// only, permission goes by the tool's risk class.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cadrel-kit/tools/command_runner.hpp"
#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

inline constexpr std::string_view kBashToolName = "Bash";

class BashTool final : public Tool {
 public:
  std::string_view name() const override { return kBashToolName; }
  std::string_view description() const override;
  ToolInputSchema input_schema() const override;
  bool is_read_only(const Json& input) const override;
  bool is_concurrency_safe(const Json& input) const override;
  ToolOutcome call(const Json& input, const ToolContext& context) const override;
};

// The first of the twelve destructive patterns found in the command (plain,
// case-sensitive substrings, tested in their fixed order), or none.
std::optional<std::string_view> find_destructive_pattern(std::string_view command);

// True when the trimmed command's first word is one of the sixteen
// read-only words, or the command starts with one of the eight read-only
// prefixes. False when "command" is not a string.
bool bash_is_read_only(const Json& input);

struct ShellChoice {
  std::string program;
  std::vector<std::string> args;  // the arguments before the command
  bool operator==(const ShellChoice&) const = default;
};

// The configured shell when present, not empty and an existing file
// (following links), else "bash" when `command_exists` on `path`, else
// "/bin/sh". A configured shell that does not exist is logged.
ShellChoice select_shell(const std::optional<std::string>& configured, std::string_view path);

// The "timeout" property in milliseconds: a non-negative integer, at most
// 600000; anything else 120000.
std::chrono::milliseconds bash_timeout(const Json& input);

// The result of a finished command: stdout, then "STDERR:\n" and stderr,
// cut to 100000 bytes at a character boundary with "\n... (output
// truncated)", then "\n\nExit code: {n}" when not 0; "(no output)" when
// empty. An error result when the exit code is not 0.
ToolResult bash_result(const CommandOutput& output);

}  // namespace cadrel
