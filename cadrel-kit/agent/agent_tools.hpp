#pragma once

// The tool map an agent starts from: the engine's built-in tools, each group
// with new shared state, then the caller's replacements and filters.
//
//   ToolMap tools = assemble_agent_tools({.extra = run_tools,
//                                         .ask_user = ask,
//                                         .allowed = allowed,
//                                         .disallowed = {{"ListMcpResources", ...}}});
//   options.tools = std::make_shared<ToolMap>(std::move(tools));
//
// Agent::Agent then adds the tools of the MCP servers it connects itself and
// rebuilds "ToolSearch" over everything that is left.

#include <optional>
#include <string>
#include <vector>

#include "cadrel-kit/tools/askuser.hpp"
#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

// The 32 built-in tools in registration order: Bash, Read, Write, Edit,
// Glob, Grep, WebFetch, WebSearch, AskUserQuestion, the six task tools,
// ToolSearch (empty catalogue), NotebookEdit, SendMessage, TeamCreate,
// TeamDelete, EnterPlanMode, ExitPlanMode, EnterWorktree, ExitWorktree,
// TodoWrite, the three cron tools, Config, LSP, ListMcpResources,
// ReadMcpResource. Every call builds new state for every group.
std::vector<std::shared_ptr<Tool>> builtin_tools();

struct AgentToolSetup {
  // Registered after the built-in set; a tool replaces one of its name.
  std::vector<std::shared_ptr<Tool>> extra;
  // When set, an "AskUserQuestion" holding it replaces the built-in one.
  AskFn ask_user;
  // When present, only these names stay (exact, case-sensitive).
  std::optional<std::vector<std::string>> allowed;
  // Names removed after the allowed filter.
  std::optional<std::vector<std::string>> disallowed;
};

// Built-ins, the ask-user replacement, the extra tools, then the allowed and
// the disallowed filter, in that order.
ToolMap assemble_agent_tools(AgentToolSetup setup);

}  // namespace cadrel
