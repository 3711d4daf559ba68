/*
 * Drives the MCP commands through the command fixture against a test database and one real client
 * manager. Cheap cases check defaults, null handling, refusals and masking on rows alone; others
 * start node or shell processes, or a local HTTP server, and watch what happens to them. The same
 * manager serves the commands, the exit registry and the direct looks into its slots, so a test
 * can compare an answer with the process behind it. Cases that need the node server skip
 * themselves when it is not installed.
 */
#include "app/commands/mcp/mcp_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>

#include "app/startup/exit_handling.hpp"
#include "app/state/app_state.hpp"
#include "app/state/managed_state.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::app {
namespace {

std::string everything_script() {
  return testing::source_dir() +
         "/.cache/mcp-node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// Reads the process state from /proc, so it works on Linux only. A missing status file means the
// pid no longer exists, and state Z (ended but not yet reaped) counts as gone too; "State: S
// (sleeping)" does not.
bool process_gone(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("State:")) return line.find('Z') != std::string::npos;
  return true;
}

// The log sink collects the warnings of the MCP commands, which is how a test sees a failed client
// follow-up: the command itself still succeeds.
class McpCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    manager_ = std::make_shared<core::mcp::StdioClientManager>();
    // Registry and managed state get the same manager; with two, the exit path would find none of
    // the connections the commands opened.
    state_->mcp_stdio_clients = std::make_shared<McpStdioRegistry>(manager_);
    states_.manage(manager_);
    add_commands(mcp_commands());
    base::log::set_sink_for_testing(
        [this](base::log::Level, std::string_view target, std::string_view message) {
          if (target == "tarsk_lib::commands::mcp") warnings_.emplace_back(message);
        });
  }
  // The sink captures `this`, so it must go before the fixture does.
  void TearDown() override { base::log::set_sink_for_testing({}); }

  Json everything_input() {
    return {{"name", "everything"},
            {"transport", "stdio"},
            {"command", "node"},
            {"args", Json::array({everything_script(), "stdio"})}};
  }

  std::shared_ptr<core::mcp::StdioClientManager> manager_;
  std::vector<std::string> warnings_;
};

TEST_F(McpCommandsTest, CreateFillsDefaultsAndListsAfterTheBuiltInServers) {
  Json created = ok("create_mcp_server", {{"input", {{"name", "beta"}}}});
  // Compares the whole text, which pins the order of the keys and shows that unset columns are
  // sent as null rather than left out.
  EXPECT_EQ(base::json::compact(created),
            R"({"id":")" + created["id"].get<std::string>() +
                R"(","name":"beta","transport":"","command":null,"argsJson":null,"endpoint":null,)"
                R"("envJson":null,"enabled":true,"permissionPolicy":"ask","source":"custom",)"
                R"("discoverTimeoutSecs":null,"executeTimeoutSecs":null,"headersJson":null,)"
                R"("iconType":null,"iconValue":null})");
  ok("create_mcp_server", {{"input",
                            {{"name", "Alpha"},
                             {"transport", "STDIO"},
                             {"command", ""},
                             {"args", {"-y", "pkg"}},
                             {"env", Json::object()}}}});
  Json list = ok("list_mcp_servers", Json::object());
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s["name"].get<std::string>());
  // Built-in servers come first, then the stored ones by name: "Alpha" precedes "beta" although it
  // was created later.
  EXPECT_EQ(names,
            (std::vector<std::string>{"@tarsk/fetch", "@tarsk/search-file", "Alpha", "beta"}));
  // With no flag stored yet, the two built-in servers start out differently.
  EXPECT_EQ(list[0]["enabled"], true);
  EXPECT_EQ(list[1]["enabled"], false);
  EXPECT_EQ(list[2]["argsJson"], R"(["-y","pkg"])");
  EXPECT_EQ(list[2]["envJson"], "{}");
  // Create keeps an empty command as it came; only an update turns it into null.
  EXPECT_EQ(list[2]["command"], "");
  EXPECT_FALSE(manager_->recorded_state_for_testing(list[2]["id"]));  // STDIO is not stdio

  // One bad input for each kind of reader: a null name, text for a bool, a number among the args,
  // a number as an env value, and 3000000000, which is above the 32-bit maximum of 2147483647.
  for (Json bad : {Json{{"name", nullptr}}, Json{{"enabled", "yes"}}, Json{{"args", {1}}},
                   Json{{"env", {{"A", 1}}}}, Json{{"executeTimeoutSecs", 3000000000LL}}}) {
    EXPECT_TRUE(error("create_mcp_server", {{"input", bad}})
                    .starts_with("invalid args `input` for command `create_mcp_server`: "))
        << bad;
  }
  // Two built-in and two created servers: the refused inputs stored nothing.
  EXPECT_EQ(ok("list_mcp_servers", Json::object()).size(), 4u);
}

TEST_F(McpCommandsTest, UpdateTellsAbsentNullAndValueApart) {
  Json created = ok("create_mcp_server", {{"input",
                                           {{"name", "n"},
                                            {"transport", "sse"},
                                            {"command", "c"},
                                            {"args", {"a"}},
                                            {"discoverTimeoutSecs", 5}}}});
  const std::string id = created["id"];
  // One update mixes the rules: an empty name keeps "n", a null command clears, an empty list is
  // stored as "[]", a null time limit keeps 5, and `source` has no effect.
  Json updated = ok("update_mcp_server", {{"id", id},
                                          {"input",
                                           {{"name", ""},
                                            {"command", nullptr},
                                            {"args", Json::array()},
                                            {"discoverTimeoutSecs", nullptr},
                                            {"source", "builtin"},
                                            {"endpoint", "http://x"}}}});
  EXPECT_EQ(updated["name"], "n");
  EXPECT_EQ(updated["command"], nullptr);
  EXPECT_EQ(updated["argsJson"], "[]");
  EXPECT_EQ(updated["discoverTimeoutSecs"], 5);
  EXPECT_EQ(updated["source"], "custom");
  EXPECT_EQ(updated["endpoint"], "http://x");
  // The counterpart for the other keys: null clears args, and empty text clears the endpoint set
  // just before.
  updated = ok("update_mcp_server", {{"id", id}, {"input", {{"args", nullptr}, {"endpoint", ""}}}});
  EXPECT_EQ(updated["argsJson"], nullptr);
  EXPECT_EQ(updated["endpoint"], nullptr);

  EXPECT_EQ(error("update_mcp_server", {{"id", "nope"}, {"input", Json::object()}}),
            "Not found: McpServer nope");
  // The built-in path writes only the flag, by the server's name.
  Json fetch = ok("update_mcp_server", {{"id", "builtin-fetch"}, {"input", {{"enabled", false}}}});
  EXPECT_EQ(fetch["enabled"], false);
  EXPECT_EQ(db_.value("SELECT value FROM settings WHERE key = 'builtin_mcp:@tarsk/fetch:enabled'"),
            "false");
  // A null `enabled` switches the built-in server on, although it starts switched off, and the
  // name sent along is ignored.
  Json search = ok("update_mcp_server", {{"id", "builtin-search-file"},
                                         {"input", {{"name", "x"}, {"enabled", nullptr}}}});
  EXPECT_EQ(search["enabled"], true);
  EXPECT_EQ(search["name"], "@tarsk/search-file");
}

// Follows one server from creation to deletion. Each pid is taken after a discovery, since that is
// what connects the process, and is checked once the command meant to end it has returned.
TEST_F(McpCommandsTest, StdioServerLifecycleLeavesNoProcessBehind) {
  if (!std::filesystem::exists(everything_script())) GTEST_SKIP() << "server-everything missing";
  Json created = ok("create_mcp_server", {{"input", everything_input()}});
  const std::string id = created["id"];
  // Creating a stdio server already records state for it, before any discovery.
  EXPECT_TRUE(manager_->recorded_state_for_testing(id));
  EXPECT_EQ(ok("test_mcp_server", {{"id", id}}),
            base::json::parse(R"({"ok":true,"capabilities":["tools"]})").value());
  Json tools = ok("discover_mcp_tools", {{"id", id}});
  ASSERT_FALSE(tools.empty());
  // The descriptors discovered were stored: the listing, which contacts no server, has as many.
  EXPECT_EQ(ok("list_mcp_tools", {{"serverId", id}}).size(), tools.size());
  pid_t pid = manager_->slot_for_testing(id)->process->pid();

  // A restart: the running process ends; the next discovery starts another.
  ok("update_mcp_server", {{"id", id}, {"input", {{"env", {{"X_TEST", "1"}}}}}});
  EXPECT_TRUE(process_gone(pid));
  ok("discover_mcp_tools", {{"id", id}});
  pid = manager_->slot_for_testing(id)->process->pid();

  // Disabled: the process ends, and a tool call would be refused.
  ok("update_mcp_server", {{"id", id}, {"input", {{"enabled", false}}}});
  EXPECT_TRUE(process_gone(pid));
  ok("update_mcp_server", {{"id", id}, {"input", {{"enabled", true}}}});
  ok("discover_mcp_tools", {{"id", id}});
  pid = manager_->slot_for_testing(id)->process->pid();

  EXPECT_EQ(ok("delete_mcp_server", {{"id", id}}), nullptr);
  EXPECT_TRUE(process_gone(pid));
  // Deleting the server also removed the tool descriptors that discovery had stored for it.
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM tool_descriptors"), "0");
  // A second delete finds no row, so it fails instead of quietly succeeding.
  EXPECT_EQ(error("delete_mcp_server", {{"id", id}}), "Not found: McpServer " + id);
  EXPECT_EQ(error("delete_mcp_server", {{"id", "builtin-fetch"}}),
            "Gateway error: Cannot delete built-in MCP server");
  // None of the follow-ups above failed; a failure would not have shown in the answers.
  EXPECT_TRUE(warnings_.empty());
}

// Two servers are connected, so that closing just one of them would be noticed. The close goes
// through the registry held in the app state, the way the exit handler reaches it.
TEST_F(McpCommandsTest, ExitClosesEveryStdioConnection) {
  if (!std::filesystem::exists(everything_script())) GTEST_SKIP() << "server-everything missing";
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    Json created = ok("create_mcp_server", {{"input", everything_input()}});
    ok("discover_mcp_tools", {{"id", created["id"]}});
    pids.push_back(manager_->slot_for_testing(created["id"])->process->pid());
  }
  EXPECT_EQ(close_mcp_stdio_clients_at_exit(state_->mcp_stdio_clients), McpCloseOutcome::Closed);
  for (pid_t pid : pids) EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(manager_->shutting_down());
}

// Covers the four ways a test can end without a working connection: unknown id, built-in server,
// unsupported transport and an id of the wrong type. Create accepts "ws"; it is refused only when
// the server is contacted.
TEST_F(McpCommandsTest, TestAnswersForKnownServersOnly) {
  EXPECT_EQ(error("test_mcp_server", {{"id", "nope"}}), "Not found: McpServer nope");
  EXPECT_EQ(ok("test_mcp_server", {{"id", "builtin-search-file"}})["ok"], true);
  Json created = ok("create_mcp_server", {{"input", {{"name", "x"}, {"transport", "ws"}}}});
  EXPECT_EQ(error("test_mcp_server", {{"id", created["id"]}}), "Unsupported transport: ws");
  EXPECT_TRUE(error("test_mcp_server", {{"id", 5}}).starts_with("invalid args `id`"));
}

// A server's header and environment values may be credentials: echoed in a
// refusal, they are redacted from the answers.
TEST_F(McpCommandsTest, HeaderAndEnvironmentValuesNeverReachTheAnswers) {
  // Refuses each request with 401 and repeats the token header in the body. The loop serves
  // further requests on a connection that is kept open.
  testing::FakeHttpServer refusing([](testing::FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      conn.respond(401, "no entry for " + request->header("X-Api-Token").value_or("?"),
                   {{"Content-Type", "text/plain"}});
    }
  });
  // A one-shot server in shell: it reads one request, cuts the id out with sed and answers with an
  // error that quotes the token. The id must match the request for the client to take the answer
  // as its own; a request with "id":0 gets "id":0 back. The sleep keeps the process alive after it
  // has answered.
  const std::string echo_env =
      R"sh(read line; printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-1,"message":"bad token %s"}}\n' )sh"
      R"sh("$(printf '%s' "$line" | sed 's/.*"id":\([0-9]*\).*/\1/')" "$MCP_TOKEN"; sleep 5)sh";
  const struct {
    const char* name;
    Json input;
    const char* secret;
  } servers[] = {
      {"http header",
       {{"name", "h"},
        {"transport", "http"},
        {"endpoint", refusing.url("/mcp")},
        {"headersJson", R"({"X-Api-Token":"hdr-7731-secret"})"}},
       "hdr-7731-secret"},
      {"stdio environment",
       {{"name", "e"},
        {"transport", "stdio"},
        {"command", "sh"},
        {"args", {"-c", echo_env}},
        {"env", {{"MCP_TOKEN", "env-4410-secret"}}}},
       "env-4410-secret"},
  };
  for (const auto& server : servers) {
    SCOPED_TRACE(server.name);
    const std::string id = ok("create_mcp_server", {{"input", server.input}})["id"];
    for (const char* command : {"test_mcp_server", "discover_mcp_tools"}) {
      const std::string answer = error(command, {{"id", id}});
      // Proves that the echoed value did reach the answer and was replaced; without this, the next
      // check would also pass for an error that never quoted the secret.
      EXPECT_NE(answer.find("[REDACTED]"), std::string::npos) << command << ": " << answer;
      EXPECT_EQ(answer.find(server.secret), std::string::npos) << command << ": " << answer;
    }
  }
}

TEST_F(McpCommandsTest, ListsMaskInlineImages) {
  db_.exec("INSERT INTO mcp_servers (id, name) VALUES ('s', 's')");
  db_.exec(
      "INSERT INTO tool_descriptors (id, server_id, name, description) VALUES "
      "('t', 's', 'n', 'see data:image/png;base64,AAAA\" here')");
  Json tools = ok("list_mcp_tools", {{"serverId", "s"}});
  // Masking stops before the double quote, so the text around the image survives.
  EXPECT_EQ(tools[0]["description"], "see [图片接收中]\" here");
  EXPECT_EQ(tools[0]["inputSchemaJson"], nullptr);
  // No descriptor rows were inserted for this server, yet it lists its three tools.
  EXPECT_EQ(ok("list_mcp_tools", {{"serverId", "builtin-search-file"}}).size(), 3u);
  EXPECT_EQ(ok("list_tool_executions", {{"conversationId", "none"}}), Json::array());

  // Calls outlive the server that answered them.
  db_.exec(
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('c', 'T', 'm', 'p', 1000, 1000)");
  db_.exec(
      "INSERT INTO tool_executions (id, conversation_id, server_id, tool_name, status, "
      "output_preview, created_at) VALUES ('e', 'c', 's', 'n', 'success', "
      "'<img src=\"data:image/png;base64,AAAA\">', '2025-01-01 00:00:00')");
  // The server goes first, so the listing below shows that its execution row stays and still names
  // it, while its descriptors are gone.
  EXPECT_EQ(ok("delete_mcp_server", {{"id", "s"}}), nullptr);
  Json calls = ok("list_tool_executions", {{"conversationId", "c"}});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["serverId"], "s");
  EXPECT_EQ(calls[0]["outputPreview"], "<img src=\"[图片接收中]\">");
  // Empty columns are sent as well: the insert filled seven, the answer has twelve keys.
  EXPECT_EQ(calls[0].size(), 12u);
  EXPECT_EQ(ok("list_mcp_tools", {{"serverId", "s"}}), Json::array());
}

}  // namespace
}  // namespace tarsk::app
