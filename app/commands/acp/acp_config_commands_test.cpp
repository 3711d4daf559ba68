/*
 * Runs the agent configuration commands through the dispatcher against a real `agents.toml` in a
 * temporary home directory. The fixture registers a control that forwards to the real one and
 * records each runtime step, so a test can check three things after a command: its answer, the
 * text of the file, and whether the runtime was told. The generation counter is compared with its
 * value at the start of a test, never with a fixed number. The last tests cover concurrent edits,
 * probing with proxy settings, and the lock shared with the settings save.
 */
#include "app/commands/acp/acp_config_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/commands/acp/acp_agent_control.hpp"
#include "app/commands/settings/settings_commands.hpp"
#include "app/testing/command_fixture.hpp"
#include "core/mcp_client/stdio_launch.hpp"
#include "core/repo/settings_store.hpp"
#include "core/types/settings/app_settings.hpp"
#include "tests/support/files.hpp"
#include "tests/support/json_values.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using testing::parsed;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// The program's control, with each runtime step recorded.
class RecordingControl final : public ExternalAgentControl {
 public:
  std::unique_lock<std::mutex> lock_config() override { return real_.lock_config(); }
  std::expected<std::vector<std::string>, std::string> list_configured_agent_ids() override {
    return real_.list_configured_agent_ids();
  }
  // Calls the real control first, so the generation is really bumped and a recorded call means
  // that the real step has returned.
  void retire_idle_agents(const std::vector<std::string>& ids) override {
    real_.retire_idle_agents(ids);
    calls.push_back(ids);
  }
  // Has no lock of its own. The configuration commands append to it while holding the agents file
  // lock, which keeps the concurrent test free of races; read it only once the threads are joined.
  std::vector<std::vector<std::string>> calls;

 private:
  AgentsFileControl real_;
};

class AcpConfigCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    // The program's PATH as read at its first use stays the real one.
    (void)core::mcp::program_path();
    // `HOME` decides where `agents.toml` is found, so the developer's own configuration is not
    // touched.
    home_.emplace("HOME", (db_.dir().path() / "home").string());
    path_.emplace("PATH", (db_.dir().path() / "bin").string());
    fs::create_directories(db_.dir().path() / "home");
    fs::create_directories(db_.dir().path() / "bin");
    add_commands(acp_config_commands());
    add_commands(settings_commands());
    control_ = std::make_shared<RecordingControl>();
    // Registered as the follow-ups' `agents`, which is where `agent_control` looks, so both the
    // agent commands and the settings save reach the recorder.
    states_.manage(std::make_shared<SettingsFollowUps>(SettingsFollowUps{control_, {}, {}, {}}));
  }

  fs::path file() const { return db_.dir().path() / "home/.tarsk/acp/agents.toml"; }
  void put(std::string_view text) {
    fs::create_directories(file().parent_path());
    write_file(file(), text);
  }
  std::uint64_t generation() const { return acp::agent_config_generation().load(); }
  // Holds just the three required keys; `enabled`, `sort` and the rest take their defaults.
  Json agent(std::string id, std::string command = "run") {
    return {{"id", id}, {"name", id + " name"}, {"command", command}};
  }
  // Gives each agent as `id:sort` in list order, such as `c:0`, so one comparison checks both the
  // order and the numbers.
  std::vector<std::string> ids_and_sorts(const Json& config) {
    std::vector<std::string> out;
    for (const auto& a : config["agents"]) {
      out.push_back(a["id"].get<std::string>() + ":" + std::to_string(a["sort"].get<int>()));
    }
    return out;
  }

  testing::ProxyEnvironmentGuard proxy_env_;
  std::optional<ScopedEnv> home_;
  std::optional<ScopedEnv> path_;
  std::shared_ptr<RecordingControl> control_;
};

TEST_F(AcpConfigCommandsTest, GetConfigWritesTheDefaultsOnceAndNormalisedFilesBack) {
  const std::uint64_t before = generation();
  EXPECT_EQ(ok("acp_get_config"),
            parsed(R"({"general":{"idleTimeoutSecs":1800,"maxConcurrentProcesses":0,)"
                   R"("permissionDefault":"prompt","registryRefresh":"on_start"},"agents":[]})"));
  ASSERT_TRUE(fs::exists(file()));
  const auto written = fs::last_write_time(file());
  // Moved back an hour so that a rewrite would show even on a file system with coarse time stamps.
  fs::last_write_time(file(), written - std::chrono::hours(1));
  ok("acp_get_config");
  EXPECT_EQ(fs::last_write_time(file()), written - std::chrono::hours(1));

  // The entry says enabled, but this id is quarantined and a missing `source` reads as `registry`.
  // Listing therefore leaves it out while the file keeps its text; only `acp_get_config` writes
  // the normalised `enabled = false` back.
  put("[[agents]]\nid = \"qoder\"\nname = \"Q\"\nenabled = true\ncommand = \"npx\"\nicon = "
      "\"i\"\n");
  EXPECT_EQ(ok("acp_list_enabled_agents"), Json::array());
  EXPECT_NE(read_file(file()).find("enabled = true"), std::string::npos);
  const Json config = ok("acp_get_config");
  EXPECT_EQ(
      config["agents"][0],
      parsed(R"({"id":"qoder","name":"Q","enabled":false,"source":"registry","command":"npx",)"
             R"("args":[],"env":{},"icon":"i","sort":0})"));
  EXPECT_NE(read_file(file()).find("enabled = false"), std::string::npos);
  // Neither creating nor normalising the file counts as a change for the runtime.
  EXPECT_EQ(generation(), before);
  EXPECT_TRUE(control_->calls.empty());

  // The value is case-sensitive, and a bad one in the file is reported rather than replaced by the
  // default.
  put("[general]\npermissionDefault = \"Prompt\"\n");
  EXPECT_EQ(error("acp_get_config"), "invalid ACP permission_default `Prompt`");
}

TEST_F(AcpConfigCommandsTest, SaveGeneralTakesTheRuntimeStepOnlyForRuntimeSettings) {
  // b comes first and is not enabled, so the expected call `{"b", "a"}` shows that the ids go out
  // in file order and include disabled agents.
  put("[general]\nidleTimeoutSecs = 60\nmaxConcurrentProcesses = 3\n"
      "[[agents]]\nid = \"b\"\nname = \"B\"\ncommand = \"x\"\n"
      "[[agents]]\nid = \"a\"\nname = \"A\"\nenabled = true\ncommand = \"y\"\n");
  const std::uint64_t start = generation();
  // Absent keys take the defaults, not the file's.
  Json saved = ok("acp_save_general", {{"general", Json::object()}});
  EXPECT_EQ(saved["general"],
            parsed(R"({"idleTimeoutSecs":1800,"maxConcurrentProcesses":0,)"
                   R"("permissionDefault":"prompt","registryRefresh":"on_start"})"));
  EXPECT_EQ(control_->calls, (std::vector<std::vector<std::string>>{{"b", "a"}}));
  EXPECT_EQ(generation(), start + 1);

  // The first save changes only `registryRefresh`, which needs no runtime step. The second sends
  // the same values in the array form, so nothing differs at all.
  ok("acp_save_general", {{"general", {{"registryRefresh", "manual"}}}});
  ok("acp_save_general", {{"general", parsed(R"([1800, 0, "prompt", "manual"])")}});
  EXPECT_EQ(control_->calls.size(), 1u);
  EXPECT_EQ(generation(), start + 1);
  EXPECT_NE(read_file(file()).find("registryRefresh = \"manual\""), std::string::npos);

  // Zero is a valid time-out and differs from the stored 1800. `registryRefresh` is sent again
  // because leaving it out would reset it to `on_start`.
  ok("acp_save_general", {{"general", {{"idleTimeoutSecs", 0}, {"registryRefresh", "manual"}}}});
  EXPECT_EQ(control_->calls.size(), 2u);

  const std::string before = read_file(file());
  EXPECT_EQ(error("acp_save_general", {{"general", {{"permissionDefault", "Prompt"}}}}),
            "invalid ACP permission_default `Prompt`");
  // The number is 2^63: it fits an unsigned 64-bit field but is one more than a TOML integer,
  // which is signed, can hold.
  EXPECT_NE(error("acp_save_general", {{"general", {{"idleTimeoutSecs", 9223372036854775808u}}}})
                .find("out-of-range"),
            std::string::npos);
  // In turn: a negative number, 2^32 as one past the 32-bit range, five elements for four fields,
  // and a value that is neither object nor array.
  for (const Json& bad : {parsed(R"({"maxConcurrentProcesses":-1})"),
                          parsed(R"({"maxConcurrentProcesses":4294967296})"),
                          parsed("[1,2,\"prompt\",\"never\",5]"), Json("x")}) {
    EXPECT_NE(error("acp_save_general", {{"general", bad}}).find("invalid args `general`"),
              std::string::npos)
        << bad.dump();
  }
  // None of the refused saves may leave a trace in the file or reach the runtime.
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(control_->calls.size(), 2u);
}

TEST_F(AcpConfigCommandsTest, ListEnabledAgentsSortsStablyAndWritesNothing) {
  EXPECT_EQ(ok("acp_list_enabled_agents"), Json::array());
  // Listing with no configuration must not even create the directory.
  EXPECT_FALSE(fs::exists(file().parent_path()));
  // `off` has the lowest `sort` but is not enabled, so it is dropped. y comes first with -1, and x
  // and z tie at 2 and keep their file order.
  put("[[agents]]\nid = \"x\"\nname = \"X\"\nenabled = true\ncommand = \"c\"\nsort = 2\n"
      "[[agents]]\nid = \"y\"\nname = \"Y\"\nenabled = true\ncommand = \"c\"\nsort = -1\n"
      "[[agents]]\nid = \"off\"\nname = \"O\"\ncommand = \"c\"\nsort = -3\n"
      "[[agents]]\nid = \"z\"\nname = \"Z\"\nenabled = true\ncommand = \"c\"\nsort = 2\n");
  std::vector<std::string> ids;
  for (const auto& a : ok("acp_list_enabled_agents")) ids.push_back(a["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"y", "x", "z"}));
}

TEST_F(AcpConfigCommandsTest, UpsertReplacesInPlaceAndReachesTheRuntimeOnLaunchChanges) {
  const std::uint64_t start = generation();
  Json config = ok("acp_upsert_custom_agent", {{"agent", agent("a")}});
  EXPECT_EQ(config["agents"][0],
            parsed(R"({"id":"a","name":"a name","enabled":false,"source":"registry",)"
                   R"("command":"run","args":[],"env":{},"icon":null,"sort":0})"));
  ok("acp_upsert_custom_agent", {{"agent", agent("b")}});
  // A new agent takes the runtime step even though it is disabled, because it had no entry before.
  EXPECT_EQ(control_->calls, (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));

  // Name, icon, sort and source alone: file rewritten, runtime untouched.
  Json renamed = agent("a");
  renamed["name"] = "Renamed";
  renamed["icon"] = "i.png";
  renamed["sort"] = 7;
  renamed["source"] = "custom";
  config = ok("acp_upsert_custom_agent", {{"agent", renamed}});
  EXPECT_EQ(config["agents"][0]["name"], "Renamed");
  EXPECT_EQ(ids_and_sorts(config), (std::vector<std::string>{"a:7", "b:0"}));
  EXPECT_EQ(control_->calls.size(), 2u);

  // Each round starts again from `renamed`, so from the second on it also undoes the previous
  // change. Every save thus differs from the stored entry in a launch setting: four steps on top
  // of the first two make six.
  for (const auto& [key, value] :
       {std::pair{"command", Json("other")}, std::pair{"args", Json({"-v"})},
        std::pair{"env", Json({{"K", "v"}})}, std::pair{"enabled", Json(true)}}) {
    Json changed = renamed;
    changed[key] = value;
    ok("acp_upsert_custom_agent", {{"agent", changed}});
    EXPECT_EQ(control_->calls.back(), std::vector<std::string>{"a"}) << key;
  }
  EXPECT_EQ(control_->calls.size(), 6u);
  EXPECT_EQ(generation(), start + 6);

  // The array form, and the argument errors.
  config = ok("acp_upsert_custom_agent", {{"agent", parsed(R"(["c","C",true,"custom","cmd"])")}});
  EXPECT_EQ(config["agents"][2],
            parsed(R"({"id":"c","name":"C","enabled":true,"source":"custom","command":"cmd",)"
                   R"("args":[],"env":{},"icon":null,"sort":0})"));
  const std::string prefix = "invalid args `agent` for command `acp_upsert_custom_agent`: ";
  EXPECT_EQ(error("acp_upsert_custom_agent", {{"agent", parsed(R"(["c","C"])")}}),
            prefix + "invalid length 2, expected struct ConfiguredAgent with 9 elements");
  EXPECT_EQ(error("acp_upsert_custom_agent", {{"agent", {{"id", "c"}, {"name", "C"}}}}),
            prefix + "missing field `command`");
  // 2147483648 is 2^31, one past the largest 32-bit signed value. Only the prefix is compared,
  // which shows that the argument reader refused it.
  EXPECT_EQ(error("acp_upsert_custom_agent",
                  {{"agent", parsed(R"({"id":"c","name":"C","command":"x","sort":2147483648})")}})
                .substr(0, prefix.size()),
            prefix);
  const std::string before = read_file(file());
  // A blank command is a valid string for the argument reader, so the error has no argument
  // prefix. It comes from the later file step, and the file must be unchanged.
  EXPECT_EQ(error("acp_upsert_custom_agent", {{"agent", agent("c", " ")}}),
            "ACP agent `c` command must not be empty");
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(AcpConfigCommandsTest, EnableRefusesQuarantinedRegistryAgents) {
  put("[[agents]]\nid = \"qoder\"\nname = \"Q\"\ncommand = \"npx\"\n"
      "[[agents]]\nid = \"mine\"\nname = \"M\"\nenabled = true\ncommand = \"m\"\n");
  EXPECT_EQ(error("acp_set_agent_enabled", {{"agentId", "qoder"}, {"enabled", true}}),
            "agent `qoder` is quarantined by the official ACP Registry");
  EXPECT_EQ(error("acp_set_agent_enabled", {{"agentId", "nobody"}, {"enabled", false}}),
            "agent `nobody` not configured");
  // Both calls set the value already stored: they succeed but give the runtime nothing to do. The
  // first also shows that a quarantined agent can be disabled.
  ok("acp_set_agent_enabled", {{"agentId", "qoder"}, {"enabled", false}});
  ok("acp_set_agent_enabled", {{"agentId", "mine"}, {"enabled", true}});
  EXPECT_TRUE(control_->calls.empty());
  Json config = ok("acp_set_agent_enabled", {{"agentId", "mine"}, {"enabled", false}});
  EXPECT_EQ(config["agents"][1]["enabled"], false);
  EXPECT_EQ(control_->calls, (std::vector<std::vector<std::string>>{{"mine"}}));
}

TEST_F(AcpConfigCommandsTest, ReorderAndRemoveRenumber) {
  // All three are stored with `sort` 0, so before the reorder only their place in the file tells
  // them apart.
  for (const char* id : {"a", "b", "c"}) ok("acp_upsert_custom_agent", {{"agent", agent(id)}});
  // Adding the agents took runtime steps of its own; cleared so that the checks below see only
  // those of reorder and remove.
  control_->calls.clear();
  EXPECT_EQ(ids_and_sorts(ok("acp_reorder_agents", {{"agentIds", {"c", "a", "b"}}})),
            (std::vector<std::string>{"c:0", "a:1", "b:2"}));
  // Unknown and repeated ids use up positions; the rest follow by old sort.
  EXPECT_EQ(ids_and_sorts(ok("acp_reorder_agents", {{"agentIds", {"x", "b", "b"}}})),
            (std::vector<std::string>{"b:1", "c:1", "a:2"}));
  // An empty request renumbers by the old values: b:1 and c:1 tie and keep their list order, then
  // a:2 follows, giving 0, 1, 2.
  EXPECT_EQ(ids_and_sorts(ok("acp_reorder_agents", {{"agentIds", Json::array()}})),
            (std::vector<std::string>{"b:0", "c:1", "a:2"}));
  // Order does not affect a launch, so three reorders took no runtime step.
  EXPECT_TRUE(control_->calls.empty());

  EXPECT_EQ(ids_and_sorts(ok("acp_remove_agent", {{"agentId", "b"}})),
            (std::vector<std::string>{"c:0", "a:1"}));
  EXPECT_EQ(control_->calls, (std::vector<std::vector<std::string>>{{"b"}}));
  EXPECT_EQ(error("acp_remove_agent", {{"agentId", "b"}}), "agent `b` not configured");
  // Removing the last agents leaves a valid file with an empty list, not a missing file.
  ok("acp_remove_agent", {{"agentId", "c"}});
  EXPECT_EQ(ok("acp_remove_agent", {{"agentId", "a"}})["agents"], Json::array());
  EXPECT_EQ(read_file(file()).substr(0, 13), "agents = []\n\n");
}

// Each thread adds a different agent. If the lock did not span the read and the write, two threads
// could start from the same content and the later write would drop the other's agent.
TEST_F(AcpConfigCommandsTest, ConcurrentEditsAreNotLost) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      EXPECT_FALSE(
          call("acp_upsert_custom_agent", {{"agent", agent("agent" + std::to_string(i))}}).kind !=
          platform::InvokeAnswer::Kind::Json);
    });
  }
  for (auto& t : threads) t.join();
  // All eight must be there; a smaller number means that an update was lost.
  EXPECT_EQ(ok("acp_get_config")["agents"].size(), 8u);
}

TEST_F(AcpConfigCommandsTest, ProbesApplyTheProxyFirst) {
  fs::create_directories(db_.dir().path() / "folder");
  const fs::path tool = db_.dir().path() / "bin/tool";
  write_file(tool, "#!/bin/sh\n");
  // The file needs the execute permission to count as an available command.
  fs::permissions(tool, fs::perms::owner_all);
  EXPECT_EQ(ok("acp_probe_all"), Json::array());

  // The probe searches the agent's PATH (the program's own is read once).
  put("[[agents]]\nid = \"bare\"\nname = \"B\"\ncommand = \"tool\"\nargs = [\"--acp\", \"x\"]\n"
      "[agents.env]\nPATH = \"" +
      (db_.dir().path() / "bin").string() +
      "\"\n"
      "[[agents]]\nid = \"env\"\nname = \"E\"\ncommand = \"/usr/bin/env\"\n"
      "[[agents]]\nid = \"dir\"\nname = \"D\"\ncommand = \"" +
      (db_.dir().path() / "folder").string() +
      "\"\n"
      "[[agents]]\nid = \"gone\"\nname = \"G\"\ncommand = \"no-such-tool\"\n");
  EXPECT_EQ(ok("acp_probe_agent", {{"agentId", "bare"}}),
            parsed(R"({"agentId":"bare","available":true,"command":"tool --acp x",)"
                   R"("message":"Found `tool`"})"));
  const Json all = ok("acp_probe_all");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1]["available"], true);
  EXPECT_EQ(all[1]["command"], "/usr/bin/env");
  // A directory exists at the configured path but is not a command that can be run.
  EXPECT_EQ(all[2]["available"], false);
  EXPECT_EQ(all[3]["message"],
            "Configured command `no-such-tool` is not available and will not fall back to the "
            "Registry or an installer.");
  EXPECT_EQ(error("acp_probe_agent", {{"agentId", "nobody"}}), "agent `nobody` not configured");

  core::AppSettings settings = *core::load_settings(state_->db);
  settings.proxy_type = "socks4";
  ASSERT_TRUE(core::store_settings(state_->db, settings));
  // Preparation goes in file order and stops at the first failure, so the message names `bare`,
  // the first entry. The single probe below names the agent it was asked for.
  EXPECT_EQ(error("acp_probe_all"),
            "failed to configure proxy for ACP agent `bare`: unsupported ACP process proxy type "
            "`socks4`");
  EXPECT_EQ(error("acp_probe_agent", {{"agentId", "env"}}),
            "failed to configure proxy for ACP agent `env`: unsupported ACP process proxy type "
            "`socks4`");
  // The unsupported proxy type is still stored, yet an empty configuration answers `[]`, since the
  // settings are not loaded when there is nothing to probe.
  put("");
  EXPECT_EQ(ok("acp_probe_all"), Json::array());
}

TEST_F(AcpConfigCommandsTest, SettingsSaveSharesTheLockAndTheGeneration) {
  put("[[agents]]\nid = \"a\"\nname = \"A\"\ncommand = \"x\"\n");
  core::AppSettings settings = *core::load_settings(state_->db);
  const std::uint64_t start = generation();
  settings.proxy_type = "http";
  settings.proxy_address = "proxy.test";
  settings.proxy_port = 3128;
  Json payload = parsed(settings.to_json_text());
  // Taken before the thread starts, so the save cannot get ahead of the check below.
  std::unique_lock held(acp::agents_file_lock());
  std::thread save([&] {
    EXPECT_EQ(call("save_settings", {{"settings", payload}}).kind,
              platform::InvokeAnswer::Kind::Json);
  });
  // The pause gives the save time to reach the lock. On a slow machine the check may pass without
  // proving anything, but it cannot fail by mistake, as the lock is still held here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(generation(), start);  // waits for the lock
  // Must come before the join, or the save would wait for the lock and this thread for the save.
  held.unlock();
  save.join();
  EXPECT_EQ(generation(), start + 1);
  // The agent is listed although it is not enabled: the settings save retires all configured
  // agents.
  EXPECT_EQ(control_->calls, (std::vector<std::vector<std::string>>{{"a"}}));
}

}  // namespace
}  // namespace tarsk::app
