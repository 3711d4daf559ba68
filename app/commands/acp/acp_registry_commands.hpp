#pragma once

// The agent registry commands: the snapshot in use (acp_get_registry), its
// refresh from the endpoint (acp_refresh_registry), the launch plan of a
// registry agent with its approval token (acp_preview_registry_agent), the
// add that needs that token (acp_add_agent_from_registry), and how a
// registry agent would start here (acp_resolve_launch).
//
// The refresh downloads and writes the cache without a lock, then, under the
// agents file lock, disables every enabled registry agent under quarantine
// (the official list, else the new snapshot's reason) and takes the runtime
// step for them; it answers the snapshot plus `quarantinedAgents`.
// Preview and add hold the agents file lock for their whole run; an agent
// already configured answers "alreadyConfigured" (preview) or the unchanged
// configuration (add) before the registry is read.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> acp_registry_commands();

}  // namespace tarsk::app
