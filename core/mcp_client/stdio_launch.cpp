/*
 * Turns a server record into a StdioLaunchSpec and finds the file that its command names. The two
 * ways to build a spec share the same JSON readers: stdio_launch_spec ignores malformed arguments
 * or environment, while parse_stdio_launch_spec fails with the reason. Neither of them looks the
 * command up. That is done by choose_stdio_program, which takes the first executable among the
 * candidates that resolve_stdio_command builds from the search path.
 */
#include "core/mcp_client/stdio_launch.hpp"

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "base/json/parse.hpp"
#include "base/unicode.hpp"

namespace tarsk::core::mcp {
namespace {

// A missing text is an empty list and not an error; an empty result means malformed input. One
// wrong item refuses the whole list: ["-y", 3] gives nothing, not ["-y"]. The reason pointer may
// be null.
std::optional<std::vector<std::string>> read_args(const std::optional<std::string>& text,
                                                  std::string* reason) {
  if (!text) return std::vector<std::string>();
  auto parsed = base::json::parse_lenient(*text);
  if (!parsed) {
    if (reason) *reason = parsed.error().message;
    return std::nullopt;
  }
  if (!parsed->is_array()) {
    if (reason) *reason = "expected an array of strings";
    return std::nullopt;
  }
  std::vector<std::string> args;
  for (const auto& item : *parsed) {
    if (!item.is_string()) {
      if (reason) *reason = "expected an array of strings";
      return std::nullopt;
    }
    args.push_back(item.get<std::string>());
  }
  return args;
}

// Same contract as read_args. Values must be strings, so {"PORT":8080} is refused and
// {"PORT":"8080"} accepted.
std::optional<std::map<std::string, std::string>> read_env(const std::optional<std::string>& text,
                                                           std::string* reason) {
  if (!text) return std::map<std::string, std::string>();
  auto parsed = base::json::parse_lenient(*text);
  if (!parsed) {
    if (reason) *reason = parsed.error().message;
    return std::nullopt;
  }
  if (!parsed->is_object()) {
    if (reason) *reason = "expected an object of strings";
    return std::nullopt;
  }
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : parsed->items()) {
    if (!value.is_string()) {
      if (reason) *reason = "expected an object of strings";
      return std::nullopt;
    }
    env[name] = value.get<std::string>();
  }
  return env;
}

bool has_stdio_launch(const McpServer& server) {
  return server.transport == "stdio" && server.command &&
         !base::unicode::trim_white_space(*server.command).empty();
}

}  // namespace

std::optional<StdioLaunchSpec> stdio_launch_spec(const McpServer& server) {
  if (!has_stdio_launch(server)) return std::nullopt;
  StdioLaunchSpec spec{server.id, *server.command, {}, {}};
  // A failed read leaves the field empty and the spec is still returned, so a caller cannot tell
  // bad JSON from none.
  if (auto args = read_args(server.args_json, nullptr)) spec.args = std::move(*args);
  if (auto env = read_env(server.env_json, nullptr)) spec.env = std::move(*env);
  return spec;
}

Result<std::optional<StdioLaunchSpec>> parse_stdio_launch_spec(const McpServer& server) {
  // No command is a success holding an empty optional, distinct from an error. The transport and a
  // blank command are not looked at here; validate_stdio_launch_spec refuses the blank one.
  if (!server.command) return std::optional<StdioLaunchSpec>();
  StdioLaunchSpec spec{server.id, *server.command, {}, {}};
  std::string reason;
  auto args = read_args(server.args_json, &reason);
  if (!args) return std::unexpected(CoreError::gateway("Invalid stdio args JSON: " + reason));
  auto env = read_env(server.env_json, &reason);
  if (!env) return std::unexpected(CoreError::gateway("Invalid stdio env JSON: " + reason));
  spec.args = std::move(*args);
  spec.env = std::move(*env);
  return std::optional(std::move(spec));
}

Result<void> validate_stdio_launch_spec(const StdioLaunchSpec& spec) {
  if (base::unicode::trim_white_space(spec.id).empty())
    return std::unexpected(CoreError::gateway("MCP stdio server ID must not be empty"));
  if (base::unicode::trim_white_space(spec.command).empty())
    return std::unexpected(
        CoreError::gateway("MCP stdio command must not be empty for '" + spec.id + "'"));
  return {};
}

// "npx" is bare; "./npx" and "/usr/bin/npx" are not, and are never searched for.
bool is_bare_command_name(std::string_view command) {
  std::string_view trimmed = base::unicode::trim_white_space(command);
  return !trimmed.empty() && trimmed.find('/') == std::string_view::npos;
}

std::optional<std::string> env_var_ignore_case(const std::map<std::string, std::string>& env,
                                               std::string_view name) {
  // The map is sorted by bytes, so with both "PATH" and "Path" present the upper-case one is found
  // first.
  for (const auto& [key, value] : env)
    if (base::unicode::equals_ignoring_ascii_case(key, name)) return value;
  return std::nullopt;
}

const std::string& program_path() {
  // Read once, at the first call: later changes to the environment are not seen. An unset PATH
  // becomes an empty string.
  static const std::string path = [] {
    const char* value = std::getenv("PATH");
    return std::string(value ? value : "");
  }();
  return path;
}

std::vector<std::string> resolve_stdio_command(std::string_view command,
                                               const std::map<std::string, std::string>& env) {
  std::vector<std::string> candidates;
  if (!is_bare_command_name(command)) return candidates;
  // A PATH in env replaces the program's even when it is empty, which leaves no candidates.
  std::string search = env_var_ignore_case(env, "PATH").value_or(program_path());
  std::size_t start = 0;
  // For npx in "/usr/bin:/bin/" the passes start at 0 and 9 and give "/usr/bin/npx" and
  // "/bin/npx"; the next start, 15, lies past the size of 14 and ends the loop.
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string_view dir =
        base::unicode::trim_white_space(std::string_view(search).substr(start, end - start));
    // An empty entry is skipped and does not stand for the current directory, as it would in a
    // shell.
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidates.push_back(candidate + std::string(command));
    }
    start = end + 1;
  }
  return candidates;
}

std::optional<std::string> choose_stdio_program(std::string_view command,
                                                const std::map<std::string, std::string>& env) {
  for (const auto& candidate : resolve_stdio_command(command, env)) {
    std::error_code ec;
    // With the error code, a missing or unreadable directory just fails the test and does not
    // throw. The file check is needed because a directory can pass X_OK too.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  // Also the result for a command with a slash, which has no candidates; open_stdio_connection
  // then runs it as written.
  return std::nullopt;
}

}  // namespace tarsk::core::mcp
