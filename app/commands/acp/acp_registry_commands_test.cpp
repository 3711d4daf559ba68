#include "app/commands/acp/acp_registry_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "acp-client/config/agents_file.hpp"
#include "acp-client/registry/installer_approval.hpp"
#include "acp-client/registry/registry_file.hpp"
#include "app/commands/acp/acp_agent_control.hpp"
#include "app/commands/acp/acp_config_commands.hpp"
#include "app/testing/command_fixture.hpp"
#include "core/mcp_client/stdio_launch.hpp"
#include "core/repo/settings_store.hpp"
#include "core/types/settings/app_settings.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/json_values.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeConnection;
using testing::FakeHttpServer;
using testing::parsed;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// A registry with a quarantined id, a local binary, an npx and a manual entry.
std::string registry_document() {
  return R"({"version":"9.1.0","agents":[
    {"id":"qoder","name":"Qoder","version":"0.2.14","distribution":{"npx":{"package":"q@0.2.14"}}},
    {"id":"local","name":"Local","version":"1.0.0","distribution":{"binary":{
      "linux-x86_64":{"cmd":"./localagent","args":["acp"]},
      "linux-aarch64":{"cmd":"./localagent","args":["acp"]},
      "windows-x86_64":{"cmd":"localagent.exe"}},
      "npx":{"package":"local-agent@1.0.0","args":["--acp"]}}},
    {"id":"npx-one","name":"Npx One","version":"2.0.0","distribution":{"npx":{"package":"@s/one@2.0.0","args":["a"],"env":{"K":"v"}}}},
    {"id":"loose","name":"Loose","distribution":{"npx":{"package":"loose@latest"}}},
    {"id":"py","name":"Py","distribution":{"uvx":{"package":"py-agent==1.2.3","args":["serve"]}}},
    {"id":"none","name":"None"}
  ]})";
}

class RecordingAgents final : public ExternalAgentControl {
 public:
  std::unique_lock<std::mutex> lock_config() override { return real_.lock_config(); }
  std::expected<std::vector<std::string>, std::string> list_configured_agent_ids() override {
    return real_.list_configured_agent_ids();
  }
  void retire_idle_agents(const std::vector<std::string>& ids) override {
    real_.retire_idle_agents(ids);
    calls.push_back(ids);
  }
  std::vector<std::vector<std::string>> calls;

 private:
  AgentsFileControl real_;
};

class AcpRegistryCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    // The program's PATH as read at its first use stays the real one.
    (void)core::mcp::program_path();
    home_.emplace("HOME", (db_.dir().path() / "home").string());
    path_.emplace("PATH", (db_.dir().path() / "bin").string());
    npm_.emplace("TARSK_ACP_NPM_REGISTRY_URL", "http://npm.test/");
    fs::create_directories(db_.dir().path() / "home");
    fs::create_directories(db_.dir().path() / "bin");
    add_commands(acp_config_commands());
    add_commands(acp_registry_commands());
    control_ = std::make_shared<RecordingAgents>();
    states_.manage(std::make_shared<SettingsFollowUps>(SettingsFollowUps{control_, {}, {}, {}}));
  }

  fs::path acp_dir() const { return db_.dir().path() / "home/.tarsk/acp"; }
  void put_agents(std::string_view text) {
    fs::create_directories(acp_dir());
    write_file(acp_dir() / "agents.toml", text);
  }
  void put_cache(std::string_view document) {
    fs::create_directories(acp_dir());
    write_file(acp_dir() / "registry.cache.json", document);
  }
  void install(const std::string& program) {
    const fs::path file = db_.dir().path() / "bin" / program;
    write_file(file, "#!/bin/sh\n");
    fs::permissions(file, fs::perms::owner_all);
  }
  void serve(int status, std::string body) {
    server_ = std::make_unique<FakeHttpServer>([status, body](FakeConnection& connection) {
      while (connection.read_request()) connection.respond(status, body);
    });
    endpoint_.emplace("TARSK_ACP_REGISTRY_URL", server_->url("/registry/v1/latest/registry.json"));
  }

  std::optional<ScopedEnv> home_, path_, npm_, endpoint_;
  testing::ProxyEnvironmentGuard proxy_env_;
  std::unique_ptr<FakeHttpServer> server_;
  std::shared_ptr<RecordingAgents> control_;
};

TEST_F(AcpRegistryCommandsTest, GetRegistryFallsBackToTheBuiltInSnapshot) {
  Json snapshot = ok("acp_get_registry");
  EXPECT_EQ(snapshot["version"], "1.0.0");
  EXPECT_EQ(snapshot["source"], "builtin");
  EXPECT_TRUE(snapshot["fetchedAt"].is_null());
  EXPECT_EQ(snapshot["agents"].size(), 38u);
  EXPECT_EQ(snapshot["agents"][0]["quarantineReason"],
            acp::official_quarantine_reason("agoragentic-acp").value());
  put_cache("{\"agents\": []}");
  EXPECT_EQ(ok("acp_get_registry")["source"], "builtin");
}

TEST_F(AcpRegistryCommandsTest, RefreshCachesAndDisablesQuarantinedRegistryAgents) {
  serve(200, registry_document());
  Json refreshed = ok("acp_refresh_registry");
  EXPECT_EQ(refreshed["source"], "live");
  EXPECT_EQ(refreshed["quarantinedAgents"], Json::array());
  EXPECT_FALSE(fs::exists(acp_dir() / "agents.toml"));
  Json cached = ok("acp_get_registry");
  EXPECT_EQ(cached["source"], "cache");
  EXPECT_EQ(cached["fetchedAt"], refreshed["fetchedAt"]);
  EXPECT_EQ(cached["agents"], refreshed["agents"]);

  put_agents(
      "[[agents]]\nid = \"qoder\"\nname = \"Q\"\nenabled = true\ncommand = \"npx\"\n"
      "[[agents]]\nid = \"qoder-2\"\nname = \"Q\"\nenabled = true\nsource = \"custom\"\ncommand = "
      "\"x\"\n");
  // The file keeps the entry enabled until something writes it.
  refreshed = ok("acp_refresh_registry");
  const std::string reason = acp::official_quarantine_reason("qoder").value();
  EXPECT_EQ(refreshed["quarantinedAgents"],
            Json::array({{{"agentId", "qoder"}, {"reason", reason}}}));
  EXPECT_NE(read_file(acp_dir() / "agents.toml").find("enabled = false"), std::string::npos);
  EXPECT_EQ(control_->calls, (std::vector<std::vector<std::string>>{{"qoder"}}));

  // Already disabled: listed, nothing written, runtime untouched.
  const auto written = fs::last_write_time(acp_dir() / "agents.toml");
  EXPECT_EQ(ok("acp_refresh_registry")["quarantinedAgents"].size(), 1u);
  EXPECT_EQ(fs::last_write_time(acp_dir() / "agents.toml"), written);
  EXPECT_EQ(control_->calls.size(), 1u);

  // A failed agents step keeps the new cache.
  put_agents("[general]\nregistryRefresh = \"daily\"\n");
  EXPECT_EQ(error("acp_refresh_registry"), "invalid ACP registry_refresh `daily`");
  EXPECT_EQ(ok("acp_get_registry")["source"], "cache");
}

TEST_F(AcpRegistryCommandsTest, AFailedRefreshKeepsThePreviousCache) {
  serve(200, registry_document());
  ok("acp_refresh_registry");
  const std::string before = read_file(acp_dir() / "registry.cache.json");
  serve(503, "down");
  EXPECT_EQ(error("acp_refresh_registry"), "registry HTTP 503 Service Unavailable");
  serve(200, "<html>oops</html>");
  EXPECT_TRUE(error("acp_refresh_registry").starts_with("parse Registry response: "));
  EXPECT_EQ(read_file(acp_dir() / "registry.cache.json"), before);

  core::AppSettings settings = *core::load_settings(state_->db);
  settings.proxy_type = "socks4";
  ASSERT_TRUE(core::store_settings(state_->db, settings));
  EXPECT_EQ(error("acp_refresh_registry"), "unsupported ACP process proxy type `socks4`");
}

TEST_F(AcpRegistryCommandsTest, PreviewAndAddNeedAFreshTokenForThePreviewedPlan) {
  put_cache(registry_document());
  install("localagent");

  Json plan = ok("acp_preview_registry_agent", {{"agentId", "local"}});
  EXPECT_EQ(plan["outcome"], "reuseLocal");
  EXPECT_EQ(plan["command"], (db_.dir().path() / "bin/localagent").string());
  ASSERT_TRUE(plan["approvalToken"].is_string());
  const std::string token = plan["approvalToken"];
  EXPECT_EQ(plan.size(), 15u);

  EXPECT_EQ(error("acp_add_agent_from_registry",
                  {{"agentId", "local"}, {"enabled", true}, {"allowInstaller", false}}),
            "adding `local` requires a matching approval token");
  Json added = ok("acp_add_agent_from_registry", {{"agentId", "local"},
                                                  {"enabled", true},
                                                  {"allowInstaller", false},
                                                  {"approvalToken", token}});
  EXPECT_EQ(added["agents"][0],
            parsed(R"({"id":"local","name":"Local","enabled":true,"source":"registry","command":)" +
                   Json((db_.dir().path() / "bin/localagent").string()).dump() +
                   R"(,"args":["acp"],"env":{},"icon":null,"sort":0})"));
  EXPECT_EQ(control_->calls, (std::vector<std::vector<std::string>>{{"local"}}));

  // Configured now: the preview answers from the file, the add changes nothing.
  plan = ok("acp_preview_registry_agent", {{"agentId", "local"}});
  EXPECT_EQ(plan["outcome"], "alreadyConfigured");
  EXPECT_TRUE(plan["approvalToken"].is_null());
  EXPECT_EQ(plan["configured"]["id"], "local");
  EXPECT_EQ(ok("acp_add_agent_from_registry",
               {{"agentId", "local"}, {"enabled", false}, {"allowInstaller", false}}),
            added);

  // An installer plan needs allowInstaller as well; the token stays unspent
  // until a check presents it, and is spent by a failed one.
  plan = ok("acp_preview_registry_agent", {{"agentId", "npx-one"}});
  EXPECT_EQ(plan["outcome"], "installRequired");
  EXPECT_EQ(plan["args"], Json::array({"-y", "--registry=http://npm.test/", "@s/one@2.0.0", "a"}));
  const Json add_npx = {
      {"agentId", "npx-one"}, {"enabled", false}, {"approvalToken", plan["approvalToken"]}};
  Json without = add_npx;
  without["allowInstaller"] = false;
  EXPECT_EQ(error("acp_add_agent_from_registry", without),
            "installing `npx-one` requires explicit installer approval");
  Json other_agent = add_npx;
  other_agent["allowInstaller"] = true;
  other_agent["agentId"] = "py";
  EXPECT_EQ(error("acp_add_agent_from_registry", other_agent),
            std::string(acp::kApprovalDoesNotMatch));
  Json with = add_npx;
  with["allowInstaller"] = true;
  EXPECT_EQ(error("acp_add_agent_from_registry", with),
            std::string(acp::kApprovalMissingOrExpired));
  with["approvalToken"] =
      ok("acp_preview_registry_agent", {{"agentId", "npx-one"}})["approvalToken"];
  added = ok("acp_add_agent_from_registry", with);
  EXPECT_EQ(added["agents"][1]["sort"], 1);
  EXPECT_EQ(added["agents"][1]["env"], parsed(R"({"K":"v"})"));
  EXPECT_EQ(ok("acp_add_agent_from_registry", with), added);  // already configured

  // Plans without a token.
  for (const char* id : {"qoder", "loose", "none"}) {
    plan = ok("acp_preview_registry_agent", {{"agentId", id}});
    EXPECT_TRUE(plan["approvalToken"].is_null()) << id;
  }
  EXPECT_EQ(error("acp_add_agent_from_registry",
                  {{"agentId", "qoder"}, {"enabled", true}, {"allowInstaller", true}}),
            "agent `qoder` is quarantined by the official ACP Registry: " +
                acp::official_quarantine_reason("qoder").value());
  EXPECT_EQ(error("acp_add_agent_from_registry",
                  {{"agentId", "loose"}, {"enabled", true}, {"allowInstaller", true}}),
            "Registry npx spec is not an exact version and cannot be installed automatically");
  EXPECT_EQ(error("acp_preview_registry_agent", {{"agentId", "ghost"}}),
            "agent `ghost` not in registry");
}

TEST_F(AcpRegistryCommandsTest, ResolveLaunch) {
  put_cache(registry_document());
  EXPECT_TRUE(ok("acp_resolve_launch", {{"agentId", "ghost"}}).is_null());
  EXPECT_TRUE(ok("acp_resolve_launch", {{"agentId", "none"}}).is_null());
  EXPECT_EQ(
      ok("acp_resolve_launch", {{"agentId", "local"}}),
      parsed(R"({"agentId":"local","command":"npx","args":["-y","--registry=http://npm.test/",)"
             R"("local-agent@1.0.0","--acp"],"kind":"npx"})"));
  EXPECT_EQ(
      ok("acp_resolve_launch", {{"agentId", "py"}}),
      parsed(
          R"({"agentId":"py","command":"uvx","args":["py-agent==1.2.3","serve"],"kind":"uvx"})"));
  install("localagent");
  EXPECT_EQ(ok("acp_resolve_launch", {{"agentId", "local"}})["kind"], "binary");

  // Grok from the built-in catalogue: npx until grok is installed.
  fs::remove(acp_dir() / "registry.cache.json");
  EXPECT_EQ(ok("acp_resolve_launch", {{"agentId", "grok-build"}})["kind"], "npx");
  install("grok");
  EXPECT_EQ(ok("acp_resolve_launch", {{"agentId", "grok-build"}}),
            parsed(R"({"agentId":"grok-build","command":)" +
                   Json((db_.dir().path() / "bin/grok").string()).dump() +
                   R"(,"args":["agent","stdio"],"kind":"binary"})"));
}

}  // namespace
}  // namespace tarsk::app
