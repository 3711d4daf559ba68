#include "cadrel-kit/tools/bash.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>

#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"
#include "cadrel-kit/tools/tool_input.hpp"

namespace cadrel {

namespace {

namespace log = tarsk::base::log;
namespace unicode = tarsk::base::unicode;

constexpr std::string_view kLogTarget = "cadrel::tools::bash";
constexpr std::uint64_t kDefaultTimeoutMs = 120000;
constexpr std::uint64_t kMaxTimeoutMs = 600000;
constexpr std::size_t kOutputLimit = 100000;

constexpr std::array<std::string_view, 12> kDangerousCommandPatterns = {
    "rm -rf /",         "rm -rf ~",     "rm -rf .",     "git push --force", "git push -f",
    "git reset --hard", "chmod 777",    "chmod -R 777", "> /dev/sda",       "mkfs.",
    "dd if=",           ":(){ :|:& };:"};

constexpr std::array<std::string_view, 16> kReadOnlyWords = {
    "ls",  "cat",  "head",  "tail", "find", "grep", "rg", "wc",
    "pwd", "echo", "which", "type", "file", "stat", "du", "df"};

constexpr std::array<std::string_view, 8> kReadOnlyPrefixes = {
    "git status",          "git log",        "git diff", "git show", "git branch", "cargo check",
    "cargo test --no-run", "rustc --version"};

bool is_existing_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// The current PATH, read afresh.
std::string_view process_path_now() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? std::string_view(path) : std::string_view();
}

}  // namespace

std::string_view BashTool::description() const {
  return "Executes a given bash command and returns its output. Use for system commands and "
         "terminal operations that require shell execution. Long-running commands will "
         "periodically report partial output.";
}

ToolInputSchema BashTool::input_schema() const {
  return object_input_schema(
      {{"command", schema_property("string", "The command to execute")},
       {"timeout", schema_property("number", "Optional timeout in milliseconds (max 600000)")},
       {"description", schema_property("string", "Clear description of what this command does")}},
      {"command"});
}

bool BashTool::is_read_only(const Json& input) const { return bash_is_read_only(input); }
bool BashTool::is_concurrency_safe(const Json& input) const { return bash_is_read_only(input); }

ToolOutcome BashTool::call(const Json& input, const ToolContext& context) const {
  const auto command = input_string(input, "command");
  if (!command) return std::unexpected(ToolError::invalid_input("Missing 'command' field"));
  if (auto pattern = find_destructive_pattern(*command)) {
    return ToolResult::error("Potentially destructive command detected: " + std::string(*pattern) +
                             ". Proceed with caution.");
  }
  ShellChoice shell = select_shell(context.shell, process_path_now());
  CommandSpec spec{.program = std::move(shell.program),
                   .args = std::move(shell.args),
                   .cwd = context.cwd,
                   .env = {},
                   .search_path = std::nullopt};
  spec.args.push_back(*command);
  // A confined call's shell starts in the folder the run holds, not in
  // whatever the working folder's name leads to by now.
  if (context.confinement && context.confinement->folder)
    spec.cwd_fd = context.confinement->folder->get();
  if (const std::string& path = cached_process_path(); !path.empty())
    spec.env.emplace_back("PATH", path);

  auto sink = current_tool_progress_sink();
  auto outcome = run_command_streaming(spec, {.abort = context.abort,
                                              .description = input_string(input, "description"),
                                              .tool_name = std::string(kBashToolName),
                                              .sink = std::move(sink),
                                              .timeout = bash_timeout(input),
                                              .timing = {}});
  if (!outcome) return ToolResult::error("Command failed: " + outcome.error());
  return bash_result(*outcome);
}

std::optional<std::string_view> find_destructive_pattern(std::string_view command) {
  for (auto pattern : kDangerousCommandPatterns)
    if (command.find(pattern) != std::string_view::npos) return pattern;
  return std::nullopt;
}

bool bash_is_read_only(const Json& input) {
  const std::string command = input_string(input, "command").value_or("");
  const std::string_view trimmed = unicode::trim_white_space(command);
  std::size_t end = 0;
  while (end < trimmed.size()) {
    const auto decoded = unicode::decode_utf8(trimmed, end);
    if (unicode::is_white_space(decoded.code_point)) break;
    end += decoded.length;
  }
  const std::string_view first_word = trimmed.substr(0, end);
  for (auto word : kReadOnlyWords)
    if (first_word == word) return true;
  for (auto prefix : kReadOnlyPrefixes)
    if (trimmed.starts_with(prefix)) return true;
  return false;
}

ShellChoice select_shell(const std::optional<std::string>& configured, std::string_view path) {
  if (configured && !configured->empty()) {
    if (is_existing_file(*configured)) return {*configured, {"-c"}};
    log::warn(kLogTarget, "{}",
              log::log_line("Configured shell binary not found; falling back to PATH "
                            "auto-detection",
                            {{"shell", *configured}}));
  }
  if (command_exists("bash", path)) return {"bash", {"-c"}};
  return {"/bin/sh", {"-c"}};
}

std::chrono::milliseconds bash_timeout(const Json& input) {
  const auto ms = input_count(input, "timeout");
  if (!ms) return std::chrono::milliseconds(kDefaultTimeoutMs);
  return std::chrono::milliseconds(std::min(*ms, kMaxTimeoutMs));
}

ToolResult bash_result(const CommandOutput& output) {
  std::string text = output.stdout_text;
  if (!output.stderr_text.empty()) {
    if (!text.empty()) text += '\n';
    text += "STDERR:\n";
    text += output.stderr_text;
  }
  if (text.size() > kOutputLimit) {
    text.resize(unicode::cut_utf8(text, kOutputLimit).size());
    text += "\n... (output truncated)";
  }
  if (output.exit_code != 0) text += "\n\nExit code: " + std::to_string(output.exit_code);
  if (text.empty()) text = "(no output)";
  return output.exit_code == 0 ? ToolResult::text(std::move(text))
                               : ToolResult::error(std::move(text));
}

}  // namespace cadrel
