/*
 * Assembles the fixed part of a run's requests. `build_system_blocks` puts the prompt first, then
 * the git section from `collect_git_status`, then the date with the project files, then the
 * optional extra texts. The git section comes from a series of `run_git` calls made one after
 * another, and an error there drops the blocks built so far. Instruction files are treated more
 * leniently: one that cannot be used is simply left out.
 */
#include "cadrel-kit/context/system_context.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/unicode.hpp"

namespace cadrel {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kProjectFiles = {"AGENT.md", "CLAUDE.md",
                                                           ".agent/AGENT.md"};
constexpr std::array<std::string_view, 2> kMainBranchCandidates = {"main", "master"};

// Every obstacle gives none, with no reason reported: a missing file, a folder of that name, a
// read error or invalid UTF-8. The encoding check matters because the text goes into a JSON
// request, which must be UTF-8.
std::optional<std::string> read_text_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  if (!tarsk::base::unicode::validate_utf8(content)) return std::nullopt;
  return content;
}

std::string utc_today() {
  const auto now = std::chrono::system_clock::now();
  // Rounding down to whole days drops the time of day, and the system clock counts in UTC, so no
  // time zone enters. The padding gives "2024-03-07", not "2024-3-7".
  const auto days = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd{days};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

}  // namespace

bool inside_git_work_tree(const std::string& cwd) {
  if (cwd.empty()) return false;
  std::error_code ec;
  // Made absolute first, so that a relative folder can be climbed past its own first name.
  fs::path dir = fs::absolute(fs::path(cwd), ec);
  if (ec) return false;
  for (;;) {
    const auto type = fs::status(dir / ".git", ec).type();
    if (type == fs::file_type::directory || type == fs::file_type::regular) return true;
    fs::path parent = dir.parent_path();
    // The root is its own parent, which ends the climb.
    if (parent == dir || parent.empty()) return false;
    dir = std::move(parent);
  }
}

std::expected<std::optional<std::string>, GitContextError> collect_git_status(
    const std::string& cwd, const GitContextSettings& settings, std::stop_token abort) {
  if (cwd.empty() || !inside_git_work_tree(cwd)) return std::nullopt;
  // With the default 5000 ms, a first command that takes 3 s leaves 2 s for all the others
  // together.
  const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
  auto git = [&](std::vector<std::string> args) {
    return run_git(
        GitCommand{
            .cwd = cwd, .args = std::move(args), .deadline = deadline, .program = settings.program},
        abort);
  };

  std::string text;
  {
    auto branch = git({"branch", "--show-current"});
    if (!branch) return std::unexpected(branch.error());
    // Empty on a detached HEAD; the line is then left out.
    if (!branch->stdout_text.empty())
      text += fmt::format("Current branch: {}\n", branch->stdout_text);
  }
  std::string main_branch = "main";
  for (std::string_view candidate : kMainBranchCandidates) {
    auto verify = git({"rev-parse", "--verify", std::string(candidate)});
    if (!verify) {
      // A `Failed` probe only rules out this candidate, but a time-out or cancellation would hit
      // the next command as well, so it ends the collection.
      if (verify.error().kind() != GitContextError::Kind::Failed) {
        return std::unexpected(verify.error());
      }
      continue;
    }
    // In a repository with only "master", the probe of "main" exits non-zero and the second one
    // succeeds. If neither exists, the name stays "main".
    if (verify->success) {
      main_branch = candidate;
      break;
    }
  }
  text += fmt::format("\nMain branch: {}\n", main_branch);
  {
    auto user = git({"config", "user.name"});
    if (!user) return std::unexpected(user.error());
    // An unset name makes git exit non-zero with no output, which drops the line rather than
    // failing the section.
    if (!user->stdout_text.empty()) text += fmt::format("\nGit user: {}\n", user->stdout_text);
  }
  {
    auto status = git({"status", "--short"});
    if (!status) return std::unexpected(status.error());
    text += fmt::format("\nStatus:\n{}\n",
                        status->stdout_text.empty() ? "(clean)" : status->stdout_text);
  }
  {
    auto log = git({"log", "--oneline", "-5"});
    if (!log) return std::unexpected(log.error());
    // Likewise left out when the repository has no commits yet.
    if (!log->stdout_text.empty()) text += fmt::format("\nRecent commits:\n{}\n", log->stdout_text);
  }
  return std::optional(std::move(text));
}

std::expected<std::vector<SystemBlock>, GitContextError> build_system_blocks(
    const SystemContextInput& input, std::stop_token abort) {
  const CacheControl ephemeral{"ephemeral"};
  std::vector<SystemBlock> blocks;
  blocks.push_back(SystemBlock{
      .text = input.system_prompt ? *input.system_prompt : std::string(kDefaultSystemPrompt),
      .cache_control = ephemeral});

  auto git = collect_git_status(input.cwd, input.git, abort);
  // Two layers are told apart here: an error in the outer one fails the preparation, while an
  // empty optional inside just means no git section.
  if (!git) return std::unexpected(git.error());
  if (*git && !(*git)->empty())
    blocks.push_back(SystemBlock{.text = "gitStatus: " + **git, .cache_control = std::nullopt});

  std::string context =
      fmt::format("Current date: {}\n", input.today ? input.today() : utc_today());
  // Files are added in the order of the list, and all that can be read are used, not just the
  // first.
  for (std::string_view file : kProjectFiles) {
    if (auto content = read_text_file(fs::path(input.cwd) / file)) {
      context += fmt::format("\n# Project context from {}\n{}\n", file, *content);
    }
  }
  blocks.push_back(SystemBlock{.text = std::move(context), .cache_control = ephemeral});

  if (input.prompt_appendix && !input.prompt_appendix->empty()) {
    blocks.push_back(SystemBlock{.text = *input.prompt_appendix, .cache_control = ephemeral});
  }
  if (input.prompt_tail) {
    blocks.push_back(SystemBlock{.text = *input.prompt_tail, .cache_control = std::nullopt});
  }
  return blocks;
}

std::vector<ToolDefinition> build_tool_definitions(const ToolMap& tools) {
  std::vector<ToolDefinition> definitions;
  definitions.reserve(tools.size());
  // The name comes from the tool itself; the map key serves for the order alone.
  for (const auto& [name, tool] : tools) {
    definitions.push_back(ToolDefinition{.name = std::string(tool->name()),
                                         .description = std::string(tool->description()),
                                         .input_schema = tool->input_schema_value()});
  }
  return definitions;
}

}  // namespace cadrel
