#pragma once

// Whether a configured agent's command can be started on this machine: the
// answer of the agent availability commands.
//
// `probe_agent_command` (never fails, sets no time limit, starts nothing):
//   - `command`: the command, a blank and the arguments joined by single
//     blanks, trimmed of white space (a bare command without a trailing
//     blank);
//   - a command holding "/" or "\" is a path: available when it names an
//     existing file that is not a folder;
//   - otherwise the agent's `env` completed by `ensure_path_entry` with the
//     launch PATH value, and a PATH search in that environment (the first
//     executable regular file named by the command in its PATH folders);
//   - `message`: "Found `{command}`", else "Configured command `{command}` is
//     not available and will not fall back to the Registry or an installer."
//     (the configured command, not the shown line).
// The caller passes the agent as it would be launched (its proxy
// environment already applied).
//
// The launch PATH value is the program's own PATH, read once at its first use
// and kept (core::mcp::program_path()); agent spawns and MCP servers use the
// same value.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>
#include <string_view>

#include "acp-client/runtime/configured_agent.hpp"

namespace tarsk::acp {

struct AgentProbeResult {
  std::string agent_id;
  bool available = false;
  std::string command;
  std::string message;

  bool operator==(const AgentProbeResult&) const = default;
};

// {"agentId", "available", "command", "message"}.
nlohmann::ordered_json agent_probe_result_json(const AgentProbeResult& result);

AgentProbeResult probe_agent_command(const ConfiguredAgent& agent);

// Adds PATH = `launch_path` unless `launch_path` is empty or the map already
// has a name equal to PATH ignoring ASCII case ("Path").
void ensure_path_entry(std::map<std::string, std::string>& env, std::string_view launch_path);

}  // namespace tarsk::acp
