/*
 * Takes a snapshot of the agent configuration and keeps a launch consistent with it. One part
 * locks, reads and, around a launch step, releases the lock and compares generations afterwards.
 * The other part derives the agent to launch from a snapshot: selection, launch arguments, then
 * proxy variables, all on a copy, so the snapshot's own list stays unchanged.
 */
#include "app/commands/acp/acp_launch_context.hpp"

#include "acp-client/registry/registry_file.hpp"
#include "acp-client/runtime/launch_options.hpp"
#include "app/commands/acp/acp_config_commands.hpp"
#include "base/unicode.hpp"

namespace tarsk::app {

std::expected<AcpLaunchContext, std::string> launch_context_for_agent(const CommandContext& ctx) {
  AcpLaunchContext context;
  // Taken before the first read, so file, proxy settings and generation are read under one lock.
  // Each early return destroys `context`, which releases it.
  context.lock = std::unique_lock(acp::agents_file_lock());
  auto file = acp::read_agents_file();
  if (!file) return std::unexpected(std::move(file).error());
  auto proxy = load_app_settings_for_acp(ctx);
  if (!proxy) return std::unexpected(std::move(proxy).error());
  context.agents_file = std::move(*file);
  context.proxy = std::move(*proxy);
  context.generation = acp::agent_config_generation().load();
  return context;
}

std::expected<AcpLaunchContext, std::string> launch_under_current_config(const CommandContext& ctx,
                                                                         const LaunchStep& launch) {
  constexpr int kRuns = 3;
  for (int run = 0; run < kRuns; ++run) {
    // Declared inside the loop on purpose: an outdated context is destroyed, and its lock
    // released, before the next run locks the same mutex.
    auto context = launch_context_for_agent(ctx);
    if (!context) return context;
    context->lock.unlock();
    // `launch` may run up to three times, so it must tolerate being repeated. Its error returns
    // with the lock already released and without a generation check.
    if (auto launched = launch(*context); !launched) return std::unexpected(launched.error());
    context->lock.lock();
    // If the context was read at generation 7 and a change made it 8 during the launch, the values
    // differ and the next run starts from a fresh read.
    if (acp::agent_config_generation().load() == context->generation) return context;
  }
  return std::unexpected(std::string(kLaunchSettingsChanged));
}

std::expected<acp::ConfiguredAgent, std::string> select_launch_agent(
    const AcpLaunchContext& context, std::string_view agent_id) {
  for (const auto& agent : context.agents_file.agents) {
    if (agent.id == agent_id && acp::agent_is_usable(agent)) return agent;
  }
  return std::unexpected("agent `" + std::string(agent_id) + "` not enabled");
}

std::expected<acp::ConfiguredAgent, std::string> launch_args_with_reasoning(
    acp::ConfiguredAgent agent, const std::optional<std::string>& model_id,
    const std::optional<std::string>& reasoning_effort) {
  // Works on the captured `agent` and replaces it only on success, so the second flag builds on
  // the arguments the first one produced.
  const auto apply =
      [&agent](std::string_view flag,
               const std::optional<std::string>& value) -> std::expected<void, std::string> {
    if (!value) return {};
    const std::string_view trimmed = base::unicode::trim_white_space(*value);
    if (trimmed.empty()) return {};
    auto adjusted = acp::resolve_launch_option_args(agent, flag, trimmed);
    if (!adjusted) return std::unexpected(std::move(adjusted).error());
    agent = std::move(*adjusted);
    return {};
  };
  if (auto model = apply("--model", model_id); !model)
    return std::unexpected(std::move(model).error());
  if (auto effort = apply("--reasoning-effort", reasoning_effort); !effort) {
    return std::unexpected(std::move(effort).error());
  }
  return agent;
}

std::expected<acp::ConfiguredAgent, std::string> launch_agent_for(
    const AcpLaunchContext& context, std::string_view agent_id,
    const std::optional<std::string>& model_id,
    const std::optional<std::string>& reasoning_effort) {
  auto agent = select_launch_agent(context, agent_id);
  if (!agent) return agent;
  auto with_args = launch_args_with_reasoning(std::move(*agent), model_id, reasoning_effort);
  if (!with_args) return with_args;
  return acp::apply_agent_proxy_env(std::move(*with_args), context.proxy);
}

}  // namespace tarsk::app
