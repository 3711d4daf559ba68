#include "app/commands/gateway/cli_tool_commands.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "app/commands/gateway/gateway_commands.hpp"
#include "app/testing/command_fixture.hpp"
#include "core/repo/settings_store.hpp"
#include "core/testing/coding_cli_home.hpp"
#include "gateway/gateway_control.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::app {
namespace {

using core::cli_config::CliTool;

TEST(GatewayClientBaseUrlTest, HostsPortsAndPaths) {
  const struct {
    const char* host;
    CliTool tool;
    bool https;
    const char* url;
  } cases[] = {
      {" 0.0.0.0 ", CliTool::Codex, false, "http://127.0.0.1:8080/v1"},
      {"0.0.0.0", CliTool::Gemini, false, "http://127.0.0.1:8080"},
      {"[::]", CliTool::ClaudeCode, true, "https://localhost:8443"},
      {"::", CliTool::Cursor, false, "http://localhost:8080/v1"},
      {"::1", CliTool::OpenCode, false, "http://::1:8080/v1"},
      {"127.0.0.1", CliTool::Gemini, true, "https://127.0.0.1:8443"},
      {"", CliTool::Codex, false, "http://:8080/v1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(*gateway_client_base_url(c.host, 8080, true, 8443, c.tool, c.https), c.url) << c.host;
  EXPECT_EQ(gateway_client_base_url("h", 1, false, 2, CliTool::Codex, true).error(),
            "HTTPS is unavailable for quick connect");
}

class CliToolCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(gateway_commands());
    add_commands(cli_tool_commands());
    service_ = std::make_shared<gateway::GatewayService>(
        state_->db, std::shared_ptr<const core::MasterKey>(state_, &state_->master_key));
    states_.manage(service_);
    key_id_ = ok("create_gateway_key", {{"name", "cli"}})["gateway_key"]["id"];
  }
  void TearDown() override { service_->stop(); }
  void settings(const std::function<void(core::AppSettings&)>& change) {
    auto stored = core::load_settings(state_->db);
    ASSERT_TRUE(stored);
    change(*stored);
    ASSERT_TRUE(core::store_settings(state_->db, *stored));
  }
  Json status_of(const std::string& id) {
    for (const auto& entry : ok("get_all_cli_tool_statuses"))
      if (entry["id"] == id) return entry;
    return nullptr;
  }
  // The gateway started on `port` (a free one when 0), which it answers.
  int start_gateway(int port = 0) {
    settings([&](core::AppSettings& s) { s.gateway_port = port; });
    EXPECT_EQ(ok("start_gateway"), nullptr);
    return ok("get_gateway_status")["port"];
  }
  int restart_gateway(int port) {
    EXPECT_EQ(ok("stop_gateway"), nullptr);
    return start_gateway(port);
  }

  core::testing::CodingCliHome home_;
  std::shared_ptr<gateway::GatewayService> service_;
  std::string key_id_;
};

TEST_F(CliToolCommandsTest, StatusesConnectAndDisconnect) {
  home_.add_program("claude", "echo 2.0.1");
  home_.write(".codex/config.toml", "model = 'x'\n");
  const Json statuses = ok("get_all_cli_tool_statuses");
  ASSERT_EQ(statuses.size(), 5u);
  EXPECT_EQ(statuses[0].dump(),
            R"({"id":"claude_code","name":"Claude Code","status":"not_connected",)"
            R"("version":"2.0.1","configPath":")" +
                (home_ / ".claude/settings.json").string() +
                R"(","hasBackup":false,"connectedProtocol":null,"note":null})");
  EXPECT_EQ(statuses[1]["status"], "not_connected");  // a configuration file counts as installed
  EXPECT_EQ(statuses[1]["version"], nullptr);
  EXPECT_EQ(statuses[2]["status"], "not_installed");
  EXPECT_EQ(statuses[4]["configPath"], (home_ / ".config/Cursor/User/settings.json").string());

  start_gateway();
  EXPECT_EQ(
      ok("connect_cli_tool", {{"tool", "claude_code"}, {"keyId", key_id_}, {"protocol", "http"}}),
      nullptr);
  const std::string plain = ok("decrypt_gateway_key", {{"id", key_id_}});
  EXPECT_EQ(Json::parse(home_.read(".claude/settings.json"))["env"]["ANTHROPIC_AUTH_TOKEN"], plain);
  Json claude = status_of("claude_code");
  EXPECT_EQ(claude["status"], "connected");
  EXPECT_EQ(claude["connectedProtocol"], "http");
  EXPECT_EQ(claude["hasBackup"], true);  // the slots record that there were no files
  EXPECT_EQ(claude["note"], nullptr);

  // Restoring takes away the files the connect made.
  EXPECT_EQ(ok("disconnect_cli_tool", {{"tool", "claude_code"}, {"restoreBackup", true}}), nullptr);
  EXPECT_FALSE(home_.exists(".claude/settings.json"));
  EXPECT_FALSE(home_.exists(".claude/config.json"));
  EXPECT_EQ(status_of("claude_code")["status"], "not_connected");
  EXPECT_EQ(error("disconnect_cli_tool", {{"tool", "cursor"}, {"restoreBackup", true}}),
            "Gateway error: No backup found for Cursor. To disconnect without restoring, use "
            "the standard disconnect path (restoreBackup: false).");

  // Gemini CLI reads its .env only in a trusted folder: the status says so
  // while it reads as connected.
  EXPECT_EQ(ok("connect_cli_tool", {{"tool", "gemini"}, {"keyId", key_id_}, {"protocol", "http"}}),
            nullptr);
  EXPECT_EQ(status_of("gemini")["note"],
            "Gemini CLI reads ~/.gemini/.env only in a trusted folder: trust your project folder "
            "in Gemini CLI for it to use the gateway.");
  EXPECT_EQ(ok("disconnect_cli_tool", {{"tool", "gemini"}, {"restoreBackup", false}}), nullptr);
  EXPECT_EQ(status_of("gemini")["note"], nullptr);

  // Codex: connected twice, then "Restore Original Config" puts back the
  // user's own file and removes the auth.json the connect made.
  for (const char* protocol : {"http", "http"}) {
    EXPECT_EQ(
        ok("connect_cli_tool", {{"tool", "codex"}, {"keyId", key_id_}, {"protocol", protocol}}),
        nullptr);
  }
  EXPECT_EQ(status_of("codex")["hasBackup"], true);
  EXPECT_EQ(ok("disconnect_cli_tool", {{"tool", "codex"}, {"restoreBackup", true}}), nullptr);
  EXPECT_EQ(home_.read(".codex/config.toml"), "model = 'x'\n");
  EXPECT_FALSE(home_.exists(".codex/auth.json"));
}

// The user's own files, as each tool keeps them.
struct UserFile {
  const char* path;
  const char* bytes;
};
const struct {
  const char* tool;
  std::vector<UserFile> files;  // in the tool's list order
} kUserFiles[] = {
    {"claude_code",
     {{".claude/settings.json",
       R"({"model": "opus", "env": {"ANTHROPIC_BASE_URL": "https://proxy.example",)"
       R"( "ANTHROPIC_AUTH_TOKEN": "user-own-token"}})"},
      {".claude/config.json", "{\"primaryApiKey\": \"user-own-primary\"}\n"}}},
    {"codex",
     {{".codex/auth.json",
       R"({"OPENAI_API_KEY": null, "tokens": {"refresh_token": "user-login"}})"},
      {".codex/config.toml",
       "# mine\r\nmodel_provider = 'openai'  # the default\r\n\r\n[model_providers.azure]\r\n"
       "name = \"Azure\"\r\n"}}},
    {"gemini",
     {{".gemini/.env", "# keys\r\nGEMINI_API_KEY=user-own-gemini-key\r\nGOOGLE_API_KEY=\"g\"\r\n"},
      {".gemini/settings.json",
       R"({"security": {"auth": {"selectedType": "oauth-personal"}}, "ui": {"theme": "x"}})"}}},
    {"opencode",
     {{".config/opencode/opencode.json",
       R"({"model": "mine/m1", "provider": {"mine": {"options": {"apiKey": "own"}}}})"}}},
    {"cursor", {{".config/Cursor/User/settings.json", R"({"a": 1, "openai.apiKey": "own"})"}}},
};

// For every tool, from a home with none, some and all of its files: a
// remove, a restore after a connect made after that remove, and a restore
// or a remove after a connect under another port, each give back every
// file byte for byte, and delete the files the connect made.
TEST_F(CliToolCommandsTest, EveryWayOfDisconnectingGivesBackWhatTheUserHad) {
  // Both ports from outside the range the system hands out by itself: the
  // gateway goes back to each after the other, and meanwhile any socket of
  // a test beside this one could be given a port the system chose.
  const int first = start_gateway(::tarsk::testing::unused_port());
  const int second = ::tarsk::testing::unused_port();
  const auto port = [&](int value) { ASSERT_EQ(restart_gateway(value), value); };
  for (const auto& user : kUserFiles) {
    const std::size_t count = user.files.size();
    // Which files the home has: none, the last only (some), all.
    std::vector<std::vector<bool>> homes = {std::vector<bool>(count, false),
                                            std::vector<bool>(count, true)};
    if (count > 1) {
      homes.emplace_back(count, false);
      homes.back().back() = true;
    }
    for (const auto& present : homes) {
      std::string shape;
      for (const bool p : present) shape += p ? '+' : '-';
      SCOPED_TRACE(std::string(user.tool) + " " + shape);
      for (const char* folder : {".claude", ".codex", ".gemini", ".config", ".tarsk"})
        std::filesystem::remove_all(home_ / folder);
      for (std::size_t i = 0; i < count; ++i)
        if (present[i]) home_.write(user.files[i].path, user.files[i].bytes);
      const auto expect_users_files = [&](const char* after) {
        for (std::size_t i = 0; i < count; ++i) {
          if (present[i]) {
            EXPECT_EQ(home_.read(user.files[i].path), user.files[i].bytes) << after;
          } else {
            EXPECT_FALSE(home_.exists(user.files[i].path)) << after;
          }
        }
        EXPECT_NE(status_of(user.tool)["status"], "connected") << after;
      };
      const auto connect = [&] {
        EXPECT_EQ(
            ok("connect_cli_tool", {{"tool", user.tool}, {"keyId", key_id_}, {"protocol", "http"}}),
            nullptr);
        EXPECT_EQ(status_of(user.tool)["status"], "connected");
      };
      const auto disconnect = [&](bool restore) {
        EXPECT_EQ(ok("disconnect_cli_tool", {{"tool", user.tool}, {"restoreBackup", restore}}),
                  nullptr);
      };

      connect();
      disconnect(false);
      expect_users_files("a remove");
      connect();
      disconnect(true);
      expect_users_files("a restore after a remove and a connect");

      // Connected under the old port, the files read as not connected; a
      // second connect leaves the slots holding the user's files.
      connect();
      port(second);
      EXPECT_EQ(status_of(user.tool)["status"] == "connected", false);
      connect();
      disconnect(true);
      expect_users_files("a restore after a connect under another port");
      connect();
      port(first);
      disconnect(false);
      expect_users_files("a remove of entries under another port");
    }
  }
}

// The status is the CLI's view: connected only with a key this gateway
// accepts, and a note when something stands in the way.
TEST_F(CliToolCommandsTest, TheStatusSaysWhatTheCliWillDo) {
  // A port of its own in the settings: the address the CLI is given while
  // the gateway is stopped too.
  const int port = start_gateway(::tarsk::testing::unused_port());
  EXPECT_EQ(
      ok("connect_cli_tool", {{"tool", "opencode"}, {"keyId", key_id_}, {"protocol", "http"}}),
      nullptr);
  EXPECT_EQ(status_of("opencode")["status"], "connected");
  // Only while this program's gateway serves the address the CLI names.
  EXPECT_EQ(ok("stop_gateway"), nullptr);
  Json stopped = status_of("opencode");
  EXPECT_EQ(stopped["status"], "not_connected");
  EXPECT_EQ(stopped["connectedProtocol"], nullptr);
  EXPECT_EQ(stopped["note"], "The gateway is not running: start it for OpenCode to reach it.");
  {
    // Another program (another home's gateway, say) on the port.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int reuse = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other, 4), 0);
    EXPECT_EQ(status_of("opencode")["note"],
              "The gateway is not running, and another program answers on this port: OpenCode "
              "talks to that program. Stop it, or start the gateway on another port and connect "
              "again.");
    ::close(other);
  }
  ASSERT_EQ(start_gateway(port), port);
  EXPECT_EQ(status_of("opencode")["status"], "connected");
  EXPECT_EQ(ok("toggle_gateway_key", {{"id", key_id_}, {"enabled", false}}), nullptr);
  Json status = status_of("opencode");
  EXPECT_EQ(status["status"], "not_connected");
  EXPECT_EQ(status["connectedProtocol"], nullptr);
  EXPECT_EQ(status["note"],
            "The key Tarsk wrote (cli) is disabled: enable it or connect again with another key.");
  EXPECT_EQ(status["hasBackup"], true);
  EXPECT_EQ(ok("delete_gateway_key", {{"id", key_id_}}), nullptr);
  EXPECT_EQ(status_of("opencode")["note"],
            "The configuration holds a key this gateway does not know: connect again.");
  // A remove still finds the entries by the address they name.
  EXPECT_EQ(ok("disconnect_cli_tool", {{"tool", "opencode"}, {"restoreBackup", false}}), nullptr);
  EXPECT_FALSE(home_.exists(".config/opencode/opencode.json"));

  key_id_ = ok("create_gateway_key", {{"name", "again"}})["gateway_key"]["id"];
  EXPECT_EQ(ok("connect_cli_tool", {{"tool", "gemini"}, {"keyId", key_id_}, {"protocol", "http"}}),
            nullptr);
  const int other_port = ::tarsk::testing::unused_port();
  ASSERT_EQ(restart_gateway(other_port), other_port);
  EXPECT_EQ(status_of("gemini")["note"],
            "The configuration points at http://127.0.0.1:" + std::to_string(port) +
                ", which is not this gateway's address: connect again.");
  ASSERT_EQ(restart_gateway(port), port);
  EXPECT_NE(status_of("gemini")["note"], nullptr);  // folder trust is on by default
  Json gemini = Json::parse(home_.read(".gemini/settings.json"));
  gemini["security"]["folderTrust"]["enabled"] = false;
  home_.write(".gemini/settings.json", gemini.dump());
  EXPECT_EQ(status_of("gemini")["status"], "connected");
  EXPECT_EQ(status_of("gemini")["note"], nullptr);
}

// "connected" only when the CLI will use the gateway: not with a variable
// of this program's environment that moves the CLI elsewhere, not with a
// file longer than the CLI reads, not half removed; and each command first
// deals with what a stop left.
TEST_F(CliToolCommandsTest, ConnectedOnlyWhenTheCliWillUseTheGateway) {
  start_gateway(::tarsk::testing::unused_port());
  for (const char* tool : {"claude_code", "codex"})
    EXPECT_EQ(ok("connect_cli_tool", {{"tool", tool}, {"keyId", key_id_}, {"protocol", "http"}}),
              nullptr);
  EXPECT_EQ(status_of("codex")["status"], "connected");
  {
    ::tarsk::testing::ScopedEnv moved("CODEX_HOME", (home_ / "work-codex").string());
    const Json status = status_of("codex");
    EXPECT_EQ(status["status"], "not_connected");
    EXPECT_EQ(status["note"], "CODEX_HOME is set to " + (home_ / "work-codex").string() +
                                  " in Tarsk's environment: Codex started from it reads its "
                                  "configuration there, not from " +
                                  (home_ / ".codex").string() +
                                  ", where Quick Connect wrote them, so it will not use the "
                                  "gateway.");
  }
  // A removal stopped after auth.json was the user's again.
  home_.write(".codex/auth.json", R"({"OPENAI_API_KEY": "sk-user-own"})");
  EXPECT_EQ(status_of("codex")["note"],
            "Codex's configuration is half removed: " + (home_ / ".codex/config.toml").string() +
                " still holds Tarsk's entries, and " + (home_ / ".codex/auth.json").string() +
                " no longer does: remove or restore again.");

  Json settings = Json::parse(home_.read(".claude/settings.json"));
  settings["notes"] = std::string(2 << 20, 'x');
  home_.write(".claude/settings.json", settings.dump());
  const Json claude = status_of("claude_code");
  EXPECT_EQ(claude["status"], "not_connected");
  EXPECT_TRUE(claude["note"].get<std::string>().ends_with(
      " bytes, at most 2097152): Claude Code ignores it, so it will not use the gateway."))
      << claude.dump();

  // What a stop left beside a file goes with the next command.
  home_.write(".codex/config.toml.tmp.0123456789abcdef/config.toml", "staged");
  status_of("codex");
  EXPECT_FALSE(home_.exists(".codex/config.toml.tmp.0123456789abcdef"));
}

// A backup describes one connection: after a remove nothing is offered to
// restore, and a restore never takes the user's later files.
TEST_F(CliToolCommandsTest, ABackupOutlivesNoConnection) {
  const std::string no_backup =
      "Gateway error: No backup found for Codex. To disconnect without restoring, use the "
      "standard disconnect path (restoreBackup: false).";
  EXPECT_EQ(ok("connect_cli_tool", {{"tool", "codex"}, {"keyId", key_id_}, {"protocol", "http"}}),
            nullptr);
  EXPECT_EQ(ok("disconnect_cli_tool", {{"tool", "codex"}, {"restoreBackup", false}}), nullptr);
  EXPECT_FALSE(home_.exists(".codex/auth.json"));
  // The user signs in with ChatGPT.
  const std::string login = R"({"tokens": {"refresh_token": "user-login"}})";
  home_.write(".codex/auth.json", login);
  EXPECT_EQ(status_of("codex")["hasBackup"], false);
  EXPECT_EQ(error("disconnect_cli_tool", {{"tool", "codex"}, {"restoreBackup", true}}), no_backup);
  EXPECT_EQ(home_.read(".codex/auth.json"), login);
  EXPECT_EQ(home_.read(".codex/config.toml"), "");

  // While connected, a new login replaces the gateway's auth.json: the
  // restore gives back config.toml and leaves the login.
  home_.write(".codex/config.toml", "model = 'x'\n");
  EXPECT_EQ(ok("connect_cli_tool", {{"tool", "codex"}, {"keyId", key_id_}, {"protocol", "http"}}),
            nullptr);
  const std::string new_login = R"({"tokens": {"refresh_token": "newer"}})";
  home_.write(".codex/auth.json", new_login);
  EXPECT_EQ(ok("disconnect_cli_tool", {{"tool", "codex"}, {"restoreBackup", true}}), nullptr);
  EXPECT_EQ(home_.read(".codex/auth.json"), new_login);
  EXPECT_EQ(home_.read(".codex/config.toml"), "model = 'x'\n");
  EXPECT_EQ(status_of("codex")["hasBackup"], false);

  // A connect that fails leaves no slot, and a later restore has nothing
  // to delete: the user's own .env made since stays.
  home_.write(".gemini/settings.json", "{broken");
  EXPECT_TRUE(
      error("connect_cli_tool", {{"tool", "gemini"}, {"keyId", key_id_}, {"protocol", "http"}})
          .starts_with("Gateway error: Failed to write Gemini CLI config (rolled back)"));
  EXPECT_FALSE(home_.exists(".tarsk/backups/gemini"));
  home_.write(".gemini/settings.json", "{}");
  home_.write(".gemini/.env", "GEMINI_API_KEY=mine\n");
  EXPECT_EQ(status_of("gemini")["hasBackup"], false);
  EXPECT_TRUE(error("disconnect_cli_tool", {{"tool", "gemini"}, {"restoreBackup", true}})
                  .starts_with("Gateway error: No backup found for Gemini CLI."));
  EXPECT_EQ(home_.read(".gemini/.env"), "GEMINI_API_KEY=mine\n");
  EXPECT_FALSE(home_.exists(".tarsk/backups/gemini"));
}

TEST_F(CliToolCommandsTest, ConnectRefusalsInOrder) {
  const auto connect = [&](const char* tool, const std::string& key, const char* protocol) {
    return error("connect_cli_tool", {{"tool", tool}, {"keyId", key}, {"protocol", protocol}});
  };
  EXPECT_EQ(connect("vscode", "nope", "nope"), "Not found: Unknown CLI tool: vscode");
  for (const char* protocol : {"HTTPS", "http ", ""}) {
    EXPECT_EQ(connect("codex", "nope", protocol),
              "Invalid quick connect protocol. Expected 'http' or 'https'.");
  }
  EXPECT_EQ(connect("codex", "nope", "http"), "Not found: GatewayKey nope");
  EXPECT_EQ(connect("codex", key_id_, "https"), "HTTPS is unavailable for quick connect");
  settings([](core::AppSettings& s) { s.gateway_force_ssl = true; });
  EXPECT_EQ(connect("codex", key_id_, "http"),
            "HTTP is unavailable for quick connect while Force SSL is enabled");
  EXPECT_EQ(connect("codex", key_id_, "https"), "HTTPS is unavailable for quick connect");
  EXPECT_EQ(error("connect_cli_tool", {{"tool", "codex"}, {"keyId", key_id_}}),
            "invalid args `protocol` for command `connect_cli_tool`: command connect_cli_tool "
            "missing required key protocol");
  EXPECT_FALSE(home_.exists(".codex"));
}

TEST_F(CliToolCommandsTest, UrlsFollowTheRunningGateway) {
  settings([](core::AppSettings& s) {
    s.gateway_listen_address = "0.0.0.0";
    s.gateway_port = 0;
    s.gateway_ssl_enabled = true;
    s.gateway_ssl_port = 9443;
  });
  // Stopped: the saved ports, HTTPS available from the settings.
  EXPECT_EQ(ok("connect_cli_tool", {{"tool", "gemini"}, {"keyId", key_id_}, {"protocol", "https"}}),
            nullptr);
  EXPECT_NE(home_.read(".gemini/.env").find("GEMINI_API_BASE_URL=https://127.0.0.1:9443\n"),
            std::string::npos);
  EXPECT_EQ(status_of("gemini")["connectedProtocol"], nullptr);  // nothing serves it yet

  settings([](core::AppSettings& s) { s.gateway_ssl_enabled = false; });
  EXPECT_EQ(ok("start_gateway"), nullptr);
  const Json status = ok("get_gateway_status");
  const int port = status["port"];
  ASSERT_NE(port, 0);
  EXPECT_EQ(
      ok("connect_cli_tool", {{"tool", "opencode"}, {"keyId", key_id_}, {"protocol", "http"}}),
      nullptr);
  EXPECT_EQ(Json::parse(home_.read(
                ".config/opencode/opencode.json"))["provider"]["tarsk"]["options"]["baseURL"],
            "http://127.0.0.1:" + std::to_string(port) + "/v1");
  EXPECT_EQ(status_of("opencode")["connectedProtocol"], "http");
  // The HTTPS entries no longer match any URL: disconnecting uses the HTTP one.
  EXPECT_EQ(status_of("gemini")["status"], "not_connected");
  EXPECT_EQ(ok("disconnect_cli_tool", {{"tool", "opencode"}, {"restoreBackup", false}}), nullptr);
  // The file the connect made is gone, and with it the only sign of OpenCode.
  EXPECT_EQ(status_of("opencode")["status"], "not_installed");
}

// The gateway restarted on another port: the file still names the old URL,
// and connecting again keeps the user's own file in its slot.
TEST_F(CliToolCommandsTest, AReconnectAfterARestartOnAnotherPortKeepsTheUsersFile) {
  const std::string users = R"({"model": "mine/m1", "provider": {"mine": {}}})";
  home_.write(".config/opencode/opencode.json", users);
  settings([](core::AppSettings& s) { s.gateway_port = 0; });
  const auto connect = [&] {
    EXPECT_EQ(
        ok("connect_cli_tool", {{"tool", "opencode"}, {"keyId", key_id_}, {"protocol", "http"}}),
        nullptr);
  };
  EXPECT_EQ(ok("start_gateway"), nullptr);
  connect();
  const int first_port = ok("get_gateway_status")["port"];
  // Port 0 again: the system picks a port, almost always another one.
  for (int restarts = 0; restarts < 5 && ok("get_gateway_status")["port"] == first_port;
       ++restarts) {
    EXPECT_EQ(ok("stop_gateway"), nullptr);
    EXPECT_EQ(ok("start_gateway"), nullptr);
  }
  ASSERT_NE(ok("get_gateway_status")["port"], first_port);
  EXPECT_EQ(status_of("opencode")["status"], "not_connected");
  connect();
  EXPECT_EQ(ok("disconnect_cli_tool", {{"tool", "opencode"}, {"restoreBackup", true}}), nullptr);
  EXPECT_EQ(home_.read(".config/opencode/opencode.json"), users);
}

// The tools that speak the OpenAI wire read the URL and key Quick Connect
// wrote, and the official openai SDK reaches the running gateway with them.
TEST_F(CliToolCommandsTest, WrittenEntriesReachTheRunningGateway) {
  const std::string sdk_dir = ::tarsk::testing::source_dir() + "/.cache/sdk-node";
  ASSERT_TRUE(std::filesystem::exists(sdk_dir + "/node_modules/openai"))
      << "the openai SDK is not installed: run tests/sdk/install_sdks.sh";
  const auto models = [&](const std::string& url, const std::string& key) {
    return ::tarsk::testing::run_command(
        "TARSK_SDK_DIR=" + ::tarsk::testing::shell_quote(sdk_dir) + " node " +
        ::tarsk::testing::shell_quote(::tarsk::testing::source_dir() +
                                      "/tests/sdk/openai_gateway_client.cjs") +
        " models " + ::tarsk::testing::shell_quote(url) + " " + ::tarsk::testing::shell_quote(key) +
        " 2>&1");
  };
  settings([](core::AppSettings& s) { s.gateway_port = 0; });
  EXPECT_EQ(ok("start_gateway"), nullptr);
  for (const char* tool : {"codex", "opencode", "cursor"})
    EXPECT_EQ(ok("connect_cli_tool", {{"tool", tool}, {"keyId", key_id_}, {"protocol", "http"}}),
              nullptr)
        << tool;

  const Json codex_toml =
      Json::parse(core::testing::tomllib_json(home_.read(".codex/config.toml")));
  const std::string codex_url =
      codex_toml["model_providers"][codex_toml["model_provider"].get<std::string>()]["base_url"];
  const std::string codex_key = Json::parse(home_.read(".codex/auth.json"))["OPENAI_API_KEY"];
  const Json opencode =
      Json::parse(home_.read(".config/opencode/opencode.json"))["provider"]["tarsk"];
  const Json cursor = Json::parse(home_.read(".config/Cursor/User/settings.json"));
  const std::pair<std::string, std::string> clients[] = {
      {codex_url, codex_key},
      {opencode["options"]["baseURL"], opencode["options"]["apiKey"]},
      {cursor["openai.apiBaseUrl"], cursor["openai.apiKey"]},
  };
  for (const auto& [url, key] : clients) {
    const auto answer = models(url, key);
    EXPECT_EQ(answer.exit_code, 0) << url << ":\n" << answer.output;
    EXPECT_NE(answer.output.find(R"(RESULT {"ids":[]})"), std::string::npos) << answer.output;
  }
  // Claude Code and Gemini CLI hand their URLs to the Anthropic and Google
  // SDKs, which add their own version: the gateway's native routes answer
  // them (with no provider set up here, its own 502), not a 404.
  for (const char* tool : {"claude_code", "gemini"})
    EXPECT_EQ(ok("connect_cli_tool", {{"tool", tool}, {"keyId", key_id_}, {"protocol", "http"}}),
              nullptr)
        << tool;
  const Json claude_env = Json::parse(home_.read(".claude/settings.json"))["env"];
  const std::string gemini_env = home_.read(".gemini/.env");
  const std::string_view gemini_variable = "GOOGLE_GEMINI_BASE_URL=";
  const std::size_t at = gemini_env.find(gemini_variable) + gemini_variable.size();
  const std::string gemini_url = gemini_env.substr(at, gemini_env.find('\n', at) - at);
  const std::pair<std::string, std::string> natives[] = {
      {"anthropic-whole", claude_env["ANTHROPIC_BASE_URL"]},
      {"gemini-whole", gemini_url},
  };
  for (const auto& [mode, url] : natives) {
    const auto answer = ::tarsk::testing::run_command(
        "TARSK_SDK_DIR=" + ::tarsk::testing::shell_quote(sdk_dir) + " node " +
        ::tarsk::testing::shell_quote(::tarsk::testing::source_dir() +
                                      "/tests/sdk/native_gateway_client.cjs") +
        " " + mode + " " + ::tarsk::testing::shell_quote(url) + " " +
        ::tarsk::testing::shell_quote(codex_key) + " 2>&1");
    EXPECT_NE(answer.output.find("No enabled"), std::string::npos) << mode << " " << url << ":\n"
                                                                   << answer.output;
    EXPECT_EQ(answer.output.find("404"), std::string::npos) << mode << ":\n" << answer.output;
  }

  // The gateway really checks the key the files hold.
  std::string wrong = codex_key;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const auto refused = models(codex_url, wrong);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.output.find("401"), std::string::npos) << refused.output;
}

TEST_F(CliToolCommandsTest, CodexVisibilityThroughTheCommands) {
  home_.write(".codex/config.toml", "model_provider = \"any\"\n");
  home_.write(
      ".codex/sessions/rollout-2026-01-02T10-00-00-s1.jsonl",
      "{\"type\":\"session_meta\",\"payload\":{\"id\":\"s1\",\"model_provider\":\"openai\"}}\n");
  const Json status = ok("get_codex_session_visibility_status", {{"ignored", 1}});
  EXPECT_EQ(status["targetProvider"], "any");
  EXPECT_EQ(status["mismatchedSessionFiles"], 1);
  EXPECT_EQ(status["sqlitePresent"], false);

  EXPECT_TRUE(error("repair_codex_session_visibility", {{"createBackup", "yes"}})
                  .starts_with(
                      "invalid args `createBackup` for command `repair_codex_session_visibility`"));
  EXPECT_EQ(home_.read(".codex/sessions/rollout-2026-01-02T10-00-00-s1.jsonl").find("\"any\""),
            std::string::npos);
  // A null "createBackup" is the default: a backup is made.
  const Json repair = ok("repair_codex_session_visibility", {{"createBackup", nullptr}});
  EXPECT_EQ(repair["changedSessionFiles"], 1);
  ASSERT_TRUE(repair["backupDir"].is_string());
  EXPECT_TRUE(std::filesystem::is_directory(repair["backupDir"].get<std::string>()));
  EXPECT_EQ(ok("get_codex_session_visibility_status")["mismatchedSessionFiles"], 0);
}

}  // namespace
}  // namespace tarsk::app
