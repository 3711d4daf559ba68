#pragma once

// The external agents' side of the settings save, and the runtime step of the
// agent configuration commands: the agent configuration lock is the agents
// file lock, the configured agents are those of `agents.toml`, and retiring
// bumps the agent configuration generation before it tells the runtime.
//
// The runtime step is `apply_runtime_config` on the process-wide runtime:
// the listed agents' idle bindings and the pooled processes nobody else
// uses leave it.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands/settings/settings_follow_ups.hpp"
#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

class AgentsFileControl final : public ExternalAgentControl {
 public:
  std::unique_lock<std::mutex> lock_config() override;
  std::expected<std::vector<std::string>, std::string> list_configured_agent_ids() override;
  void retire_idle_agents(const std::vector<std::string>& agent_ids) override;
};

// The registered control (the settings follow-ups' `agents`, else the
// fallback): the commands' runtime step goes through it.
std::shared_ptr<ExternalAgentControl> agent_control(const CommandContext& ctx);

}  // namespace tarsk::app
