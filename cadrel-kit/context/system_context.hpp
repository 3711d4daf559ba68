#pragma once

// What every request of a run carries unchanged, built once before the
// first turn: the system blocks and the tool definitions.
//
// System blocks, in order:
//  1. the prompt: the run's system prompt when given (even empty), else
//     kDefaultSystemPrompt; cached ("ephemeral");
//  2. "gitStatus: " + the git section, when the working directory lies in a
//     git work tree and the section is not empty; not cached;
//  3. "Current date: {YYYY-MM-DD, UTC}\n" + one "\n# Project context from
//     {file}\n{content}\n" per readable instruction file (AGENT.md,
//     CLAUDE.md, .agent/AGENT.md); cached; always present;
//  4. the appendix, when given and not empty; cached;
//  5. the tail, when given (even empty); not cached.
// A git failure (time-out, cancellation, git not runnable) fails the whole
// preparation; the run then fails with its text.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cadrel-kit/api/client.hpp"
#include "cadrel-kit/context/git_status.hpp"
#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

inline constexpr std::string_view kDefaultSystemPrompt =
    "You are a helpful AI assistant with access to tools for software engineering tasks. Use the "
    "available tools to help the user accomplish their goals. Be concise and direct in your "
    "responses.";

// How the git section runs; tests shorten the time and swap the program.
struct GitContextSettings {
  std::chrono::milliseconds timeout{5000};
  std::string program = "git";
};

struct SystemContextInput {
  std::string cwd;
  std::optional<std::string> system_prompt;
  std::optional<std::string> prompt_appendix;
  std::optional<std::string> prompt_tail;
  GitContextSettings git;
  // Today's date as "YYYY-MM-DD"; the UTC date when empty.
  std::function<std::string()> today;
};

// True when `cwd` or one of its parents holds a folder or file named ".git"
// (a file as in linked work trees).
bool inside_git_work_tree(const std::string& cwd);

// The git text of the section (without the "gitStatus: " prefix), or none
// when `cwd` is empty or lies in no git work tree (git is then not run). All
// its commands share one deadline, fixed when the first starts.
std::expected<std::optional<std::string>, GitContextError> collect_git_status(
    const std::string& cwd, const GitContextSettings& settings, std::stop_token abort);

std::expected<std::vector<SystemBlock>, GitContextError> build_system_blocks(
    const SystemContextInput& input, std::stop_token abort);

// One definition per tool, in the map's order (sorted by name, so the
// request's tool list is the same from run to run).
std::vector<ToolDefinition> build_tool_definitions(const ToolMap& tools);

}  // namespace cadrel
