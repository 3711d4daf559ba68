#pragma once

// What a command that starts or prepares an external agent's session needs
// to know before it launches anything: the agent configuration file and the
// application's proxy settings, read under the agents file lock, which the
// context holds while it holds `lock`; the configured agent chosen for the
// session with its model and reasoning-effort launch arguments and its
// proxy variables; the runtime limits and the auto-approve flag.
//
// The lock covers reading the file, never an agent's start: the prompt and
// preparation commands launch through `launch_under_current_config`, which
// releases it while the agent starts and its session opens (an agent that
// never answers holds up no other agent), then takes it again and compares
// the configuration generation: a launch that a configuration change
// overtook runs again on the new file, so no process launched from an old
// configuration is kept for the session. Such a command waits for the
// agent's start (up to 120 s): it runs on a thread of its own
// (`thread_command`), never on the shared worker pool.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "acp-client/config/agents_file.hpp"
#include "acp-client/config/process_proxy.hpp"
#include "acp-client/runtime/acp_runtime.hpp"
#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

struct AcpLaunchContext {
  acp::AcpAgentsFile agents_file;
  acp::ProcessProxySettings proxy;
  // The agents file lock, held from the read on unless released.
  std::unique_lock<std::mutex> lock;
  // `agent_config_generation()` read under the lock.
  std::uint64_t generation = 0;

  // Process limit and idle time-out of the general settings; the control
  // time-out is always 30 s.
  acp::AcpRuntimeLimits limits() const { return acp::runtime_limits(agents_file.general); }
  // `permissionDefault` "auto_approve" or "full_access".
  bool auto_approve() const { return acp::auto_approve_of(agents_file.general); }
};

// Waits for the agents file lock, reads `agents.toml` (defaults when
// missing) and the proxy settings; the context holds the lock. On a
// failure the lock is released and the reader's text returned.
std::expected<AcpLaunchContext, std::string> launch_context_for_agent(const CommandContext& ctx);

// A launch whose configuration kept changing under it.
inline constexpr std::string_view kLaunchSettingsChanged =
    "Agent launch settings changed while the agent was starting; retry required";

// Runs `launch` (choosing the agent, starting it, opening its session) on a
// context read under the agents file lock but not holding it, then takes
// the lock again: when the generation moved meanwhile, `launch` runs again
// on a fresh read, three runs at most (then kLaunchSettingsChanged). On
// success the context comes back holding the lock, for the caller's last
// steps; `launch`'s own error ends it at once.
using LaunchStep = std::function<std::expected<void, std::string>(const AcpLaunchContext&)>;
std::expected<AcpLaunchContext, std::string> launch_under_current_config(const CommandContext& ctx,
                                                                         const LaunchStep& launch);

// The first entry with the id that may be launched (enabled, and not a
// quarantined registry agent), copied; "agent `{id}` not enabled" for a
// missing, disabled and quarantined agent alike.
std::expected<acp::ConfiguredAgent, std::string> select_launch_agent(
    const AcpLaunchContext& context, std::string_view agent_id);

// The agent with "--model" for a non-blank model id, then
// "--reasoning-effort" for a non-blank effort (both trimmed); absent and
// blank values change nothing. The launch-option errors as they come.
std::expected<acp::ConfiguredAgent, std::string> launch_args_with_reasoning(
    acp::ConfiguredAgent agent, const std::optional<std::string>& model_id,
    const std::optional<std::string>& reasoning_effort);

// Selection, launch arguments, then the proxy variables of the context's
// settings: the configured agent a session of `agent_id` launches with.
std::expected<acp::ConfiguredAgent, std::string> launch_agent_for(
    const AcpLaunchContext& context, std::string_view agent_id,
    const std::optional<std::string>& model_id, const std::optional<std::string>& reasoning_effort);

}  // namespace tarsk::app
