/*
 * Implements the external agents' control on top of the ACP client library: it hands out the
 * agents file lock, lists the ids found in the file and passes retirements to the runtime.
 */
#include "app/commands/acp/acp_agent_control.hpp"

#include "acp-client/config/agents_file.hpp"
#include "acp-client/runtime/acp_runtime.hpp"

namespace tarsk::app {

std::unique_lock<std::mutex> AgentsFileControl::lock_config() {
  // The returned lock owns the mutex until the caller drops it; the mutex is not recursive, so a
  // holder must not ask again.
  return std::unique_lock(acp::agents_file_lock());
}

std::expected<std::vector<std::string>, std::string>
AgentsFileControl::list_configured_agent_ids() {
  auto file = acp::read_agents_file();
  if (!file) return std::unexpected(std::move(file).error());
  std::vector<std::string> ids;
  for (const auto& agent : file->agents) ids.push_back(agent.id);
  return ids;
}

void AgentsFileControl::retire_idle_agents(const std::vector<std::string>& agent_ids) {
  acp::agent_config_generation().fetch_add(1);
  acp::apply_runtime_config(*acp::acp_runtime(), agent_ids);
}

std::shared_ptr<ExternalAgentControl> agent_control(const CommandContext& ctx) {
  return resolve_settings_follow_ups(ctx.app()).agents;
}

}  // namespace tarsk::app
