/*
 * Creates the built-in tools and reduces them to the map one agent starts from. The built-ins are
 * registered first, so that a later tool of the same name takes the place of the earlier one, and
 * the name filters run last, so that they also cover the caller's tools. State shared inside a
 * group is created anew on each call, which keeps two assembled maps apart.
 */
#include "cadrel-kit/agent/agent_tools.hpp"

#include <algorithm>

#include "cadrel-kit/tools/bash.hpp"
#include "cadrel-kit/tools/config_tool.hpp"
#include "cadrel-kit/tools/cron_tools.hpp"
#include "cadrel-kit/tools/fileedit.hpp"
#include "cadrel-kit/tools/fileread.hpp"
#include "cadrel-kit/tools/filewrite.hpp"
#include "cadrel-kit/tools/glob_tool.hpp"
#include "cadrel-kit/tools/grep.hpp"
#include "cadrel-kit/tools/lsp_tool.hpp"
#include "cadrel-kit/tools/mcp_resource_tools.hpp"
#include "cadrel-kit/tools/notebook_edit.hpp"
#include "cadrel-kit/tools/plan_tools.hpp"
#include "cadrel-kit/tools/send_message.hpp"
#include "cadrel-kit/tools/tasks.hpp"
#include "cadrel-kit/tools/team_tools.hpp"
#include "cadrel-kit/tools/todo_tool.hpp"
#include "cadrel-kit/tools/toolsearch.hpp"
#include "cadrel-kit/tools/webfetch.hpp"
#include "cadrel-kit/tools/websearch.hpp"
#include "cadrel-kit/tools/worktree_tools.hpp"

namespace cadrel {

std::vector<std::shared_ptr<Tool>> builtin_tools() {
  std::vector<std::shared_ptr<Tool>> out;
  const auto add = [&out](std::vector<std::shared_ptr<Tool>> group) {
    for (auto& tool : group) out.push_back(std::move(tool));
  };
  out.push_back(std::make_shared<BashTool>());
  out.push_back(std::make_shared<ReadTool>());
  out.push_back(std::make_shared<WriteTool>());
  out.push_back(std::make_shared<EditTool>());
  out.push_back(std::make_shared<GlobTool>());
  out.push_back(std::make_shared<GrepTool>());
  out.push_back(make_web_fetch_tool());
  out.push_back(make_web_search_tool());
  out.push_back(make_ask_user_tool());
  add(make_task_tools());
  out.push_back(make_tool_search());
  out.push_back(std::make_shared<NotebookEditTool>());
  out.push_back(make_send_message_tool());
  add(make_team_tools());
  add(make_plan_tools());
  add(make_worktree_tools());
  out.push_back(make_todo_tool());
  add(make_cron_tools());
  out.push_back(make_config_tool());
  out.push_back(make_lsp_tool());
  // The resource tools of one call share this slot; another call gets a slot of its own.
  add(make_mcp_resource_tools(std::make_shared<McpClientSlot>()));
  return out;
}

ToolMap assemble_agent_tools(AgentToolSetup setup) {
  ToolMap tools;
  for (auto& tool : builtin_tools()) register_tool(tools, std::move(tool));
  // Without a callback the built-in question tool stays. An extra tool of that name, registered
  // next, would replace either one.
  if (setup.ask_user) register_tool(tools, make_ask_user_tool(std::move(setup.ask_user)));
  for (auto& tool : setup.extra) register_tool(tools, std::move(tool));
  const auto listed = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // An absent list keeps everything, while a present but empty one removes every tool.
  if (setup.allowed) {
    std::erase_if(tools, [&](const auto& entry) { return !listed(*setup.allowed, entry.first); });
  }
  // Runs on what the allowed list left, so a name on both lists is removed.
  if (setup.disallowed) {
    std::erase_if(tools, [&](const auto& entry) { return listed(*setup.disallowed, entry.first); });
  }
  return tools;
}

}  // namespace cadrel
