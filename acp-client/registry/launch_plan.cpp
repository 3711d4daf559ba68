/*
 * Decides how a registry agent can be started: by a program already on this machine, by npx or uvx
 * with an exactly pinned package, or only by the user's own hand. plan_registry_launch tries these
 * in a fixed order and returns at the first that applies, so moving a step changes which plan an
 * agent gets. The version parsers act as the gate to the installer plans: a spec they reject
 * becomes a manual plan. The remaining functions turn a plan into a command, a configured entry or
 * JSON, and build a plan from an entry that is already configured.
 */
#include "acp-client/registry/launch_plan.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "acp-client/registry/program_lookup.hpp"

namespace tarsk::acp {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kNoDistribution = "Registry entry has no launch distribution";
constexpr std::string_view kNpxNotExact =
    "Registry npx spec is not an exact version and cannot be installed automatically";
constexpr std::string_view kUvxNotExact =
    "Registry uvx spec is not an exact version and cannot be installed automatically";
constexpr std::string_view kNoLaunchMethod = "Registry entry has no supported launch method";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// "0", or digits without a leading zero.
bool is_numeric_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part)
    if (!is_ascii_digit(c)) return false;
  // "0" and "10" pass, "01" does not.
  return part.size() == 1 || part[0] != '0';
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; in a pre-release a
// purely numeric identifier has no leading zero.
bool is_identifier_list(std::string_view text, bool numeric_without_leading_zero) {
  while (true) {
    const auto dot = text.find('.');
    const std::string_view identifier = text.substr(0, dot);
    // Also catches a trailing dot: for "rc." the first round removes "rc." and the second finds an
    // empty identifier.
    if (identifier.empty()) return false;
    bool numeric = true;
    for (char c : identifier) {
      if (!is_identifier_char(c)) return false;
      numeric = numeric && is_ascii_digit(c);
    }
    // With the flag set "01" fails, while "0a" passes because one letter makes the identifier
    // non-numeric. Without it "01" passes as well.
    if (numeric && numeric_without_leading_zero && !is_numeric_part(identifier)) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

// A slash is not an allowed character, so a package name can contain only the one slash at which
// is_package_name splits a scope from its package.
bool is_package_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (char c : segment) {
    const bool allowed = is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         c == '-' || c == '.' || c == '_' || c == '~';
    if (!allowed) return false;
  }
  return true;
}

// "@scope/pkg" is checked as "scope" and "pkg". "@scope" fails for want of a slash, and "@a/b/c"
// fails because its second segment would be "b/c".
bool is_package_name(std::string_view name) {
  if (!name.empty() && name[0] == '@') {
    const std::string_view scoped = name.substr(1);
    const auto slash = scoped.find('/');
    if (slash == std::string_view::npos) return false;
    return is_package_segment(scoped.substr(0, slash)) &&
           is_package_segment(scoped.substr(slash + 1));
  }
  return is_package_segment(name);
}

// The last path component of a `cmd` ("/" and "\" both separate), or the
// whole text when it has none.
std::string program_name(std::string_view cmd) {
  // Trailing separators go first, so "bin/tool/" gives "tool", as does "./bin/tool". For "/" or
  // ".." no usable component is left and the text comes back unchanged.
  std::string_view rest = cmd;
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  const auto cut = rest.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return std::string(cmd);
  return std::string(last);
}

// Takes the map by value, so the marker is removed from a copy and the registry entry keeps its
// own env.
std::map<std::string, std::string> without_grok_marker(std::map<std::string, std::string> env) {
  take_grok_managed_by_npm(env);
  return env;
}

// Fills both version fields from the registry entry; installer_plan later replaces the first with
// the version found in the package spec. agent_id is not set here.
RegistryLaunchPlan base_plan(const RegistryAgent& agent) {
  RegistryLaunchPlan plan;
  plan.version = agent.version;
  plan.catalog_version = agent.version;
  return plan;
}

// The command and args only describe what the user would have to run; command is empty when there
// is nothing to suggest.
RegistryLaunchPlan manual_plan(const RegistryAgent& agent, std::string reason, std::string command,
                               std::vector<std::string> args) {
  RegistryLaunchPlan plan = base_plan(agent);
  plan.outcome = PlanOutcome::ManualRequired;
  plan.command = std::move(command);
  plan.args = std::move(args);
  plan.kind = "manual";
  plan.source = "registry";
  plan.manual_reason = std::move(reason);
  return plan;
}

RegistryLaunchPlan local_plan(const RegistryAgent& agent, std::string command,
                              std::vector<std::string> args,
                              std::map<std::string, std::string> env) {
  RegistryLaunchPlan plan = base_plan(agent);
  plan.outcome = PlanOutcome::ReuseLocal;
  plan.command = std::move(command);
  plan.args = std::move(args);
  plan.env = std::move(env);
  plan.kind = "binary";
  plan.source = "local";
  return plan;
}

// The args must be complete, package spec included, since dist supplies only installer_spec here.
// exact_version is copied into the plan, so a view into the spec is enough.
RegistryLaunchPlan installer_plan(const RegistryAgent& agent, std::string_view installer,
                                  const PackageDist& dist, std::string_view exact_version,
                                  std::vector<std::string> args,
                                  std::map<std::string, std::string> env) {
  RegistryLaunchPlan plan = base_plan(agent);
  plan.outcome = PlanOutcome::InstallRequired;
  plan.command = std::string(installer);
  plan.args = std::move(args);
  plan.env = std::move(env);
  plan.kind = std::string(installer);
  plan.source = std::string(installer);
  plan.version = std::string(exact_version);
  plan.installer_kind = std::string(installer);
  plan.installer_spec = dist.package;
  return plan;
}

// Matches only an exactly pinned spec: without a valid version the split fails and the name is not
// compared.
bool is_grok_package(const std::optional<NpxDist>& npx) {
  if (!npx) return false;
  auto split = split_package_version(npx->package);
  return split && split->first == kGrokNpmPackage;
}

// A default-constructed Json is null, so absent values keep their key in the output.
Json optional_text_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

}  // namespace

std::string_view plan_outcome_name(PlanOutcome outcome) {
  switch (outcome) {
    case PlanOutcome::AlreadyConfigured:
      return "alreadyConfigured";
    case PlanOutcome::ReuseLocal:
      return "reuseLocal";
    case PlanOutcome::InstallRequired:
      return "installRequired";
    case PlanOutcome::ManualRequired:
      return "manualRequired";
    case PlanOutcome::Quarantined:
      return "quarantined";
  }
  // Reached only by a value outside the enumerators, which is then treated as needing manual work.
  return "manualRequired";
}

std::string_view registry_platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

std::string npm_registry_url() {
  const char* url = std::getenv("TARSK_ACP_NPM_REGISTRY_URL");
  // A variable that is set but empty counts as unset.
  if (url != nullptr && *url != '\0') return url;
  return std::string(kDefaultNpmRegistryUrl);
}

std::vector<std::string> grok_acp_args() { return {"agent", "stdio"}; }

// Removes the marker from the caller's map and hands back its value, or nullopt with the map
// unchanged when it is not there. The value is moved out before erase destroys it.
std::optional<std::string> take_grok_managed_by_npm(std::map<std::string, std::string>& env) {
  auto it = env.find(std::string(kGrokManagedByNpm));
  if (it == env.end()) return std::nullopt;
  std::string value = std::move(it->second);
  env.erase(it);
  return value;
}

bool is_exact_semver(std::string_view text) {
  // Build metadata is cut off before the pre-release is looked for, because it may contain hyphens
  // itself. "1.2.3-rc.1+b-5" gives "b-5", then "rc.1", then "1.2.3"; searching for the hyphen
  // first would misread "1.2.3+b-5".
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!is_identifier_list(text.substr(plus + 1), false)) return false;
    text = text.substr(0, plus);
  }
  // The first hyphen starts the pre-release, and later ones belong to it: "1.0.0-a-b" has the
  // pre-release "a-b".
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!is_identifier_list(text.substr(dash + 1), true)) return false;
    text = text.substr(0, dash);
  }
  for (int part = 0; part < 3; ++part) {
    const auto dot = text.find('.');
    if ((part < 2) == (dot == std::string_view::npos)) return false;
    if (!is_numeric_part(text.substr(0, dot))) return false;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return true;
}

std::optional<std::pair<std::string_view, std::string_view>> split_package_version(
    std::string_view spec) {
  const auto at = spec.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view name = spec.substr(0, at);
  const std::string_view version = spec.substr(at + 1);
  if (!is_package_name(name) || !is_exact_semver(version)) return std::nullopt;
  return std::pair(name, version);
}

std::optional<std::string_view> uvx_exact_version(std::string_view spec) {
  const auto equals = spec.find("==");
  if (equals != std::string_view::npos && equals > 0 && is_exact_semver(spec.substr(equals + 2)))
    return spec.substr(equals + 2);
  const auto at = spec.rfind('@');
  if (!spec.starts_with('@') && at != std::string_view::npos && at != 0 &&
      is_exact_semver(spec.substr(at + 1)))
    return spec.substr(at + 1);
  return std::nullopt;
}

RegistryLaunchPlan plan_registry_launch(const RegistryAgent& agent) {
  // 1. Quarantine: the entry's own reason first, then the fixed list.
  auto reason =
      agent.quarantine_reason ? agent.quarantine_reason : official_quarantine_reason(agent.id);
  // Comes before any lookup, so a quarantined agent is not started even when its program is
  // installed.
  if (reason) {
    RegistryLaunchPlan plan = base_plan(agent);
    plan.outcome = PlanOutcome::Quarantined;
    plan.source = "registry";
    plan.quarantine_reason = std::move(reason);
    return plan;
  }

  // 2.
  if (!agent.distribution) return manual_plan(agent, std::string(kNoDistribution), "", {});
  const RegistryDistribution& dist = *agent.distribution;

  // 3. An installed binary of this platform.
  const BinaryDist* platform = nullptr;
  // The pointer refers into agent's own map and stays valid for the whole call. If it is still
  // null at step 8, the registry has no binary for this platform.
  if (dist.binary) {
    auto it = dist.binary->find(std::string(registry_platform_key()));
    if (it != dist.binary->end()) platform = &it->second;
  }
  if (platform != nullptr) {
    // Only the last component of cmd is searched for on the path. A miss falls through, so npx and
    // uvx get their turn before the manual binary hint.
    if (auto found = find_program_on_path(program_name(platform->cmd)))
      return local_plan(agent, std::move(*found), platform->args,
                        without_grok_marker(platform->env));
  }

  // 4. An installed Grok.
  if (agent.id == kGrokRegistryId || is_grok_package(dist.npx)) {
    // The Grok arguments are fixed and env is empty, so nothing from the npx distribution reaches
    // a local Grok. A miss goes on to npx.
    if (auto found = find_program_on_path(kGrokProgram))
      return local_plan(agent, std::move(*found), grok_acp_args(), {});
  }

  // 5. npx.
  if (dist.npx) {
    auto split = split_package_version(dist.npx->package);
    // An inexact spec ends the planning here; a uvx distribution of the same agent is not tried.
    if (!split) return manual_plan(agent, std::string(kNpxNotExact), "npx", {dist.npx->package});
    // npx takes its own options before the package and passes what follows to the program, so the
    // agent's args must be appended last. "-y" answers the install prompt, which nobody may be
    // there to see.
    std::vector<std::string> args = {"-y", "--registry=" + npm_registry_url(), dist.npx->package};
    args.insert(args.end(), dist.npx->args.begin(), dist.npx->args.end());
    return installer_plan(agent, "npx", *dist.npx, split->second, std::move(args),
                          without_grok_marker(dist.npx->env));
  }

  // 6. uvx.
  if (dist.uvx) {
    auto version = uvx_exact_version(dist.uvx->package);
    if (!version) return manual_plan(agent, std::string(kUvxNotExact), "uvx", {dist.uvx->package});
    // The package spec comes first, because uvx hands whatever follows it to the tool.
    std::vector<std::string> args = {dist.uvx->package};
    args.insert(args.end(), dist.uvx->args.begin(), dist.uvx->args.end());
    return installer_plan(agent, "uvx", *dist.uvx, *version, std::move(args), dist.uvx->env);
  }

  // 7.
  if (!dist.binary) return manual_plan(agent, std::string(kNoLaunchMethod), "", {});

  // 8. A binary that is not installed, or none for this platform.
  const std::string program = platform != nullptr ? program_name(platform->cmd) : std::string();
  std::string hint;
  // The website wins over the repository, and an empty string counts as absent for both.
  if (agent.website && !agent.website->empty()) {
    hint = "Install `" + agent.id + "` manually from " + *agent.website;
  } else if (agent.repository && !agent.repository->empty()) {
    hint = "Install `" + agent.id + "` manually from " + *agent.repository;
  } else {
    // For an agent "foo" whose cmd is "./bin/foo-cli" this names the `foo-cli` binary; without a
    // binary for this platform it names `foo` instead.
    hint = "Install the `" + (platform != nullptr ? program : agent.id) + "` binary for `" +
           agent.id + "` manually; Tarsk will not download it";
  }
  return manual_plan(agent, std::move(hint), program,
                     platform != nullptr ? platform->args : std::vector<std::string>());
}

// Looks only at the command, not at the outcome: a manual plan for an inexact npx spec still
// yields "npx". A caller that must not start such a plan has to test the outcome itself.
std::optional<RegistryLaunchCommand> launch_plan_command(const RegistryLaunchPlan& plan) {
  if (plan.command.empty()) return std::nullopt;
  return RegistryLaunchCommand{plan.command, plan.args, plan.kind, plan.env};
}

void registry_configured_agent(std::vector<ConfiguredAgent>& agents, const RegistryAgent& entry,
                               const RegistryLaunchCommand& launch, bool enabled) {
  ConfiguredAgent agent;
  agent.id = entry.id;
  agent.name = entry.name;
  agent.enabled = enabled;
  agent.source = "registry";
  agent.command = launch.command;
  agent.args = launch.args;
  agent.env = launch.env;
  // The size is read before the push, so the new entry's sort is its index: with two agents
  // present it gets 2.
  agent.sort = static_cast<std::int32_t>(agents.size());
  agents.push_back(std::move(agent));
}

// Describes the agent as it is stored, so command, args and env come from the configured entry and
// not from the registry. The version fields are not filled in.
RegistryLaunchPlan configured_plan_outcome(const ConfiguredAgent& agent) {
  RegistryLaunchPlan plan;
  plan.agent_id = agent.id;
  plan.outcome = PlanOutcome::AlreadyConfigured;
  plan.command = agent.command;
  plan.args = agent.args;
  plan.env = agent.env;
  plan.kind = "configured";
  plan.source = "configured";
  plan.configured = agent;
  return plan;
}

// ordered_json keeps insertion order, so the assignments below fix the order of the members in the
// output.
Json registry_launch_plan_json(const RegistryLaunchPlan& plan) {
  Json out = Json::object();
  out["agentId"] = plan.agent_id;
  out["outcome"] = std::string(plan_outcome_name(plan.outcome));
  out["command"] = plan.command;
  // Created explicitly so that a plan without args gives [] and not null; env gets {} in the same
  // way.
  out["args"] = Json::array();
  for (const auto& arg : plan.args) out["args"].push_back(arg);
  out["env"] = Json::object();
  for (const auto& [name, value] : plan.env) out["env"][name] = value;
  out["kind"] = plan.kind;
  out["source"] = plan.source;
  out["version"] = optional_text_json(plan.version);
  out["catalogVersion"] = optional_text_json(plan.catalog_version);
  out["installerKind"] = optional_text_json(plan.installer_kind);
  out["installerSpec"] = optional_text_json(plan.installer_spec);
  out["approvalToken"] = optional_text_json(plan.approval_token);
  out["configured"] = plan.configured ? configured_agent_json(*plan.configured) : Json();
  out["quarantineReason"] = optional_text_json(plan.quarantine_reason);
  out["manualReason"] = optional_text_json(plan.manual_reason);
  return out;
}

}  // namespace tarsk::acp
