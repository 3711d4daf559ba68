#pragma once

// Launch plans: how one registry entry would start on this machine, worked
// out without installing, downloading or starting anything.
//
// `plan_registry_launch` tries, in order, and the first step that gives a plan
// ends it:
//   1. quarantine: the entry's own `quarantine_reason` (an empty text counts),
//      else the official list by id → Quarantined;
//   2. no distribution → ManualRequired "Registry entry has no launch
//      distribution";
//   3. a binary for this machine's platform key whose program (the last
//      component of `cmd`) `find_program_on_path` finds → ReuseLocal, with the
//      entry's args and env (without GROK_MANAGED_BY_NPM);
//   4. Grok (id "grok-build", or an npx package "@xai-official/grok@<exact>")
//      with `grok` installed → ReuseLocal, args "agent" "stdio", no env;
//   5. npx → InstallRequired: "npx" "-y" "--registry=<npm registry>" <spec>
//      <args>, env without GROK_MANAGED_BY_NPM; a spec without an exact
//      version → ManualRequired;
//   6. uvx → InstallRequired: "uvx" <spec> <args>, env unchanged; no exact
//      version → ManualRequired;
//   7. no binary map → ManualRequired "Registry entry has no supported launch
//      method";
//   8. ManualRequired with an install hint (the website, else the repository,
//      else "will not download it"), the platform entry's program and args.
// Binary archives are never fetched: a binary plan needs its program already
// installed. The texts are exact; backquotes belong to them.
//
// The platform key is this build's: "linux-x86_64" or "linux-aarch64".
// The npm registry address is one constant; TARSK_ACP_NPM_REGISTRY_URL, when
// set and not empty, replaces it verbatim (tests point npx at a loopback
// registry with it).
//
// Seams: the preview and add commands plan with `plan_registry_launch`, fill
// `agent_id`, ask installer_approval.hpp for a token, and turn an accepted plan
// into an agents file entry with `launch_plan_command` and
// `registry_configured_agent`; an agent already configured answers
// `configured_plan_outcome`. The launch resolution reuses
// `split_package_version`, `grok_acp_args` and `find_program_on_path`.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp-client/registry/registry_file.hpp"
#include "acp-client/runtime/configured_agent.hpp"

namespace tarsk::acp {

enum class PlanOutcome {
  AlreadyConfigured,
  ReuseLocal,
  InstallRequired,
  ManualRequired,
  Quarantined
};

// "alreadyConfigured", "reuseLocal", "installRequired", "manualRequired",
// "quarantined".
std::string_view plan_outcome_name(PlanOutcome outcome);

struct RegistryLaunchPlan {
  std::string agent_id;  // set by the caller
  PlanOutcome outcome = PlanOutcome::ManualRequired;
  std::string command;  // may be empty
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string kind;    // "binary", "npx", "uvx", "manual", "configured", or "" (quarantined)
  std::string source;  // "local", "npx", "uvx", "registry", "configured"
  std::optional<std::string> version;
  std::optional<std::string> catalog_version;
  std::optional<std::string> installer_kind;
  std::optional<std::string> installer_spec;
  std::optional<std::string> approval_token;  // set by the preview
  std::optional<ConfiguredAgent> configured;  // only with AlreadyConfigured
  std::optional<std::string> quarantine_reason;
  std::optional<std::string> manual_reason;

  bool operator==(const RegistryLaunchPlan&) const = default;
};

// The 15 keys in order: agentId, outcome, command, args, env, kind, source,
// version, catalogVersion, installerKind, installerSpec, approvalToken,
// configured, quarantineReason, manualReason; absent values as null.
nlohmann::ordered_json registry_launch_plan_json(const RegistryLaunchPlan& plan);

// The part of a plan that starts the process.
struct RegistryLaunchCommand {
  std::string command;
  std::vector<std::string> args;
  std::string kind;
  std::map<std::string, std::string> env;

  bool operator==(const RegistryLaunchCommand&) const = default;
};

inline constexpr std::string_view kGrokRegistryId = "grok-build";
inline constexpr std::string_view kGrokNpmPackage = "@xai-official/grok";
inline constexpr std::string_view kGrokProgram = "grok";
inline constexpr std::string_view kGrokManagedByNpm = "GROK_MANAGED_BY_NPM";
// The public npm registry, given to npx as "--registry=" + the address.
inline constexpr std::string_view kDefaultNpmRegistryUrl = "https://registry.npmjs.org/";

// This build's key in a binary distribution ("linux-x86_64").
std::string_view registry_platform_key();
// The npm registry address in use (see above).
std::string npm_registry_url();

RegistryLaunchPlan plan_registry_launch(const RegistryAgent& agent);

// "agent", "stdio".
std::vector<std::string> grok_acp_args();

// Removes the entry named exactly GROK_MANAGED_BY_NPM and returns its value.
std::optional<std::string> take_grok_managed_by_npm(std::map<std::string, std::string>& env);

// An npm package with an exact version: the package text split at its last
// "@" into a name (one valid segment, or "@" scope "/" package) and a
// complete Semantic Versioning 2.0.0 version. Both are slices of `spec`.
std::optional<std::pair<std::string_view, std::string_view>> split_package_version(
    std::string_view spec);
// The exact version of a uvx package text: after the first "==" (with
// something before it), else after the last "@" (not the first character,
// and the text not starting with "@"); none unless that is a complete
// semantic version.
std::optional<std::string_view> uvx_exact_version(std::string_view spec);
// A complete Semantic Versioning 2.0.0 version ("1.2.3-beta.1+build.5").
bool is_exact_semver(std::string_view text);

// None when the plan's command is empty.
std::optional<RegistryLaunchCommand> launch_plan_command(const RegistryLaunchPlan& plan);

// Appends the agents file entry of an accepted plan: id and name of the entry,
// `enabled` as given, source "registry", the launch's command, args and env,
// no icon, `sort` the number of agents before it.
void registry_configured_agent(std::vector<ConfiguredAgent>& agents, const RegistryAgent& entry,
                               const RegistryLaunchCommand& launch, bool enabled);

// The plan of an agent already in the agents file.
RegistryLaunchPlan configured_plan_outcome(const ConfiguredAgent& agent);

}  // namespace tarsk::acp
