/*
 * Tells whether a configured agent's command could be started here, without starting it. The probe
 * builds the shown command line, then either checks the command as a file path or looks the bare
 * name up in the agent's environment, completed with the program's PATH when the agent sets none.
 * The resulting record can then be turned into JSON.
 */
#include "acp-client/runtime/command_probe.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/unicode.hpp"
#include "core/mcp_client/stdio_launch.hpp"

namespace tarsk::acp {

nlohmann::ordered_json agent_probe_result_json(const AgentProbeResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["agentId"] = result.agent_id;
  out["available"] = result.available;
  out["command"] = result.command;
  out["message"] = result.message;
  return out;
}

void ensure_path_entry(std::map<std::string, std::string>& env, std::string_view launch_path) {
  // The look-up ignores case because a map holding "Path" would otherwise gain a second entry
  // named "PATH".
  if (launch_path.empty() || core::mcp::env_var_ignore_case(env, "PATH")) return;
  env.emplace("PATH", std::string(launch_path));
}

AgentProbeResult probe_agent_command(const ConfiguredAgent& agent) {
  std::string shown = agent.command;
  shown += ' ';
  for (std::size_t i = 0; i < agent.args.size(); ++i) {
    if (i > 0) shown += ' ';
    shown += agent.args[i];
  }

  bool available = false;
  if (agent.command.find_first_of("/\\") != std::string::npos) {
    // With an error code, status does not throw; an unreadable or missing path ends as
    // unavailable.
    std::error_code ec;
    const auto status = std::filesystem::status(agent.command, ec);
    available = !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
  } else {
    // A copy, since the added PATH serves this look-up only and the agent is const.
    auto env = agent.env;
    ensure_path_entry(env, core::mcp::program_path());
    available = core::mcp::choose_stdio_program(agent.command, env).has_value();
  }

  AgentProbeResult result;
  result.agent_id = agent.id;
  result.available = available;
  result.command = std::string(base::unicode::trim_white_space(shown));
  result.message = available ? "Found `" + agent.command + "`"
                             : "Configured command `" + agent.command +
                                   "` is not available and will not fall back to the Registry or "
                                   "an installer.";
  return result;
}

}  // namespace tarsk::acp
