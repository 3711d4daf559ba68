/*
 * Commands that read and refresh the agent registry and add its agents to the agents file.
 * Refreshing downloads a snapshot, caches it and disables quarantined agents that the file has
 * enabled. Previewing plans a launch and may issue an approval token; adding computes the plan
 * again and checks the token against it. The commands that touch the agents file hold
 * agents_file_lock from the read to the end of their work on it, so that no other holder can
 * change the file in between. Resolving a launch only answers how an agent would be started and
 * changes nothing.
 */
#include "app/commands/acp/acp_registry_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "acp-client/config/agents_file.hpp"
#include "acp-client/config/process_proxy.hpp"
#include "acp-client/registry/installer_approval.hpp"
#include "acp-client/registry/launch_plan.hpp"
#include "acp-client/registry/program_lookup.hpp"
#include "acp-client/registry/registry_snapshot.hpp"
#include "app/commands/acp/acp_agent_control.hpp"
#include "app/commands/acp/acp_config_commands.hpp"

namespace tarsk::app {
namespace {

using acp::AcpAgentsFile;
using acp::ConfiguredAgent;
using acp::PlanOutcome;

CommandError registry_error(std::string text) { return CommandError(std::move(text)); }

ArgResult<acp::RegistryFile> load_snapshot() {
  auto snapshot = acp::load_registry();
  if (!snapshot) return std::unexpected(registry_error(std::move(snapshot).error()));
  return std::move(*snapshot);
}

ArgResult<AcpAgentsFile> read_config() {
  auto file = acp::read_agents_file();
  if (!file) return std::unexpected(registry_error(std::move(file).error()));
  return std::move(*file);
}

// The result points into file.agents, so it is valid only while the file lives and its list is not
// changed. With duplicate ids the first entry wins; an unknown id gives null.
const ConfiguredAgent* configured(const AcpAgentsFile& file, std::string_view id) {
  for (const auto& agent : file.agents) {
    if (agent.id == id) return &agent;
  }
  return nullptr;
}

CommandResult acp_get_registry(CommandContext&) {
  return acp::registry_file_json(TRY(load_snapshot()));
}

// The steps run in order and the first failure returns, so a failed download leaves the cache
// unwritten. A failure in the agents file comes later and leaves the new cache in place.
CommandResult acp_refresh_registry(CommandContext& ctx) {
  auto settings = load_app_settings_for_acp(ctx);
  if (!settings) return std::unexpected(registry_error(std::move(settings).error()));
  auto proxy = acp::resolve_process_proxy(*settings);
  if (!proxy) return std::unexpected(registry_error(std::move(proxy).error()));
  if (auto dir = acp::create_agent_config_dir(); !dir) {
    return std::unexpected(registry_error(std::move(dir).error()));
  }
  auto snapshot = acp::download_registry(*proxy);
  if (!snapshot) return std::unexpected(registry_error(std::move(snapshot).error()));
  if (auto written = acp::write_registry_cache(*snapshot); !written) {
    return std::unexpected(registry_error(std::move(written).error()));
  }

  Json quarantined = Json::array();
  {
    // The lock is taken only after the download, so a slow network does not block the other
    // commands that need the agents file.
    std::lock_guard lock(acp::agents_file_lock());
    // A missing file has no agents and stays missing. Reading already
    // disables the agents on the official list; those the file stores
    // enabled count as enabled here, so that the file is rewritten.
    auto parsed = acp::parse_agents_file(acp::agents_toml_path());
    if (!parsed) return std::unexpected(registry_error(std::move(parsed).error()));
    AcpAgentsFile& file = parsed->file;
    const auto stored_enabled = [&parsed](const ConfiguredAgent& agent) {
      return agent.enabled ||
             std::find(parsed->disabled_by_quarantine.begin(), parsed->disabled_by_quarantine.end(),
                       agent.id) != parsed->disabled_by_quarantine.end();
    };
    std::vector<std::string> disabled;
    for (auto& agent : file.agents) {
      // Agents from other sources are left alone, even if one has the same id as a quarantined
      // registry agent.
      if (agent.source != "registry") continue;
      // The official list is asked first and its reason wins. The snapshot is searched only when
      // that list has none, and an agent with no reason from either is skipped.
      std::optional<std::string> reason = acp::official_quarantine_reason(agent.id);
      if (!reason) {
        if (const auto* entry = acp::find_registry_agent(snapshot->agents, agent.id)) {
          reason = entry->quarantine_reason;
        }
      }
      if (!reason) continue;
      Json item = Json::object();
      item["agentId"] = agent.id;
      item["reason"] = *reason;
      quarantined.push_back(std::move(item));
      // Every quarantined agent is reported above, but only one stored as enabled leads to a
      // write. An agent that reading has just disabled has enabled == false here, yet still counts
      // through disabled_by_quarantine.
      if (stored_enabled(agent)) {
        agent.enabled = false;
        disabled.push_back(agent.id);
      }
    }
    // One write covers all the changes, and a refresh that disables nothing does not touch the
    // file.
    if (!disabled.empty()) {
      if (auto written = acp::write_agents_file(file); !written) {
        return std::unexpected(registry_error(std::move(written).error()));
      }
      // The running side is told only after the write succeeded, so a failed write retires no
      // agent.
      agent_control(ctx)->retire_idle_agents(disabled);
    }
  }
  Json out = acp::registry_file_json(*snapshot);
  out["quarantinedAgents"] = std::move(quarantined);
  return out;
}

CommandResult acp_preview_registry_agent(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("agentId"));
  std::lock_guard lock(acp::agents_file_lock());
  const AcpAgentsFile file = TRY(read_config());
  // A configured agent is answered from the file alone, before the snapshot is loaded, so a
  // registry that fails to load does not matter for it.
  if (const auto* agent = configured(file, id)) {
    return acp::registry_launch_plan_json(acp::configured_plan_outcome(*agent));
  }
  const acp::RegistryFile snapshot = TRY(load_snapshot());
  const auto* entry = acp::find_registry_agent(snapshot.agents, id);
  if (!entry) return std::unexpected(registry_error(fmt::format("agent `{}` not in registry", id)));
  acp::RegistryLaunchPlan plan = acp::plan_registry_launch(*entry);
  // The id is set before the token is issued. The add command sets it before its check too, so
  // both sides work on plans filled in the same way.
  plan.agent_id = id;
  // These are the two outcomes for which the add command asks for a token; for the others none is
  // issued.
  if (plan.outcome == PlanOutcome::ReuseLocal || plan.outcome == PlanOutcome::InstallRequired) {
    plan.approval_token = acp::issue_installer_approval(plan, id);
  }
  return acp::registry_launch_plan_json(plan);
}

CommandResult acp_add_agent_from_registry(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("agentId"));
  const bool enabled = TRY(ctx.boolean("enabled"));
  const bool allow_installer = TRY(ctx.boolean("allowInstaller"));
  const std::optional<std::string> token = TRY(ctx.optional_string("approvalToken"));
  std::lock_guard lock(acp::agents_file_lock());
  AcpAgentsFile file = TRY(read_config());
  // Adding an agent twice changes nothing: the file is returned as it is, and the enabled flag and
  // the token of the second call have no effect.
  if (configured(file, id)) return acp::agents_file_json(file);
  const acp::RegistryFile snapshot = TRY(load_snapshot());
  const auto* entry = acp::find_registry_agent(snapshot.agents, id);
  if (!entry) return std::unexpected(registry_error(fmt::format("agent `{}` not in registry", id)));
  // The plan is computed afresh from the current snapshot, not taken from the caller, so the token
  // is checked against what would be launched now.
  acp::RegistryLaunchPlan plan = acp::plan_registry_launch(*entry);
  plan.agent_id = id;
  // The message is a format string passed at run time, which is why it needs fmt::runtime. That
  // turns off the compile-time check, so a caller may use only one placeholder, filled with the
  // id.
  const auto approve = [&](std::string_view missing_token) -> ArgResult<void> {
    if (!token)
      return std::unexpected(registry_error(fmt::format(fmt::runtime(missing_token), id)));
    if (auto checked = acp::check_installer_approval(id, plan, *token); !checked) {
      return std::unexpected(registry_error(std::move(checked).error()));
    }
    return {};
  };
  std::optional<acp::RegistryLaunchCommand> launch;
  // Reusing a local program needs a token; installing needs the allow_installer flag as well,
  // checked first. The remaining outcomes return an error, so nothing is written for them.
  switch (plan.outcome) {
    case PlanOutcome::ReuseLocal:
      TRY(approve("adding `{}` requires a matching approval token"));
      launch = acp::launch_plan_command(plan);
      if (!launch)
        return std::unexpected(registry_error(fmt::format("no local launch for agent {}", id)));
      break;
    case PlanOutcome::InstallRequired:
      if (!allow_installer) {
        return std::unexpected(registry_error(
            fmt::format("installing `{}` requires explicit installer approval", id)));
      }
      TRY(approve("installing `{}` requires a matching approval token"));
      launch = acp::launch_plan_command(plan);
      if (!launch) {
        return std::unexpected(registry_error(fmt::format("no installer launch for agent {}", id)));
      }
      break;
    case PlanOutcome::ManualRequired:
      return std::unexpected(registry_error(
          plan.manual_reason.value_or(fmt::format("agent `{}` requires manual installation", id))));
    case PlanOutcome::Quarantined:
    case PlanOutcome::AlreadyConfigured:
      return std::unexpected(
          registry_error(fmt::format("agent `{}` is quarantined by the official ACP Registry: {}",
                                     id, plan.quarantine_reason.value_or("quarantined"))));
  }
  // Launch holds a value here, because both cases that get past the switch return when it is
  // empty. The agent list is changed only in memory until the write below.
  acp::registry_configured_agent(file.agents, *entry, *launch, enabled);
  if (auto written = acp::write_agents_file(file); !written) {
    return std::unexpected(registry_error(std::move(written).error()));
  }
  agent_control(ctx)->retire_idle_agents({id});
  return acp::agents_file_json(file);
}

CommandResult acp_resolve_launch(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("agentId"));
  const acp::RegistryFile snapshot = TRY(load_snapshot());
  const auto* entry = acp::find_registry_agent(snapshot.agents, id);
  // An unknown agent, or one without a distribution, gives a null JSON value and not an error, so
  // the caller has to test for null.
  if (!entry || !entry->distribution) return Json();
  const acp::RegistryDistribution& dist = *entry->distribution;
  const auto answer = [&id](std::string command, std::vector<std::string> args,
                            std::string_view kind) {
    Json out = Json::object();
    out["agentId"] = id;
    out["command"] = std::move(command);
    out["args"] = std::move(args);
    out["kind"] = kind;
    return out;
  };
  // The kinds are tried in the order binary, npx, uvx. A binary that has no entry for this
  // platform, or is not found on the path, falls through to the next kind.
  if (dist.binary) {
    const auto target = dist.binary->find(std::string(acp::registry_platform_key()));
    if (target != dist.binary->end()) {
      // Only the last part of the command is searched for: "./bin/agent" becomes "agent". A
      // command ending in a slash has an empty last part, so the whole text is used instead.
      std::string name = std::filesystem::path(target->second.cmd).filename().string();
      if (name.empty()) name = target->second.cmd;
      if (auto found = acp::find_program_on_path(name)) {
        return answer(std::move(*found), target->second.args, "binary");
      }
    }
  }
  if (dist.npx) {
    // A program that is already installed is preferred to npx and reported as "binary", since it
    // is started directly.
    if (auto grok = acp::resolve_installed_grok_launch(dist.npx->package, dist.npx->env)) {
      return answer(std::move(grok->command), std::move(grok->args), "binary");
    }
    // The options of npx must come before the package, because what follows the package goes to
    // its program. The "-y" keeps npx from stopping to ask before it installs.
    std::vector<std::string> args = {"-y", "--registry=" + acp::npm_registry_url(),
                                     dist.npx->package};
    args.insert(args.end(), dist.npx->args.begin(), dist.npx->args.end());
    return answer("npx", std::move(args), "npx");
  }
  if (dist.uvx) {
    std::vector<std::string> args = {dist.uvx->package};
    args.insert(args.end(), dist.uvx->args.begin(), dist.uvx->args.end());
    return answer("uvx", std::move(args), "uvx");
  }
  // Reached when no binary was found and the agent has neither an npx nor a uvx package; the
  // answer is null, as for an unknown agent.
  return Json();
}

}  // namespace

// The handlers have internal linkage, so other files reach them through this table; a new command
// has to be listed here as well.
std::vector<CommandSpec> acp_registry_commands() {
  return {
      task_command("acp_get_registry", acp_get_registry),
      thread_command("acp_refresh_registry", acp_refresh_registry),
      thread_command("acp_preview_registry_agent", acp_preview_registry_agent),
      thread_command("acp_add_agent_from_registry", acp_add_agent_from_registry),
      task_command("acp_resolve_launch", acp_resolve_launch),
  };
}

}  // namespace tarsk::app
