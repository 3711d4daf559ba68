#pragma once

// The launch description of a stdio MCP server and how its command is found.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/repo/mcp/mcp_server_repo.hpp"

namespace tarsk::core::mcp {

struct StdioLaunchSpec {
  std::string id;
  std::string command;  // as stored, not trimmed
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  bool operator==(const StdioLaunchSpec&) const = default;
};

// The launch settings of a server whose transport is exactly "stdio" and whose command
// is not blank; none otherwise. Arguments or environment that do not read as
// an array of strings or an object of strings count as empty (this is the
// lenient form that discovery and the registry refresh use).
std::optional<StdioLaunchSpec> stdio_launch_spec(const McpServer& server);

// The strict form, for a tool call: any server with a command (blank ones
// included: the validation refuses those), with unreadable "argsJson" or
// "envJson" as errors (Gateway "Invalid stdio args JSON: {reason}", "Invalid
// stdio env JSON: {reason}"); none when the server has no command.
Result<std::optional<StdioLaunchSpec>> parse_stdio_launch_spec(const McpServer& server);

// Gateway "MCP stdio server ID must not be empty", or "MCP stdio command must
// not be empty for '{id}'" (both checked trimmed, the id first).
Result<void> validate_stdio_launch_spec(const StdioLaunchSpec& spec);

// A command with no "/" and not blank: looked up in PATH.
bool is_bare_command_name(std::string_view command);
// The value of an entry whose name equals `name` with ASCII case folded.
std::optional<std::string> env_var_ignore_case(const std::map<std::string, std::string>& env,
                                               std::string_view name);
// The paths a bare command may live at: each directory of the launch settings' PATH
// (or, when it has none, of the program's own PATH, read once) split at
// ":", blanks skipped, joined with the command. Nothing is looked at on disk.
std::vector<std::string> resolve_stdio_command(std::string_view command,
                                               const std::map<std::string, std::string>& env);
// The first candidate that is an executable regular file.
std::optional<std::string> choose_stdio_program(std::string_view command,
                                                const std::map<std::string, std::string>& env);
// The program's own PATH as read at its first use ("" when unset).
const std::string& program_path();

}  // namespace tarsk::core::mcp
