#pragma once

// The agent configuration commands: the whole configuration and its general
// settings (acp_get_config, acp_save_general, acp_list_enabled_agents), the
// configured agents (acp_upsert_custom_agent, acp_set_agent_enabled,
// acp_reorder_agents, acp_remove_agent), and whether they can start
// (acp_probe_agent, acp_probe_all).
//
// Every command that rewrites `agents.toml` holds the agents file lock from
// before its read until its runtime step is done; the runtime step (through
// the registered ExternalAgentControl) bumps the agent configuration
// generation and retires the listed agents' idle sessions and processes.
// It runs only after a written change that can affect how an agent
// launches: for an edited entry, a change of `enabled`, `command`, `args` or
// `env` (`launch_settings_changed`); for the general settings, a change of
// the idle time-out, the process limit or the default permission.
// `acp_get_config` writes a missing or normalised file back but never takes
// the runtime step; `acp_list_enabled_agents` and the probes take no lock.
//
// Every command answers the configuration as written (`agents_file_json`),
// the probes their `AgentProbeResult`s.

#include <optional>
#include <vector>

#include "acp-client/config/agents_file.hpp"
#include "acp-client/config/process_proxy.hpp"
#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> acp_config_commands();

// Whether the change from `before` to `after` can affect a launch: one side
// absent, or `enabled`, `command`, `args` or `env` differ.
bool launch_settings_changed(const std::optional<acp::ConfiguredAgent>& before,
                             const std::optional<acp::ConfiguredAgent>& after);

// The proxy settings of the application, for agent processes and the
// registry download; the settings loader's display text on failure.
std::expected<acp::ProcessProxySettings, std::string> load_app_settings_for_acp(
    const CommandContext& ctx);

}  // namespace tarsk::app
