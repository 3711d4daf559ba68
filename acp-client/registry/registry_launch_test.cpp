// Installer plans run for real. npx: a package of ours, packed by npm, served
// by a loopback npm registry and started by the installed npx through the
// planned command line. uvx (not packaged for Debian): a stand-in script on
// the agent's PATH that shows the command line it was given.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "acp-client/registry/installer_approval.hpp"
#include "acp-client/registry/launch_plan.hpp"
#include "acp-client/runtime/launch_probe.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/process/child_run.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::string_view kPackage = "tarsk-registry-probe-agent";

TEST(RegistryNpxLaunch, ThePlannedCommandLineStartsThePackageFromTheConfiguredRegistry) {
  if (!fs::exists("/usr/bin/npx")) GTEST_SKIP() << "npx is not installed";
  tarsk::testing::TempDir dir;
  const std::string cache = (dir / "npm-cache").string();
  const std::string home = (dir / "home").string();
  fs::create_directories(home);

  // The package: one script that says how it was started.
  const fs::path source = dir / "package";
  tarsk::testing::write_file(source / "package.json",
                             R"({"name": "tarsk-registry-probe-agent", "version": "1.0.0",
                                 "bin": {"tarsk-registry-probe-agent": "agent.js"}})");
  tarsk::testing::write_file(
      source / "agent.js",
      "#!/usr/bin/env node\n"
      "console.log(['started', ...process.argv.slice(2),\n"
      "  process.env.GROK_MANAGED_BY_NPM ?? 'no-marker', process.env.AGENT_MODE].join(' '));\n");
  base::process::ChildRun pack;
  pack.argv = {"npm", "pack", "--json", "--pack-destination", dir.path().string()};
  pack.cwd = source.string();
  pack.env = {{"HOME", home}, {"npm_config_cache", cache}, {"npm_config_update_notifier", "false"}};
  pack.deadline = std::chrono::steady_clock::now() + 120s;
  auto packed = base::process::run_child_to_end(pack, {});
  ASSERT_TRUE(packed) << packed.error().message;
  ASSERT_EQ(packed->status, 0) << packed->stderr_bytes;
  auto listing = base::json::parse(packed->stdout_bytes);
  ASSERT_TRUE(listing && listing->is_array() && listing->size() == 1) << packed->stdout_bytes;
  const Json& tarball = (*listing)[0];
  const std::string tarball_bytes =
      tarsk::testing::read_file(dir / tarball["filename"].get<std::string>());
  ASSERT_FALSE(tarball_bytes.empty());

  const std::string tarball_path =
      "/" + std::string(kPackage) + "/-/" + tarball["filename"].get<std::string>();
  tarsk::testing::FakeHttpServer registry([&](tarsk::testing::FakeConnection& c) {
    while (auto request = c.read_request()) {
      if (request->target == "/" + std::string(kPackage)) {
        Json version = {{"name", kPackage},
                        {"version", "1.0.0"},
                        {"bin", {{kPackage, "agent.js"}}},
                        {"dist",
                         {{"tarball", registry.url(tarball_path)},
                          {"shasum", tarball["shasum"]},
                          {"integrity", tarball["integrity"]}}}};
        Json packument = {{"name", kPackage},
                          {"dist-tags", {{"latest", "1.0.0"}}},
                          {"versions", {{"1.0.0", version}}}};
        c.respond(200, base::json::compact(packument), {{"Content-Type", "application/json"}});
      } else if (request->target == tarball_path) {
        c.respond(200, tarball_bytes, {{"Content-Type", "application/octet-stream"}});
      } else {
        c.respond(404, R"({"error":"Not found"})", {{"Content-Type", "application/json"}});
      }
    }
  });
  tarsk::testing::ScopedEnv registry_url("TARSK_ACP_NPM_REGISTRY_URL", registry.url("/"));

  RegistryAgent entry;
  entry.id = "probe-agent";
  entry.name = "Probe agent";
  entry.distribution = RegistryDistribution{NpxDist{std::string(kPackage) + "@1.0.0",
                                                    {"--banner"},
                                                    {{"HOME", home},
                                                     {"npm_config_cache", cache},
                                                     {"npm_config_update_notifier", "false"},
                                                     {"npm_config_audit", "false"},
                                                     {"npm_config_fund", "false"},
                                                     {"AGENT_MODE", "registry"},
                                                     {"GROK_MANAGED_BY_NPM", "1"}}},
                                            std::nullopt, std::nullopt};

  // Preview, approval and the agents file entry, as the add command runs them.
  auto plan = plan_registry_launch(entry);
  ASSERT_EQ(plan.outcome, PlanOutcome::InstallRequired);
  EXPECT_EQ(plan.args, (std::vector<std::string>{"-y", "--registry=" + registry.url("/"),
                                                 "tarsk-registry-probe-agent@1.0.0", "--banner"}));
  const std::string token = issue_installer_approval(plan, entry.id);
  ASSERT_TRUE(check_installer_approval(entry.id, plan_registry_launch(entry), token));
  const auto launch = launch_plan_command(plan);
  ASSERT_TRUE(launch);
  std::vector<ConfiguredAgent> agents;
  registry_configured_agent(agents, entry, *launch, true);

  auto output = probe_launch_options(agents[0], {"--help"}, 180s);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(*output, "started --banner --help no-marker registry\n");
  // npx fetched the package description and the tarball from it.
  EXPECT_GE(registry.requests().size(), 2u);
}

TEST(RegistryUvxLaunch, ThePlannedCommandLineReachesUvxWithItsEnvironment) {
  tarsk::testing::TempDir dir;
  const fs::path uvx = dir / "bin" / "uvx";
  tarsk::testing::write_file(uvx, "#!/bin/sh\necho \"uvx $* $GROK_MANAGED_BY_NPM\"\n");
  fs::permissions(uvx, fs::perms::owner_all);

  RegistryAgent entry;
  entry.id = "py-agent";
  entry.name = "Python agent";
  entry.distribution = RegistryDistribution{
      std::nullopt,
      UvxDist{"py-agent==0.4.2",
              {"acp", "--stdio"},
              {{"PATH", (dir / "bin").string()}, {"GROK_MANAGED_BY_NPM", "kept"}}},
      std::nullopt};
  const auto plan = plan_registry_launch(entry);
  ASSERT_EQ(plan.outcome, PlanOutcome::InstallRequired);
  EXPECT_EQ(plan.version, "0.4.2");
  std::vector<ConfiguredAgent> agents;
  registry_configured_agent(agents, entry, *launch_plan_command(plan), true);
  EXPECT_EQ(agents[0].command, "uvx");

  auto output = probe_launch_options(agents[0], {"--help"});
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(*output, "uvx py-agent==0.4.2 acp --help kept\n");
}

}  // namespace
}  // namespace tarsk::acp
