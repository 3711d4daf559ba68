// Launch plans, package specs and the program lookup, on real files in a
// temporary home and PATH.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "acp-client/registry/launch_plan.hpp"
#include "acp-client/registry/program_lookup.hpp"
#include "core/mcp_client/stdio_launch.hpp"
#include "tests/support/files.hpp"
#include "tests/support/json_values.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::acp {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::parsed;

// Writes a shell script that exits at once. With `executable` false the owner keeps read and write
// only, so the PATH search passes the file over while the fixed folders still accept it; the
// lookup test relies on that difference.
void write_program(const fs::path& file, bool executable = true) {
  tarsk::testing::write_file(file, "#!/bin/sh\nexit 0\n");
  fs::permissions(
      file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// A home and a PATH of our own: `home/.local/bin` and friends, `bin` first on
// PATH, then `bin2`.
class ProgramFolders : public ::testing::Test {
 protected:
  // The order in which the members are declared matters here: `dir_` must exist before the
  // environment values are built from its path, and `program_path()` has to run before `path_env_`
  // replaces PATH. Destruction runs in reverse, so the scoped variables end before the temporary
  // folder does.
  ProgramFolders()
      : launch_path_(core::mcp::program_path()),
        home_env_("HOME", (dir_.path() / "home").string()),
        path_env_("PATH", (dir_.path() / "bin").string() + ":" + (dir_.path() / "bin2").string()),
        registry_env_("TARSK_ACP_NPM_REGISTRY_URL", std::nullopt) {
    // The three base folders start empty, so a program is found in them only after a test has
    // written it.
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(dir_.path() / "bin2");
  }

  // Both helpers only build a path and create nothing, so they serve for writing a file as well as
  // for the expected result.
  fs::path bin(const std::string& name) const { return dir_.path() / "bin" / name; }
  fs::path home(const std::string& relative) const { return dir_.path() / "home" / relative; }

  tarsk::testing::TempDir dir_;
  // The program's PATH as read at its first use stays the real one.
  const std::string launch_path_;
  tarsk::testing::ScopedEnv home_env_;
  tarsk::testing::ScopedEnv path_env_;
  // Given no value, so that an address set in the surrounding environment cannot change the
  // "--registry=" argument, which the planner cases compare with the default one.
  tarsk::testing::ScopedEnv registry_env_;
};

// A minimal entry whose name equals its id. What is left out stays absent rather than empty, which
// the planner tells apart.
RegistryAgent entry(std::string id, std::optional<std::string> version = {},
                    std::optional<RegistryDistribution> distribution = {}) {
  RegistryAgent agent;
  // Must copy, since the next line moves `id` away; swapping the two would leave the agent without
  // its id.
  agent.id = id;
  agent.name = std::move(id);
  agent.version = std::move(version);
  agent.distribution = std::move(distribution);
  return agent;
}

// Sets both links even when a text is empty. The repository case passes "" as the website, so it
// shows that a website which is present but empty gives way to the repository.
RegistryAgent with_links(RegistryAgent agent, std::string repository, std::string website) {
  agent.repository = std::move(repository);
  agent.website = std::move(website);
  return agent;
}

// An absent `binary` and a map without this machine's key are different inputs: the first ends in
// "no supported launch method", the second in an install hint.
RegistryDistribution dist(std::optional<NpxDist> npx, std::optional<UvxDist> uvx = {},
                          std::optional<std::map<std::string, BinaryDist>> binary = {}) {
  return RegistryDistribution{std::move(npx), std::move(uvx), std::move(binary)};
}

// The binary entry of this machine's platform key.
std::map<std::string, BinaryDist> this_platform(BinaryDist entry) {
  // The second entry is a decoy. "darwin-aarch64" sorts before the "linux-" keys in the map, so a
  // planner that took the first entry instead of the matching one would answer with the program
  // "other" and the argument "x".
  return {{std::string(registry_platform_key()), std::move(entry)},
          {"darwin-aarch64", BinaryDist{{}, "./other", {"x"}, {}, {}}}};
}

// The steps build on each other: files written earlier stay in place, so each later find also
// shows which folder has precedence. The order of the steps must be kept.
TEST_F(ProgramFolders, TheLookupTriesPathThenTheFixedFoldersAndTakesOnlyFiles) {
  const std::string name = "tarsk-lookup-probe";
  // The real "/opt/homebrew/bin" and "/usr/local/bin" are searched too, hence a name that no
  // installed program is likely to have.
  EXPECT_EQ(find_program_on_path(name), std::nullopt);

  // A folder named like the program is passed over; a plain file (not
  // executable) in a fixed folder counts.
  fs::create_directories(home(".local/bin/" + name));
  write_program(home(".cargo/bin/" + name), false);
  EXPECT_EQ(find_program_on_path(name), home(".cargo/bin/" + name).string());
  // The copy in ".cargo/bin" is still there, so this result shows that ".grok/bin" is tried before
  // it.
  write_program(home(".grok/bin/" + name), false);
  EXPECT_EQ(find_program_on_path(name), home(".grok/bin/" + name).string());

  // On PATH only an executable file counts, and the first folder wins.
  write_program(dir_.path() / "bin2" / name);
  // Both copies in the home folders remain, so a find on PATH goes before them.
  EXPECT_EQ(find_program_on_path(name), (dir_.path() / "bin2" / name).string());
  // `bin` comes first on PATH, but its file cannot be executed yet; it must not hide the one in
  // `bin2`. Once it is rewritten as executable, it wins.
  write_program(bin(name), false);
  EXPECT_EQ(find_program_on_path(name), (dir_.path() / "bin2" / name).string());
  write_program(bin(name));
  EXPECT_EQ(find_program_on_path(name), bin(name).string());

  // A name with a separator is returned as given when it is a file.
  EXPECT_EQ(find_program_on_path(bin(name).string()), bin(name).string());
  // This name holds separators too, but it is a folder, so neither the direct check nor the later
  // steps may return it.
  EXPECT_EQ(find_program_on_path((dir_.path() / "bin").string()), std::nullopt);

  // The copies in ".cargo/bin" and ".grok/bin" are left in place and only those on PATH are
  // removed. Finding nothing therefore shows that the home folders are not reached without HOME.
  tarsk::testing::ScopedEnv no_home("HOME", std::nullopt);
  fs::remove(bin(name));
  fs::remove(dir_.path() / "bin2" / name);
  EXPECT_EQ(find_program_on_path(name), std::nullopt);
}

TEST_F(ProgramFolders, QuarantineComesFirstAndTheEntrysOwnReasonWins) {
  RegistryAgent agent = entry("qoder", "1.0.0");
  // The entry has no distribution, so this also shows that the quarantine check runs before the
  // one for a missing distribution, which would answer ManualRequired.
  auto plan = plan_registry_launch(agent);
  // The planner leaves `agent_id` empty; it is filled in here, as a caller would do, so that the
  // whole JSON can be compared.
  plan.agent_id = agent.id;
  EXPECT_EQ(registry_launch_plan_json(plan), parsed(R"({
      "agentId": "qoder", "outcome": "quarantined", "command": "", "args": [], "env": {},
      "kind": "", "source": "registry", "version": "1.0.0", "catalogVersion": "1.0.0",
      "installerKind": null, "installerSpec": null, "approvalToken": null, "configured": null,
      "quarantineReason": "Official quarantine: published initialize regression",
      "manualReason": null})"));

  // This id is not on the official list, so only the entry's own reason can quarantine it. That
  // reason is empty yet present, and the exact npx package would otherwise give an install plan:
  // presence decides, not the text.
  agent.id = "anything";
  agent.quarantine_reason = "";
  agent.distribution = dist(NpxDist{"a@1.0.0", {}, {}});
  plan = plan_registry_launch(agent);
  EXPECT_EQ(plan.outcome, PlanOutcome::Quarantined);
  EXPECT_EQ(plan.quarantine_reason, "");
}

TEST_F(ProgramFolders, EachBranchOfThePlanner) {
  // `grok` is installed for all the cases, so those about other agents also show that its presence
  // alone does not make the planner choose it.
  write_program(bin("grok"));
  // Lies outside PATH, so the cases that reuse it depend on the fixed folders of the lookup.
  write_program(home(".local/bin/installed-agent"));
  const std::string registry_arg = "--registry=" + std::string(kDefaultNpmRegistryUrl);
  // Carries GROK_MANAGED_BY_NPM beside an ordinary variable: the npx plan must drop the first and
  // keep "K".
  const NpxDist npx{
      "@scope/agent@2.1.0-rc.1", {"--acp"}, {{"GROK_MANAGED_BY_NPM", "1"}, {"K", "v"}}};
  // Carries the same variable, which a uvx plan must leave in place.
  const UvxDist uvx{"py-agent==0.4.2", {"acp"}, {{"GROK_MANAGED_BY_NPM", "1"}}};
  // `cmd` has a folder in front of the program. The expected command is the path found for
  // "installed-agent", so "dist/" must be cut off before the lookup.
  const BinaryDist installed{"https://a.test/x.tgz",
                             "dist/installed-agent",
                             {"serve"},
                             {{"GROK_MANAGED_BY_NPM", "1"}, {"B", "b"}},
                             "00"};
  // No file named "agent.exe" is written, so the lookup fails. The manual plans expect the name
  // with its ".exe" kept and "bin/" removed.
  const BinaryDist missing{{}, "bin/agent.exe", {"--stdio"}, {}, {}};

  // One row holds an entry and the plan fields expected from it. The rows are filled by position,
  // so a new field must be added to each row at the same place; the last four are optional and
  // `{}` there means absent.
  struct Case {
    std::string name;
    RegistryAgent agent;
    PlanOutcome outcome;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string kind, source;
    std::optional<std::string> version, installer_kind, installer_spec, manual_reason;
  } cases[] = {
      {"installed binary wins over npx",
       entry("a", "9", dist(npx, {}, this_platform(installed))),
       PlanOutcome::ReuseLocal,
       home(".local/bin/installed-agent").string(),
       {"serve"},
       {{"B", "b"}},
       "binary",
       "local",
       "9",
       {},
       {},
       {}},
      {"missing binary falls to npx",
       entry("a", "9", dist(npx, {}, this_platform(missing))),
       PlanOutcome::InstallRequired,
       "npx",
       {"-y", registry_arg, npx.package, "--acp"},
       {{"K", "v"}},
       "npx",
       "npx",
       "2.1.0-rc.1",
       "npx",
       npx.package,
       {}},
      {"grok by id",
       entry("grok-build", "1.0.0", dist(NpxDist{"@xai-official/grok@1.0.0", {}, {{"X", "y"}}})),
       PlanOutcome::ReuseLocal,
       bin("grok").string(),
       {"agent", "stdio"},
       {},
       "binary",
       "local",
       "1.0.0",
       {},
       {},
       {}},
      {"grok binary entry comes before the grok rule",
       entry("grok-build", {}, dist({}, {}, this_platform(installed))),
       PlanOutcome::ReuseLocal,
       home(".local/bin/installed-agent").string(),
       {"serve"},
       {{"B", "b"}},
       "binary",
       "local",
       {},
       {},
       {},
       {}},
      {"grok by package",
       entry("other", {}, dist(NpxDist{"@xai-official/grok@1.2.3", {}, {}})),
       PlanOutcome::ReuseLocal,
       bin("grok").string(),
       {"agent", "stdio"},
       {},
       "binary",
       "local",
       {},
       {},
       {},
       {}},
      {"grok tag is not grok",
       entry("other", {}, dist(NpxDist{"@xai-official/grok@latest", {}, {}})),
       PlanOutcome::ManualRequired,
       "npx",
       {"@xai-official/grok@latest"},
       {},
       "manual",
       "registry",
       {},
       {},
       {},
       "Registry npx spec is not an exact version and cannot be installed automatically"},
      {"grok without distribution",
       entry("grok-build"),
       PlanOutcome::ManualRequired,
       "",
       {},
       {},
       "manual",
       "registry",
       {},
       {},
       {},
       "Registry entry has no launch distribution"},
      {"uvx keeps its environment",
       entry("u", "0.1", dist({}, uvx)),
       PlanOutcome::InstallRequired,
       "uvx",
       {"py-agent==0.4.2", "acp"},
       uvx.env,
       "uvx",
       "uvx",
       "0.4.2",
       "uvx",
       "py-agent==0.4.2",
       {}},
      {"uvx range",
       entry("u", {}, dist({}, UvxDist{"py>=0.4", {"x"}, {}})),
       PlanOutcome::ManualRequired,
       "uvx",
       {"py>=0.4"},
       {},
       "manual",
       "registry",
       {},
       {},
       {},
       "Registry uvx spec is not an exact version and cannot be installed automatically"},
      {"empty distribution",
       entry("e", {}, RegistryDistribution{}),
       PlanOutcome::ManualRequired,
       "",
       {},
       {},
       "manual",
       "registry",
       {},
       {},
       {},
       "Registry entry has no supported launch method"},
      {"missing binary with a repository",
       with_links(entry("b", {}, dist({}, {}, this_platform(missing))), "https://r.test", ""),
       PlanOutcome::ManualRequired,
       "agent.exe",
       {"--stdio"},
       {},
       "manual",
       "registry",
       {},
       {},
       {},
       "Install `b` manually from https://r.test"},
      {"missing binary with a website",
       with_links(entry("b", {}, dist({}, {}, this_platform(missing))), "https://r.test",
                  "https://w.test"),
       PlanOutcome::ManualRequired,
       "agent.exe",
       {"--stdio"},
       {},
       "manual",
       "registry",
       {},
       {},
       {},
       "Install `b` manually from https://w.test"},
      {"missing binary without links",
       entry("b", {}, dist({}, {}, this_platform(missing))),
       PlanOutcome::ManualRequired,
       "agent.exe",
       {"--stdio"},
       {},
       "manual",
       "registry",
       {},
       {},
       {},
       "Install the `agent.exe` binary for `b` manually; Tarsk will not download it"},
      {"no entry for this platform",
       entry("b", {}, dist({}, {}, std::map<std::string, BinaryDist>{{"windows-x86_64", missing}})),
       PlanOutcome::ManualRequired,
       "",
       {},
       {},
       "manual",
       "registry",
       {},
       {},
       {},
       "Install the `b` binary for `b` manually; Tarsk will not download it"},
  };
  for (const auto& c : cases) {
    // The checks below are shared by all rows, so a failure needs the name of its case to be
    // traced.
    SCOPED_TRACE(c.name);
    const auto plan = plan_registry_launch(c.agent);
    EXPECT_EQ(plan.outcome, c.outcome);
    EXPECT_EQ(plan.command, c.command);
    EXPECT_EQ(plan.args, c.args);
    EXPECT_EQ(plan.env, c.env);
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.source, c.source);
    EXPECT_EQ(plan.version, c.version);
    // Comes from the entry whichever version the plan itself takes. In "missing binary falls to
    // npx" the entry says "9" while `version` is "2.1.0-rc.1", read from the package text.
    EXPECT_EQ(plan.catalog_version, c.agent.version);
    EXPECT_EQ(plan.installer_kind, c.installer_kind);
    EXPECT_EQ(plan.installer_spec, c.installer_spec);
    EXPECT_EQ(plan.manual_reason, c.manual_reason);
    EXPECT_EQ(plan.quarantine_reason, std::nullopt);
    EXPECT_EQ(plan.agent_id, "");
  }

  // The npm registry argument follows the test variable verbatim.
  tarsk::testing::ScopedEnv registry("TARSK_ACP_NPM_REGISTRY_URL", "http://127.0.0.1:9/npm/");
  // Uses the second row by its index, the one that falls to npx, so rows must not be inserted
  // before it. Its arguments begin with "-y", which puts the registry argument at index 1.
  const auto plan = plan_registry_launch(cases[1].agent);
  EXPECT_EQ(plan.args[1], "--registry=http://127.0.0.1:9/npm/");
}

// The split is at the last "@": "@scope/pkg" has only the leading one, which leaves no name, so it
// is refused. Leading zeros are refused in "01.2.3" and in the numeric pre-release "-01", but
// accepted in the build part "+001". Names with a backslash, "..", an empty scope or a second "/"
// are refused even when the version is exact.
TEST(PackageSpecs, ExactVersionsOnly) {
  struct Case {
    std::string spec;
    std::optional<std::pair<std::string, std::string>> split;
  } cases[] = {
      {"agent@1.2.3", std::pair("agent", "1.2.3")},
      {"@scope/pkg@1.2.3-beta.1+build.5", std::pair("@scope/pkg", "1.2.3-beta.1+build.5")},
      {"a.b_c~d-e@0.0.0", std::pair("a.b_c~d-e", "0.0.0")},
      {"agent@10.20.30-alpha-1.0+001", std::pair("agent", "10.20.30-alpha-1.0+001")},
      {"agent@^1.2.3", {}},
      {"agent@1.2", {}},
      {"agent@01.2.3", {}},
      {"agent@1.2.3-01", {}},
      {"agent@1.2.3-", {}},
      {"agent@1.2.3+", {}},
      {"agent@1.2.3-a..b", {}},
      {"agent@latest", {}},
      {"agent@v1.2.3", {}},
      {"agent", {}},
      {"@scope/pkg", {}},
      {"@scope/a/b@1.2.3", {}},
      {"../evil@1.2.3", {}},
      {"..@1.2.3", {}},
      {"a\\b@1.2.3", {}},
      {"@/pkg@1.2.3", {}},
      {"@1.2.3", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // The result holds slices of `c.spec`, which is valid here because the row outlives it; a
    // temporary text would leave them dangling.
    auto split = split_package_version(c.spec);
    if (!c.split) {
      EXPECT_FALSE(split) << c.spec;
      continue;
    }
    // Stops the test on a missing result, since the next lines dereference it.
    ASSERT_TRUE(split) << c.spec;
    EXPECT_EQ(split->first, c.split->first);
    EXPECT_EQ(split->second, c.split->second);
  }

  struct UvxCase {
    std::string spec;
    std::optional<std::string> version;
  } uvx_cases[] = {
      {"tool==0.4.2", "0.4.2"}, {"tool@0.4.2", "0.4.2"},
      {"tool>=0.4", {}},        {"==0.4.2", {}},
      {"@0.4.2", {}},           {"@scope/tool@0.4.2", {}},
      {"tool==0.4", {}},        {"tool==0.4.2==1.0.0", {}},
      {"t==x@1.0.0", "1.0.0"},
  };
  for (const auto& c : uvx_cases) {
    auto version = uvx_exact_version(c.spec);
    EXPECT_EQ(version ? std::optional<std::string>(*version) : std::nullopt, c.version) << c.spec;
  }
}

TEST(LaunchPlanRecords, AcceptedPlansBecomeAgentsAndConfiguredAgentsAnswerThemselves) {
  RegistryLaunchPlan plan;
  // A fresh plan has an empty command, so there is nothing to launch.
  EXPECT_EQ(launch_plan_command(plan), std::nullopt);
  plan.command = "npx";
  plan.args = {"-y", "pkg@1.0.0"};
  plan.kind = "npx";
  plan.env = {{"K", "v"}};
  const auto launch = launch_plan_command(plan);
  ASSERT_TRUE(launch);
  EXPECT_EQ(*launch, (RegistryLaunchCommand{"npx", {"-y", "pkg@1.0.0"}, "npx", {{"K", "v"}}}));

  // Two agents stand before the new one, so its expected `sort` is 2 and it lands at index 2.
  std::vector<ConfiguredAgent> agents(2);
  RegistryAgent package = entry("pkg");
  package.name = "Package";
  // Passes false, unlike the true a new `ConfiguredAgent` starts with, so the JSON shows that the
  // given value is used.
  registry_configured_agent(agents, package, *launch, false);
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(configured_agent_json(agents[2]), parsed(R"({
      "id": "pkg", "name": "Package", "enabled": false, "source": "registry", "command": "npx",
      "args": ["-y", "pkg@1.0.0"], "env": {"K": "v"}, "icon": null, "sort": 2})"));

  // `enabled`, `args`, `env`, `icon` and `sort` keep their defaults, which the expected JSON
  // spells out.
  ConfiguredAgent mine;
  mine.id = "mine";
  mine.name = "Mine";
  mine.source = "custom";
  mine.command = "/bin/agent";
  // The command appears twice: at the top level as part of the plan, and within "configured",
  // which holds the complete agent.
  EXPECT_EQ(registry_launch_plan_json(configured_plan_outcome(mine)), parsed(R"({
      "agentId": "mine", "outcome": "alreadyConfigured", "command": "/bin/agent", "args": [],
      "env": {}, "kind": "configured", "source": "configured", "version": null,
      "catalogVersion": null, "installerKind": null, "installerSpec": null, "approvalToken": null,
      "configured": {"id": "mine", "name": "Mine", "enabled": true, "source": "custom",
                     "command": "/bin/agent", "args": [], "env": {}, "icon": null, "sort": 0},
      "quarantineReason": null, "manualReason": null})"));
}

}  // namespace
}  // namespace tarsk::acp
