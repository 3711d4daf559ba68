/*
 * Checks the built-in tool list, the order in which replacements and filters apply, and what an
 * Agent makes of the resulting map. Scripted tools stand in for the caller's own, and the tests
 * look at names, pointers and call results without running a query. The last test hands an
 * assembled map to two agents, so it covers the path from the filters to the rebuilt tool search.
 */
#include "cadrel-kit/agent/agent_tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cadrel-kit/agent/agent.hpp"
#include "cadrel-kit/testing/scripted.hpp"
#include "cadrel-kit/tools/toolsearch.hpp"

namespace cadrel {
namespace {

// Lists the keys in the map's own iteration order, which the comparisons below depend on.
std::vector<std::string> names(const ToolMap& tools) {
  std::vector<std::string> out;
  for (const auto& [name, tool] : tools) out.push_back(name);
  return out;
}

// The fixed answer does not matter here; the tests tell these tools apart by name or by pointer.
std::shared_ptr<Tool> scripted(std::string name) {
  return std::make_shared<testing::ScriptedTool>(
      std::move(name), true, [](const Json&, const ToolContext&) { return ToolResult::text("x"); });
}

TEST(AgentTools, BuiltInSetIsCompleteAndInOrder) {
  std::vector<std::string> got;
  for (const auto& tool : builtin_tools()) got.emplace_back(tool->name());
  // Compares positions as well as names, so adding, removing or moving a tool in builtin_tools
  // means changing this list too.
  EXPECT_EQ(got, (std::vector<std::string>{"Bash",
                                           "Read",
                                           "Write",
                                           "Edit",
                                           "Glob",
                                           "Grep",
                                           "WebFetch",
                                           "WebSearch",
                                           "AskUserQuestion",
                                           "TaskCreate",
                                           "TaskGet",
                                           "TaskList",
                                           "TaskUpdate",
                                           "TaskStop",
                                           "TaskOutput",
                                           "ToolSearch",
                                           "NotebookEdit",
                                           "SendMessage",
                                           "TeamCreate",
                                           "TeamDelete",
                                           "EnterPlanMode",
                                           "ExitPlanMode",
                                           "EnterWorktree",
                                           "ExitWorktree",
                                           "TodoWrite",
                                           "CronCreate",
                                           "CronDelete",
                                           "CronList",
                                           "Config",
                                           "LSP",
                                           "ListMcpResources",
                                           "ReadMcpResource"}));
}

TEST(AgentTools, ReplacementsThenAllowedThenDisallowed) {
  // Kept in a variable so that the test can recognise this very object in the map later.
  auto own_read = scripted("Read");
  const struct {
    const char* label;
    std::optional<std::vector<std::string>> allowed;
    std::vector<std::string> expected;
  } cases[] = {
      {"only Read and the MCP tool allowed",
       std::vector<std::string>{"Read", "mcp_one", "ListMcpResources"},
       {"Read", "mcp_one"}},
      {"nothing allowed", std::vector<std::string>{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // "ListMcpResources" is on both lists in the first case. The allowed filter keeps three names,
    // the disallowed one then drops that name, and two remain.
    const ToolMap tools = assemble_agent_tools(
        {.extra = {scripted("mcp_one"), own_read},
         .ask_user = {},
         .allowed = c.allowed,
         .disallowed = std::vector<std::string>{"ListMcpResources", "ReadMcpResource"}});
    EXPECT_EQ(names(tools), c.expected);
    // The second case leaves an empty map, where at() would throw.
    if (tools.contains("Read")) {
      // The built-in tool has the same name, so comparing pointers is what proves the replacement.
      EXPECT_EQ(tools.at("Read"), own_read);
    }
  }
  // No filter: every built-in but the two disabled, plus the run's own.
  const ToolMap all = assemble_agent_tools(
      {.extra = {scripted("mcp_one")},
       .ask_user = [](const std::string&, const std::optional<std::vector<std::string>>&,
                      std::stop_token) -> std::expected<std::string, std::string> { return "yes"; },
       .allowed = std::nullopt,
       .disallowed = std::vector<std::string>{"ListMcpResources", "ReadMcpResource"}});
  // 32 built-ins plus "mcp_one" minus the two disallowed make 31. The question tool with the
  // callback replaces its namesake and adds nothing to the count.
  EXPECT_EQ(all.size(), 31u);
  EXPECT_FALSE(all.contains("ReadMcpResource"));
  // Goes through the callback given above, which answers at once with "yes", so the call needs no
  // user.
  const auto answer = all.at("AskUserQuestion")->call(Json{{"question", "q"}}, ToolContext{});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->content.size(), 1u);
}

TEST(AgentTools, AgentRebuildsToolSearchOverTheSurvivorsAndDefaultsItsSettings) {
  AgentOptions options;
  options.client = std::make_shared<testing::ScriptedApiClient>();
  // Neither model nor cwd is set, so the agents have to fill in both. Of the built-ins, just Read
  // and ToolSearch pass the filter.
  options.tools = std::make_shared<ToolMap>(
      assemble_agent_tools({.extra = {scripted("mcp_one")},
                            .ask_user = {},
                            .allowed = std::vector<std::string>{"Read", "ToolSearch", "mcp_one"},
                            .disallowed = std::nullopt}));
  // Both agents get copies of the options that point to the same tool map. Each builds its own map
  // from it, so the first agent's set-up does not alter what the second starts from.
  Agent first(options);
  Agent second(options);
  EXPECT_EQ(first.options().model, "sonnet-4-6");
  EXPECT_EQ(first.options().max_turns, 100u);
  EXPECT_FALSE(first.options().cwd.empty());
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(first.session_id().size(), 36u);
  EXPECT_NE(first.session_id(), second.session_id());
  const auto search = first.options().tools->at("ToolSearch");
  // The query also names Bash, which the filter removed. Its name must be missing from the answer,
  // so the search may neither find it nor repeat it as unknown.
  const auto found =
      search->call(Json{{"query", "select:Read,mcp_one,ToolSearch,Bash"}}, ToolContext{});
  ASSERT_TRUE(found.has_value());
  const auto& text = std::get<ToolResultText>(found->content.at(0)).text;
  EXPECT_NE(text.find("mcp_one"), std::string::npos);
  EXPECT_NE(text.find("Read"), std::string::npos);
  EXPECT_EQ(text.find("Bash"), std::string::npos);
}

}  // namespace
}  // namespace cadrel
