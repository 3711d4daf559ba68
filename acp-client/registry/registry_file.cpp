/*
 * Turns a registry file held in memory into JSON, decides which agents are quarantined, and names
 * the folder and cache file for agent settings. The JSON is built from the inside out, with small
 * helpers for texts, lists and maps feeding the distribution, the agent and then the whole file.
 * Quarantine rests on one constant table, which is consulted by id and, for configured agents,
 * only after their source has been checked.
 */
#include "acp-client/registry/registry_file.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "core/storage_paths.hpp"

namespace tarsk::acp {
namespace {

using Json = nlohmann::ordered_json;

// Pairs of agent id and reason. The size is part of the type and must change with the rows: too
// many do not compile, while too few leave a pair of empty texts that would match an empty id.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kOfficialQuarantine = {{
    {"qoder", "Official quarantine: published initialize regression"},
    {"crow-cli", "Official quarantine: published initialize regression"},
    {"vtcode", "Official quarantine: incomplete platform builds"},
    {"deepagents", "Official quarantine: missing package dependency"},
    {"fast-agent", "Official quarantine: initialize exceeds the protocol timeout"},
    {"minion-code", "Official quarantine: unresolved Python dependencies"},
    {"codebuddy-code", "Official quarantine: npx cannot determine an executable"},
    {"agoragentic-acp", "Official quarantine: unsafe/broken postinstall script"},
}};

// An absent text becomes null, whereas an empty one stays "".
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Starts as an array so that no items give [] rather than null.
Json text_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

Json text_map(const std::map<std::string, std::string>& entries) {
  Json out = Json::object();
  for (const auto& [name, value] : entries) out[name] = value;
  return out;
}

// Serves npx and uvx alike; a missing distribution is null.
Json package_json(const std::optional<PackageDist>& dist) {
  if (!dist) return Json();
  Json out = Json::object();
  out["package"] = dist->package;
  out["args"] = text_list(dist->args);
  out["env"] = text_map(dist->env);
  return out;
}

// Null means there is no binary distribution, {} one without platforms. The map is sorted, so
// platforms come out in key order.
Json binary_json(const std::optional<std::map<std::string, BinaryDist>>& binary) {
  if (!binary) return Json();
  Json out = Json::object();
  for (const auto& [platform, entry] : *binary) {
    Json item = Json::object();
    item["archive"] = optional_text(entry.archive);
    item["cmd"] = entry.cmd;
    item["args"] = text_list(entry.args);
    item["env"] = text_map(entry.env);
    item["sha256"] = optional_text(entry.sha256);
    out[platform] = std::move(item);
  }
  return out;
}

// `ordered_json` keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
Json agent_json(const RegistryAgent& agent) {
  Json out = Json::object();
  out["id"] = agent.id;
  out["name"] = agent.name;
  out["version"] = optional_text(agent.version);
  out["description"] = optional_text(agent.description);
  out["repository"] = optional_text(agent.repository);
  out["website"] = optional_text(agent.website);
  out["icon"] = optional_text(agent.icon);
  out["license"] = optional_text(agent.license);
  if (agent.distribution) {
    Json dist = Json::object();
    dist["npx"] = package_json(agent.distribution->npx);
    dist["uvx"] = package_json(agent.distribution->uvx);
    dist["binary"] = binary_json(agent.distribution->binary);
    out["distribution"] = std::move(dist);
  } else {
    out["distribution"] = nullptr;
  }
  // Only the entry's own reason is written; a match in the official table does not show up here.
  out["quarantineReason"] = optional_text(agent.quarantine_reason);
  return out;
}

}  // namespace

std::string_view registry_source_name(RegistrySource source) {
  switch (source) {
    case RegistrySource::Builtin:
      return "builtin";
    case RegistrySource::Cache:
      return "cache";
    case RegistrySource::Live:
      return "live";
  }
  // Reached only by a value outside the enumeration; the switch covers each named source.
  return "builtin";
}

Json registry_file_json(const RegistryFile& file) {
  Json out = Json::object();
  out["version"] = file.version;
  Json agents = Json::array();
  for (const auto& agent : file.agents) agents.push_back(agent_json(agent));
  out["agents"] = std::move(agents);
  out["source"] = file.source ? Json(std::string(registry_source_name(*file.source))) : Json();
  out["fetchedAt"] = optional_text(file.fetched_at);
  return out;
}

// Ids are compared exactly, including case, and the reason is returned as a copy.
std::optional<std::string> official_quarantine_reason(std::string_view agent_id) {
  for (const auto& [id, reason] : kOfficialQuarantine)
    if (id == agent_id) return std::string(reason);
  return std::nullopt;
}

// The table applies only to agents that came from the registry: a custom agent that happens to
// have the id "qoder" is not quarantined.
std::optional<std::string> quarantined_registry_reason(const ConfiguredAgent& agent) {
  if (agent.source != "registry") return std::nullopt;
  return official_quarantine_reason(agent.id);
}

// Quarantine overrides the user's setting, so an enabled registry agent on the official list is
// still not usable.
bool agent_is_usable(const ConfiguredAgent& agent) {
  return agent.enabled && !quarantined_registry_reason(agent);
}

std::filesystem::path agent_config_dir() {
  // Without a profile folder the result is "./.tarsk/acp", which depends on the current working
  // directory. The path is only computed; no folder is created.
  return core::user_profile_dir().value_or(std::filesystem::path(".")) / ".tarsk" / "acp";
}

std::filesystem::path registry_cache_path() { return agent_config_dir() / "registry.cache.json"; }

}  // namespace tarsk::acp
