#pragma once

// The agent configuration file `~/.tarsk/acp/agents.toml`: the general
// settings of external agents and the list of configured agents.
//
// Nothing is cached: every reader reads the file from disk and every writer
// replaces the whole file with the text of an in-memory `AcpAgentsFile`.
//
// Reading (`parse_agents_file`):
//   1. a missing file gives the defaults with `changed` (nothing checked);
//   2. any other read failure, or text that is not UTF-8, is the error;
//   3. the text is read as TOML (toml++): keys exact and case-sensitive,
//      unknown keys ignored, a repeated key, a wrong type, a missing `id`,
//      `name` or `command` or an integer out of the field's range fail with
//      a text naming the line and column; a text without keys gives the
//      defaults (`enabled` false, `source` "registry");
//   4. `validate_agents_file`;
//   5. each entry, in list order: (a) an enabled registry agent on the
//      official quarantine list is disabled; (b) the "grok-build" entry
//      that starts an installed grok program with "agent" "stdio" loses
//      GROK_MANAGED_BY_NPM; (c) a registry entry started as `npx [-y|--yes|
//      --registry=…]… @xai-official/grok@<version> …` is rewritten to the
//      installed grok program when one is found. Any change sets `changed`.
//
// Writing (`serialize_agents_file`): validate, write our fixed layout (below),
// and replace the target atomically with mode 0600 (the folder made by
// `write_agents_file` is 0700: `env` entries often hold API keys). A failed
// write leaves the previous file as it was.
//
// Layout: `agents = []` and a blank line when there are no agents; `[general]`
// with its four keys in order; per agent `[[agents]]` with id, name, enabled,
// source, command, args, icon (left out when absent), sort, then its
// `[agents.env]` (also when empty); arrays of two or more elements one per
// line, indented four spaces, each with a trailing comma; a blank line before
// every header after the first; a final line break.
//
// Shared state: `agents_file_lock()` is held by every command that reads and
// rewrites the file, from before its read until its runtime step is done;
// `agent_config_generation()` is bumped after every written change that can
// affect how an agent launches. The operations here take neither.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp-client/registry/launch_plan.hpp"
#include "acp-client/registry/registry_file.hpp"
#include "acp-client/runtime/configured_agent.hpp"

namespace tarsk::acp {

struct AcpGeneralConfig {
  std::uint64_t idle_timeout_secs = 1800;
  std::uint32_t max_concurrent_processes = 0;  // 0: no limit
  std::string permission_default = "prompt";
  std::string registry_refresh = "on_start";

  bool operator==(const AcpGeneralConfig&) const = default;
};

struct AcpAgentsFile {
  AcpGeneralConfig general;
  std::vector<ConfiguredAgent> agents;

  bool operator==(const AcpAgentsFile&) const = default;
};

struct ParsedAgentsFile {
  AcpAgentsFile file;
  // The file was missing, or normalising changed an entry.
  bool changed = false;
  // The ids that the file stores enabled and the quarantine step disabled.
  std::vector<std::string> disabled_by_quarantine;
};

// An entry as the file's reader fills it before reading its keys.
ConfiguredAgent default_configured_agent();

std::filesystem::path agents_toml_path();

std::expected<ParsedAgentsFile, std::string> parse_agents_file(const std::filesystem::path& path);
// `parse_agents_file(agents_toml_path())` without the flag.
std::expected<AcpAgentsFile, std::string> read_agents_file();
// The reading and normalising of a text already in memory (step 3 on).
std::expected<ParsedAgentsFile, std::string> parse_agents_text(std::string_view text);

std::expected<void, std::string> validate_agents_file(const AcpAgentsFile& file);
// The checks of one entry, first failure returned.
std::expected<void, std::string> validate_configured_agent(const ConfiguredAgent& agent);

// The TOML text of the layout above; fails only for an idle time-out beyond
// a TOML integer. Does not validate.
std::expected<std::string, std::string> agents_file_toml(const AcpAgentsFile& file);
std::expected<void, std::string> serialize_agents_file(const std::filesystem::path& path,
                                                       const AcpAgentsFile& file);
// Creates the folder (0700) and serialises to `agents_toml_path()`.
std::expected<void, std::string> write_agents_file(const AcpAgentsFile& file);
// Creates `agent_config_dir()` with its missing parents, the last 0700.
std::expected<void, std::string> create_agent_config_dir();

// Sets `value` under both names, replacing entries of the same names.
void merge_agent_env(std::map<std::string, std::string>& env, std::string_view upper,
                     std::string_view lower, const std::string& value);

// The npx launch of the official Grok package turned into the installed
// grok program ("agent" "stdio", env without GROK_MANAGED_BY_NPM, kind
// "binary"); none when the package is another or grok is not installed.
std::optional<RegistryLaunchCommand> resolve_installed_grok_launch(
    std::string_view package, const std::map<std::string, std::string>& env);

const RegistryAgent* find_registry_agent(const std::vector<RegistryAgent>& agents,
                                         std::string_view id);

// The agents that may run: enabled, not a quarantined registry agent, in
// `sort` order (stable).
std::vector<ConfiguredAgent> enabled_agent_specs(const std::vector<ConfiguredAgent>& agents);

// The configuration result: {"general": {…}, "agents": [...]}.
nlohmann::ordered_json agents_file_json(const AcpAgentsFile& file);

std::mutex& agents_file_lock();
std::atomic<std::uint64_t>& agent_config_generation();

}  // namespace tarsk::acp
