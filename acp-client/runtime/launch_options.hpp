#pragma once

// Launch options: the model and reasoning effort that some agents take only
// on their command line, shown as ordinary session configuration options and
// marked in their "_meta" so that a change restarts the process with new
// arguments ("tarskSpawnArg") or goes through a named method
// ("tarskSetMethod"). Pure functions; callers hold the locks of what they
// pass in.
//
// `launch_option_config_options`: a select with the agent-default choice
// "__agent_default" ("Agent default", "Use the agent's own configured
// default") first, then the given choices ("auto" named "Auto"), then the
// current value as a choice of its own when no choice has it; "_meta"
// {"tarskSpawnArg": flag, "tarskCapabilitySource": "registry-cli"}.
//
// `refresh_session_config_options`: `collect_session_metadata` of the agent's
// options, then for each launch option whose id the previous list has, the
// previous current value carried over to the new option of that id when it
// accepts it.
//
// `persisted_config_mode`: the current mode id when the session has modes;
// else "tarsk-config-mode:" + {"configId":…,"value":…} (compact) of the
// first option that offers a plan choice; else none.
//
// `resolve_launch_option_args`: the launch command with `flag` carried as `value`
// (trimmed): every "flag X" and "flag=X" removed, then, unless the value is
// "__agent_default", "flag value" inserted before the first "--acp", else
// before the last "stdio". Errors: "unsupported ACP spawn option `{flag}`"
// (only "--model" and "--reasoning-effort"), "invalid ACP launch option
// value `{value}`" (1 to 64 ASCII letters, digits, "-", "_", "."), "ACP
// agent `{id}` has `{flag}` without a value", "ACP agent `{id}` has no ACP
// transport argument".

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp-client/runtime/configured_agent.hpp"
#include "acp-client/runtime/session_metadata.hpp"

namespace tarsk::acp {

inline constexpr std::string_view kAgentDefaultChoice = "__agent_default";
inline constexpr std::string_view kPersistedConfigModePrefix = "tarsk-config-mode:";

SessionConfigOption launch_option_config_options(std::string id, std::string name,
                                                 std::string current,
                                                 schema::ConfigCategory category,
                                                 std::string spawn_flag,
                                                 const std::vector<std::string>& choices);

std::vector<SessionConfigOption> refresh_session_config_options(
    std::vector<SessionConfigOption> agent_options, const AgentMetadata& agent,
    const std::vector<SessionConfigOption>& previous);

std::optional<std::string> persisted_config_mode(const std::optional<SessionModeState>& modes,
                                                 const std::vector<SessionConfigOption>& options);
std::optional<std::string> persisted_config_mode(const SessionStateSnapshot& state);

// The current value of a select as text; none for a boolean.
std::optional<std::string> config_option_current_value(const SessionConfigOption& option);

std::expected<ConfiguredAgent, std::string> resolve_launch_option_args(const ConfiguredAgent& spec,
                                                                       std::string_view flag,
                                                                       std::string_view value);

// The first value given to `flag` ("flag X" with an argument after it, or
// "flag=X"); none when neither occurs.
std::optional<std::string> launch_flag_value(const std::vector<std::string>& args,
                                             std::string_view flag);

// Whether an option's "_meta" holds "tarskSpawnArg".
bool is_spawn_option(const SessionConfigOption& option);

}  // namespace tarsk::acp
