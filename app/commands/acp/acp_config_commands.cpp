/*
 * Implements the commands that read, edit and probe the configured agents. An editing command
 * reads its arguments first, then takes the agents file lock, reads the whole file, changes the
 * copy in memory and writes it back. When the change matters to running agents, the runtime step
 * follows while the lock is still held. A failure at any point returns early as a `CommandError`,
 * so the runtime step is reached only after a successful write. Listing and probing work on a copy
 * of the file without the lock.
 */
#include "app/commands/acp/acp_config_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "acp-client/registry/registry_file.hpp"
#include "acp-client/runtime/command_probe.hpp"
#include "app/commands/acp/acp_agent_control.hpp"
#include "app/state/app_state.hpp"
#include "base/json/record_table.hpp"
#include "core/repo/settings_store.hpp"
#include "core/types/settings/app_settings.hpp"

namespace tarsk::app {
namespace {

namespace json = base::json;
using acp::AcpAgentsFile;
using acp::AcpGeneralConfig;
using acp::ConfiguredAgent;

// The order of the members matters as well as their names, because the value may also come as an
// array read by position: `[1800, 0, "prompt", "manual"]`. Inserting a member in the middle would
// shift what such callers send.
constexpr auto kGeneralTable = json::record_table<AcpGeneralConfig>(
    "AcpGeneralConfig",
    {
        json::member<&AcpGeneralConfig::idle_timeout_secs, json::read_u64>({"idleTimeoutSecs"}),
        json::member<&AcpGeneralConfig::max_concurrent_processes, json::read_u32>(
            {"maxConcurrentProcesses"}),
        json::member<&AcpGeneralConfig::permission_default, json::read_string>(
            {"permissionDefault"}),
        json::member<&AcpGeneralConfig::registry_refresh, json::read_string>({"registryRefresh"}),
    });

json::ReadResult<std::optional<std::string>> read_icon(const Json& value) {
  return json::read_optional_string(value);
}

// `id`, `name` and `command` are required and the others optional. In the array form `command` is
// the fifth element, so `["c","C",true,"custom","cmd"]` is the shortest that is accepted.
constexpr auto kAgentTable =
    json::record_table<ConfiguredAgent>(
        "ConfiguredAgent",
        {
            json::member<&ConfiguredAgent::id, json::read_string>({"id", true}),
            json::member<&ConfiguredAgent::name, json::read_string>({"name", true}),
            json::member<&ConfiguredAgent::enabled, json::read_bool>({"enabled"}),
            json::member<&ConfiguredAgent::source, json::read_string>({"source"}),
            json::member<&ConfiguredAgent::command, json::read_string>({"command", true}),
            json::member<&ConfiguredAgent::args, json::read_string_list>({"args"}),
            json::member<&ConfiguredAgent::env, acp::read_string_map>({"env"}),
            json::member<&ConfiguredAgent::icon, read_icon>({"icon"}),
            json::member<&ConfiguredAgent::sort, json::read_i32>({"sort"}),
        })
        // An array must reach `command`; a shorter one is refused with its
        // own length.
        .array_minimum(5);

json::ReadResult<AcpGeneralConfig> read_general(const Json& value) {
  return kGeneralTable.read(value);
}

json::ReadResult<ConfiguredAgent> read_configured_agent(const Json& value) {
  // Reading goes over a default agent, so a key the caller leaves out keeps its default value.
  ConfiguredAgent agent = acp::default_configured_agent();
  if (auto done = kAgentTable.read_into(value, agent); !done) {
    return std::unexpected(std::move(done).error());
  }
  return agent;
}

CommandError text_error(std::string text) { return CommandError(std::move(text)); }

// Reads the file; the display text of a failure.
ArgResult<AcpAgentsFile> read_file() {
  auto file = acp::read_agents_file();
  if (!file) return std::unexpected(text_error(std::move(file).error()));
  return std::move(*file);
}

ArgResult<void> write_file(const AcpAgentsFile& file) {
  if (auto written = acp::write_agents_file(file); !written) {
    return std::unexpected(text_error(std::move(written).error()));
  }
  return {};
}

// Returns a copy, so the result stays valid when the file's list is changed or moved from. With a
// repeated id the first entry wins.
std::optional<ConfiguredAgent> find_agent(const AcpAgentsFile& file, std::string_view id) {
  for (const auto& agent : file.agents) {
    if (agent.id == id) return agent;
  }
  return std::nullopt;
}

void runtime_step(const CommandContext& ctx, const std::vector<std::string>& ids) {
  agent_control(ctx)->retire_idle_agents(ids);
}

CommandError not_configured(std::string_view id) {
  return text_error(fmt::format("agent `{}` not configured", id));
}

// ---------------------------------------------------------------- general

CommandResult acp_get_config(CommandContext&) {
  // Reading may end in a write, so the lock covers both; otherwise an edit made between them would
  // be overwritten.
  std::lock_guard lock(acp::agents_file_lock());
  if (auto dir = acp::create_agent_config_dir(); !dir)
    return std::unexpected(text_error(dir.error()));
  auto parsed = acp::parse_agents_file(acp::agents_toml_path());
  if (!parsed) return std::unexpected(text_error(std::move(parsed).error()));
  // An unchanged file is not rewritten, so repeated reads leave its modification time alone.
  if (parsed->changed) {
    if (auto written = acp::serialize_agents_file(acp::agents_toml_path(), parsed->file);
        !written) {
      return std::unexpected(text_error(std::move(written).error()));
    }
  }
  return acp::agents_file_json(parsed->file);
}

CommandResult acp_save_general(CommandContext& ctx) {
  // Arguments are read before the lock is taken, so a malformed request fails without waiting for
  // it or touching the file.
  AcpGeneralConfig general = TRY(ctx.read("general", read_general));
  std::lock_guard lock(acp::agents_file_lock());
  AcpAgentsFile file = TRY(read_file());
  // Empty means no runtime step. This differs from a present but empty list: with no agents
  // configured, a changed time-out still takes the step with no ids.
  std::optional<std::vector<std::string>> retire;
  // A reference into `file`, so the comparison has to come before `file.general` is replaced
  // below.
  const AcpGeneralConfig& stored = file.general;
  if (general.idle_timeout_secs != stored.idle_timeout_secs ||
      general.max_concurrent_processes != stored.max_concurrent_processes ||
      general.permission_default != stored.permission_default) {
    retire.emplace();
    // The general settings apply to all agents, so every configured id is listed, disabled ones
    // included.
    for (const auto& agent : file.agents) retire->push_back(agent.id);
  }
  file.general = std::move(general);
  TRY(write_file(file));
  if (retire) runtime_step(ctx, *retire);
  return acp::agents_file_json(file);
}

CommandResult acp_list_enabled_agents(CommandContext&) {
  // Without the lock the answer is a snapshot, which an edit may outdate at once.
  AcpAgentsFile file = TRY(read_file());
  Json out = Json::array();
  for (const auto& agent : acp::enabled_agent_specs(file.agents)) {
    out.push_back(acp::configured_agent_json(agent));
  }
  return out;
}

// ---------------------------------------------------------------- agents

CommandResult acp_upsert_custom_agent(CommandContext& ctx) {
  ConfiguredAgent agent = TRY(ctx.read("agent", read_configured_agent));
  std::lock_guard lock(acp::agents_file_lock());
  AcpAgentsFile file = TRY(read_file());
  // Copied because `agent` is moved into the list below, while the id is still needed afterwards.
  const std::string id = agent.id;
  // Taken before the entry is overwritten; it stays empty for a new id, which then counts as a
  // launch change.
  const std::optional<ConfiguredAgent> before = find_agent(file, id);
  auto same = std::find_if(file.agents.begin(), file.agents.end(),
                           [&](const ConfiguredAgent& a) { return a.id == id; });
  // Replacing in place keeps the entry's position in the file; a new agent goes to the end. The
  // caller's `sort` is stored as given.
  if (same != file.agents.end()) {
    *same = std::move(agent);
  } else {
    file.agents.push_back(std::move(agent));
  }
  TRY(write_file(file));
  if (launch_settings_changed(before, find_agent(file, id))) runtime_step(ctx, {id});
  return acp::agents_file_json(file);
}

CommandResult acp_set_agent_enabled(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("agentId"));
  const bool enabled = TRY(ctx.boolean("enabled"));
  std::lock_guard lock(acp::agents_file_lock());
  AcpAgentsFile file = TRY(read_file());
  auto entry = std::find_if(file.agents.begin(), file.agents.end(),
                            [&](const ConfiguredAgent& a) { return a.id == id; });
  // Only enabling is refused, so a quarantined agent can still be switched off. The end check must
  // come before `*entry` is used.
  if (enabled && entry != file.agents.end() && acp::quarantined_registry_reason(*entry)) {
    return std::unexpected(
        text_error(fmt::format("agent `{}` is quarantined by the official ACP Registry", id)));
  }
  if (entry == file.agents.end()) return std::unexpected(not_configured(id));
  // A copy, since `entry` is modified in the next step. Setting the value it already has rewrites
  // the file but leaves the runtime alone.
  const ConfiguredAgent before = *entry;
  entry->enabled = enabled;
  const ConfiguredAgent after = *entry;
  TRY(write_file(file));
  if (launch_settings_changed(before, after)) runtime_step(ctx, {id});
  return acp::agents_file_json(file);
}

CommandResult acp_reorder_agents(CommandContext& ctx) {
  const std::vector<std::string> ids = TRY(ctx.string_list("agentIds"));
  std::lock_guard lock(acp::agents_file_lock());
  AcpAgentsFile file = TRY(read_file());
  // Entries in file order, each taken out once.
  std::vector<std::optional<ConfiguredAgent>> remaining(file.agents.begin(), file.agents.end());
  std::vector<ConfiguredAgent> ordered;
  std::int32_t position = 0;
  // The position advances for each requested id, whether it matches or not. With c, a, b stored
  // and `["x","b","b"]` requested, x uses 0, b gets 1, and the second b finds its slot empty and
  // uses 2.
  for (const auto& id : ids) {
    for (auto& slot : remaining) {
      if (slot && slot->id == id) {
        slot->sort = position;
        ordered.push_back(std::move(*slot));
        slot.reset();
        // Stops at the first match, so a second entry with the same id is taken only if the id is
        // requested again.
        break;
      }
    }
    ++position;
  }
  std::vector<ConfiguredAgent> rest;
  for (auto& slot : remaining) {
    if (slot) rest.push_back(std::move(*slot));
  }
  // Agents that were not named keep their old relative order; the stable sort leaves equal `sort`
  // values in file order.
  std::stable_sort(
      rest.begin(), rest.end(),
      [](const ConfiguredAgent& a, const ConfiguredAgent& b) { return a.sort < b.sort; });
  for (auto& agent : rest) {
    // The size before the push is the agent's index in the new list. In the example above c gets 1
    // and a gets 2, so c shares its number with b; the list order still puts b first.
    agent.sort = static_cast<std::int32_t>(ordered.size());
    ordered.push_back(std::move(agent));
  }
  file.agents = std::move(ordered);
  TRY(write_file(file));
  return acp::agents_file_json(file);
}

CommandResult acp_remove_agent(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("agentId"));
  std::lock_guard lock(acp::agents_file_lock());
  AcpAgentsFile file = TRY(read_file());
  // Removes every entry with this id, should the file hold duplicates.
  const auto removed =
      std::erase_if(file.agents, [&](const ConfiguredAgent& a) { return a.id == id; });
  if (removed == 0) return std::unexpected(not_configured(id));
  std::int32_t sort = 0;
  // Numbers follow the file order, not the old `sort` values: entries a:7 and b:0 become a:0 and
  // b:1.
  for (auto& agent : file.agents) agent.sort = sort++;
  TRY(write_file(file));
  // No comparison is needed here: an agent that is gone always counts as a launch change.
  runtime_step(ctx, {id});
  return acp::agents_file_json(file);
}

// ---------------------------------------------------------------- probes

CommandResult acp_probe_agent(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("agentId"));
  AcpAgentsFile file = TRY(read_file());
  auto agent = find_agent(file, id);
  if (!agent) return std::unexpected(not_configured(id));
  auto settings = load_app_settings_for_acp(ctx);
  if (!settings) return std::unexpected(text_error(std::move(settings).error()));
  // The proxy is applied to this local copy before probing, so the probe sees the environment with
  // the proxy settings in it and the file stays as it was.
  auto prepared = acp::apply_agent_proxy_env(std::move(*agent), *settings);
  if (!prepared) return std::unexpected(text_error(std::move(prepared).error()));
  return acp::agent_probe_result_json(acp::probe_agent_command(*prepared));
}

CommandResult acp_probe_all(CommandContext& ctx) {
  AcpAgentsFile file = TRY(read_file());
  Json out = Json::array();
  // Returns before the settings are loaded, so an empty configuration answers `[]` even when the
  // settings could not be used.
  if (file.agents.empty()) return out;
  auto settings = load_app_settings_for_acp(ctx);
  if (!settings) return std::unexpected(text_error(std::move(settings).error()));
  // All agents are prepared before the first probe. One that cannot be prepared fails the whole
  // command, with no partial results.
  std::vector<ConfiguredAgent> prepared;
  for (auto& agent : file.agents) {
    auto ready = acp::apply_agent_proxy_env(std::move(agent), *settings);
    if (!ready) return std::unexpected(text_error(std::move(ready).error()));
    prepared.push_back(std::move(*ready));
  }
  for (const auto& agent : prepared) {
    out.push_back(acp::agent_probe_result_json(acp::probe_agent_command(agent)));
  }
  return out;
}

}  // namespace

bool launch_settings_changed(const std::optional<ConfiguredAgent>& before,
                             const std::optional<ConfiguredAgent>& after) {
  if (!before && !after) return false;
  // `name`, `icon`, `sort` and `source` are left out on purpose of the comparison: renaming an
  // agent gives false, adding one argument gives true. A new field that affects the launch must be
  // added here, or running agents would keep the old value.
  if (before && after && before->enabled == after->enabled && before->command == after->command &&
      before->args == after->args && before->env == after->env) {
    return false;
  }
  return true;
}

std::expected<acp::ProcessProxySettings, std::string> load_app_settings_for_acp(
    const CommandContext& ctx) {
  auto state = ctx.app_state();
  // Only the text of the dispatcher's error is kept, as callers wrap it in a `CommandError` of
  // their own.
  if (!state) return std::unexpected(std::move(state).error().text);
  auto settings = core::load_settings((*state)->db);
  if (!settings) return std::unexpected(settings.error().display());
  return acp::ProcessProxySettings{settings->proxy_type, settings->proxy_address,
                                   settings->proxy_port};
}

std::vector<CommandSpec> acp_config_commands() {
  // The handlers registered with `thread_command` are the ones that take the agents file lock;
  // those under `task_command` take none.
  return {
      thread_command("acp_get_config", acp_get_config),
      thread_command("acp_save_general", acp_save_general),
      task_command("acp_list_enabled_agents", acp_list_enabled_agents),
      thread_command("acp_upsert_custom_agent", acp_upsert_custom_agent),
      thread_command("acp_set_agent_enabled", acp_set_agent_enabled),
      thread_command("acp_reorder_agents", acp_reorder_agents),
      thread_command("acp_remove_agent", acp_remove_agent),
      task_command("acp_probe_agent", acp_probe_agent),
      task_command("acp_probe_all", acp_probe_all),
  };
}

}  // namespace tarsk::app
