#pragma once

// What this area lends every agent run: the tools of the selected MCP
// servers, the memory tool, and the permission and ask-user callbacks that
// wait for agent_approve and agent_respond_ask. Registered once at start-up
// (app/startup/setup.cpp) for agent_query to find.

#include <memory>

#include "app/commands/agent/agent_query.hpp"
#include "cadrel-kit/skills/runtime.hpp"
#include "cadrel-kit/skills/session_runtime.hpp"

namespace tarsk::app {

std::shared_ptr<AgentRunExtensions> agent_run_extensions();

// The run's skill runtime in the form the path-scope check reads.
cadrel::SessionSkillRuntime session_skill_runtime(const cadrel::SkillRuntime& runtime);

}  // namespace tarsk::app
