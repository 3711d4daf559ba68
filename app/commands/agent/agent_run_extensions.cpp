/*
 * Builds the set of functions through which an agent run gets its MCP tools, its memory tool and
 * its permission and ask-user callbacks. The two callback builders copy what they need from the
 * run's AgentCallbackContext into a shared context of their own and pass it on to the function
 * that makes the callback. App-wide services are looked up when a run calls in, not when the set
 * is built, so one that is absent is handled run by run.
 */
#include "app/commands/agent/agent_run_extensions.hpp"

#include "app/commands/agent/agent_ask_user.hpp"
#include "app/commands/agent/agent_mcp.hpp"
#include "app/commands/agent/agent_memory_tool.hpp"
#include "app/commands/agent/agent_permission.hpp"
#include "app/commands/turns/turn_services.hpp"

namespace tarsk::app {

cadrel::SessionSkillRuntime session_skill_runtime(const cadrel::SkillRuntime& runtime) {
  cadrel::SessionSkillRuntime out{runtime.session_id, runtime.base_dir, {}};
  // One entry per mapping, in the same order; a runtime without mappings gives an empty skills
  // list.
  for (const auto& mapping : runtime.mappings) {
    out.skills.push_back({mapping.name, mapping.link, mapping.target});
  }
  return out;
}

namespace {

std::expected<AgentMcpTools, std::string> build_mcp_tools(
    const AppHandle& app, const core::DbPool& db, const std::vector<std::string>& server_ids) {
  auto turn = managed<TurnServices>(app);
  // Without turn services or their tools the run goes on with no MCP tools, but the server list is
  // still read, so this path can also return an error.
  if (!turn || !turn->tools) return read_mcp_servers_without_tools(app, db, server_ids);
  auto set = build_agent_mcp_tools({db, turn->tools}, server_ids);
  if (!set) return std::unexpected(std::move(set).error());
  AgentMcpTools out;
  out.tools.assign(set->tools.begin(), set->tools.end());
  out.names = std::move(set->names);
  out.labels = *set->labels;
  return out;
}

AgentPermissionContext permission_context(const AgentCallbackContext& run) {
  AgentPermissionContext context;
  context.app = run.app;
  context.state = managed<AppState>(run.app);
  context.conversation_id = run.conversation_id;
  context.run_id = run.run_id;
  // A run without a folder gets an empty string here, and the test further down then leaves the
  // confinement unset.
  context.working_directory = run.working_folder.value_or("");
  context.cancel = run.cancel;
  context.tool_display_names = run.labels;
  context.assistant_message_id = run.assistant_message;
  // Must come before the confinement is built, because that call is given a raw pointer to this
  // copy. It stays null when the run has no skill runtime.
  if (run.skill_runtime) {
    context.skill_runtime = std::make_shared<const cadrel::SessionSkillRuntime>(
        session_skill_runtime(*run.skill_runtime));
  }
  context.run_mode = agent::parse_permission_mode(run.permission_mode);
  // Held from here to the run's end: every call is judged against this
  // folder, whatever its name leads to later.
  if (!context.working_directory.empty())
    context.confinement =
        agent::workspace_confinement(context.working_directory, context.skill_runtime.get());
  return context;
}

}  // namespace

std::shared_ptr<AgentRunExtensions> agent_run_extensions() {
  auto extensions = std::make_shared<AgentRunExtensions>();
  extensions->build_mcp_tools = build_mcp_tools;
  extensions->build_memory_tool = [](const core::MemoryToolBinding& binding,
                                     const core::DbPool& db) -> std::shared_ptr<cadrel::Tool> {
    return build_memory_tool(binding.namespace_ids, db, binding.definition);
  };
  extensions->permission_callback =
      [](const AgentCallbackContext& run) -> cadrel::PermissionCallback {
    auto context = std::make_shared<AgentPermissionContext>(permission_context(run));
    if (!context->state) {
      // No registries to wait in: nothing that would ask may run.
      return [](const std::string&, const cadrel::Json&, std::stop_token) {
        return cadrel::PermissionDecision::deny("Permission request cancelled");
      };
    }
    return make_agent_permission_callback(std::move(context));
  };
  extensions->ask_user_callback = [](const AgentCallbackContext& run) -> cadrel::AskFn {
    auto context = std::make_shared<AgentAskContext>();
    context->app = run.app;
    context->state = managed<AppState>(run.app);
    // Without app state the result is a default AskFn, whereas the permission builder above
    // returns a callback that denies every call.
    if (!context->state) return {};
    context->conversation_id = run.conversation_id;
    context->assistant_message_id = run.assistant_message;
    context->cancel = run.cancel;
    return make_agent_ask_user_callback(std::move(context));
  };
  return extensions;
}

}  // namespace tarsk::app
