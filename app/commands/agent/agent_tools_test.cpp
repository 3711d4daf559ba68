// The tools the application lends to agent runs: MCP tools (names, labels,
// schemas, the tool set of a run, calls against server-everything over
// stdio) and the memory tool over a real database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/commands/agent/agent_mcp.hpp"
#include "app/commands/agent/agent_memory_tool.hpp"
#include "app/commands/mcp/mcp_commands.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/value.hpp"
#include "core/context_engine/memory_tool.hpp"
#include "core/mcp_client/stdio_registry.hpp"
#include "core/repo/mcp/mcp_server_repo.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;

// `std::get` throws for a block that is not text, which fails the calling test.
std::string block_text(const cadrel::ToolResultContentBlock& block) {
  return std::get<cadrel::ToolResultText>(block).text;
}

// The middle part of a generated name.
std::string cleaned_part(const std::string& name) {
  // The search starts just behind "mcp__", so it finds the separator after the server digest. For
  // "mcp__ce956e9f24f8__read_file_copy__98d2ae232cb85c5b" that is at 17, so `first` is 19, and the
  // last separator at 33 ends the part.
  const auto first = name.find("__", 5) + 2;
  const auto last = name.rfind("__");
  return name.substr(first, last - first);
}

// A name is "mcp__", 12 digest characters, the cleaned tool name and 16 more digest characters,
// with double underscores between. The cleaned part may have 27 bytes: 5 + 12 + 2 + 27 + 2 + 16 =
// 64.
TEST(AgentMcpToolName, CleansTheToolNameBetweenTheTwoDigests) {
  // Fixes a whole name, digests included, so a change in how they are computed shows here.
  EXPECT_EQ(agent_mcp_tool_name("srv-1", "read file (copy)"),
            "mcp__ce956e9f24f8__read_file_copy__98d2ae232cb85c5b");
  static const struct {
    const char* tool;
    // A run of other characters becomes one underscore, underscores at the ends go, and a name
    // with nothing left becomes "tool". Hyphens and single inner underscores stay.
    const char* cleaned;
  } cases[] = {
      {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN", "abcdefghijklmnopqrstuvwxyzA"},
      {"中文", "tool"},
      {"a  b", "a_b"},
      {"__a__", "a"},
      {"x-y_z9", "x-y_z9"},
      {"", "tool"},
      // cut at 27 bytes before the trimming
      {"abcdefghijklmnopqrstuvwxyz 1", "abcdefghijklmnopqrstuvwxyz"},
  };
  for (const auto& c : cases) {
    const std::string name = agent_mcp_tool_name("server", c.tool);
    EXPECT_EQ(cleaned_part(name), c.cleaned) << c.tool;
    EXPECT_LE(name.size(), 64u) << c.tool;
    EXPECT_EQ(
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
        std::string::npos)
        << name;
  }
  EXPECT_EQ(agent_mcp_tool_name("server", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN").size(), 64u);
  // Names that clean alike, or one tool on two servers, stay apart.
  EXPECT_NE(agent_mcp_tool_name("s", "a b"), agent_mcp_tool_name("s", "a_b"));
  EXPECT_NE(agent_mcp_tool_name("s1", "echo"), agent_mcp_tool_name("s2", "echo"));
  // The length prefixes keep ("ab", "c") and ("a", "bc") apart.
  auto pair_part = [](const std::string& name) { return name.substr(name.size() - 16); };
  EXPECT_NE(pair_part(agent_mcp_tool_name("ab", "c")), pair_part(agent_mcp_tool_name("a", "bc")));
}

TEST(AgentMcpToolName, LabelDescriptionAndSchema) {
  const std::string label = agent_mcp_tool_label("srv", "echo");
  EXPECT_EQ(label, "MCP · srv · echo");
  EXPECT_EQ(agent_mcp_tool_description(label, std::nullopt), label);
  EXPECT_EQ(agent_mcp_tool_description(label, "   "), label);
  // Unicode white space counts too: ideographic space, no-break space, line separator.
  EXPECT_EQ(agent_mcp_tool_description(label, "\u3000\u00a0 \u2028\t"), label);
  // Trimming only decides whether there is any text. A description that has some is appended as it
  // stands, leading and trailing space included.
  EXPECT_EQ(agent_mcp_tool_description(label, "\u3000x"), "MCP · srv · echo — \u3000x");
  EXPECT_EQ(agent_mcp_tool_description(label, " Echo "), "MCP · srv · echo —  Echo ");

  // A tool without a stored schema gets one that allows no properties, so the model still receives
  // a valid object schema.
  EXPECT_EQ(base::json::compact(*mcp_tool_schema_for_agent(std::nullopt, label)),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(base::json::compact(*mcp_tool_schema_for_agent(R"({"type":"object","x":1})", label)),
            R"({"type":"object","x":1})");
  // Valid JSON that is not an object has a fixed text, while broken JSON carries the parser's
  // message, of which only the start is compared.
  EXPECT_EQ(mcp_tool_schema_for_agent("[1]", label).error(),
            "Invalid input schema for MCP · srv · echo: expected object");
  EXPECT_TRUE(mcp_tool_schema_for_agent("{", label)
                  .error()
                  .starts_with("Invalid input schema for MCP · srv · echo: parse error"));
}

// Points into a local cache below the source tree; the one test that calls the real server is
// skipped when the script is not there.
std::string everything_script() {
  return testing::source_dir() +
         "/.cache/mcp-node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

class AgentMcpToolsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    // One manager is shared by the registry in the application state and the tool services below,
    // so that servers used through commands and through agent tools have the same set of clients.
    manager_ = std::make_shared<core::mcp::StdioClientManager>();
    state_->mcp_stdio_clients = std::make_shared<McpStdioRegistry>(manager_);
    states_.manage(manager_);
    add_commands(mcp_commands());
    services_.emplace(state_->db, std::make_shared<McpToolServers>(state_->db, manager_));
  }

  // A stdio server that is never started, with stored tools.
  std::string stored_server(const std::string& name, const std::vector<core::ListedTool>& tools) {
    // No launch command is given, and the tools go straight into the store. That is enough for
    // tests of names and schemas and of calls that fail before the server is needed.
    Json created = ok("create_mcp_server", {{"input", {{"name", name}, {"transport", "stdio"}}}});
    const std::string id = created["id"];
    EXPECT_TRUE(core::replace_tool_descriptors(state_->db, id, tools));
    return id;
  }

  std::string everything_server() {
    Json created =
        ok("create_mcp_server", {{"input",
                                  {{"name", "everything"},
                                   {"transport", "stdio"},
                                   {"command", "node"},
                                   {"args", Json::array({everything_script(), "stdio"})}}}});
    const std::string id = created["id"];
    // Discovery asks the running server for its tools and stores them; without it, building the
    // tool set would fail for want of discovered tools.
    ok("discover_mcp_tools", {{"id", id}});
    return id;
  }

  // Finds a tool by the server's own name for it, not the generated one. Returns null after
  // recording a failure, so callers assert on the result before they use it.
  std::shared_ptr<AgentMcpTool> tool_of(const std::string& server_id, const std::string& tool) {
    auto set = build_agent_mcp_tools(*services_, {server_id});
    EXPECT_TRUE(set) << set.error();
    // The `ASSERT` macros work only in functions that return void, so this helper records the
    // failure and returns by hand.
    if (!set) return nullptr;
    for (auto& t : set->tools)
      if (t->tool_name() == tool) return t;
    ADD_FAILURE() << "no tool " << tool;
    return nullptr;
  }

  // Folds two kinds of failure into one string: "error: " when the call gave no result, and
  // "[error] " when it gave a result flagged as an error.
  static std::string outcome_text(const cadrel::ToolOutcome& outcome) {
    if (!outcome) return "error: " + outcome.error().display();
    std::string text = outcome->is_error ? "[error] " : "";
    for (const auto& block : outcome->content) text += block_text(block);
    return text;
  }

  std::shared_ptr<core::mcp::StdioClientManager> manager_;
  // Optional because it can be built only in `SetUp`, once the base fixture has made the state and
  // its database.
  std::optional<AgentMcpServices> services_;
};

TEST_F(AgentMcpToolsTest, BuildsTheToolsOfTheAskedEnabledServersInOrder) {
  const std::string a = stored_server(
      "alpha",
      {{"echo", "Echoes", Json{{"type", "object"}, {"properties", {{"m", Json::object()}}}}},
       {"read file (copy)", "  ", std::nullopt}});
  const std::string b = stored_server("beta", {{"echo", std::nullopt, std::nullopt}});
  const std::string off = stored_server("off", {{"x", std::nullopt, std::nullopt}});
  ok("update_mcp_server", {{"id", off}, {"input", {{"enabled", false}}}});

  // No id asked for: no tool, whatever servers exist.
  auto none = build_agent_mcp_tools(*services_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->tools.empty());
  EXPECT_TRUE(none->labels->empty());

  // Five ids name two usable servers. The unknown and the disabled one are passed over and the
  // second `b` adds nothing, which leaves one tool of beta and then two of alpha: the order asked
  // for, not the order of creation.
  auto set = build_agent_mcp_tools(*services_, {b, "unknown", off, a, b});
  ASSERT_TRUE(set) << set.error();
  ASSERT_EQ(set->tools.size(), 3u);
  EXPECT_EQ(set->names, (std::vector<std::string>{agent_mcp_tool_name(b, "echo"),
                                                  agent_mcp_tool_name(a, "echo"),
                                                  agent_mcp_tool_name(a, "read file (copy)")}));
  EXPECT_EQ(set->tools[0]->description(), "MCP · beta · echo");
  EXPECT_EQ(set->tools[1]->description(), "MCP · alpha · echo — Echoes");
  EXPECT_EQ(set->tools[2]->description(), "MCP · alpha · read file (copy)");
  // Labels are keyed by the generated name, so a readable label can be found from the name a tool
  // runs under.
  EXPECT_EQ(set->labels->at(set->names[2]), "MCP · alpha · read file (copy)");
  EXPECT_EQ(base::json::compact(set->tools[1]->input_schema_value()),
            R"({"type":"object","properties":{"m":{}}})");
  EXPECT_EQ(base::json::compact(set->tools[2]->input_schema_value()),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  // The typed schema stays the empty object even for a tool with properties; the stored schema is
  // found only in `input_schema_value`.
  EXPECT_EQ(set->tools[1]->input_schema(), cadrel::empty_object_schema());
  // Even a plain echo counts as neither read-only nor fit to run beside other calls, unlike the
  // memory tool tested below.
  EXPECT_FALSE(set->tools[1]->is_read_only(Json::object()));
  EXPECT_FALSE(set->tools[1]->is_concurrency_safe(Json::object()));

  // The built-in fetch server is enabled by default and lists fixed tools.
  auto builtin = build_agent_mcp_tools(*services_, {"builtin-fetch"});
  ASSERT_TRUE(builtin) << builtin.error();
  ASSERT_FALSE(builtin->tools.empty());
  EXPECT_TRUE(builtin->tools[0]->description().starts_with("MCP · @tarsk/fetch · "));
}

TEST_F(AgentMcpToolsTest, TextsThatEndTheRun) {
  const std::string empty = stored_server("empty", {});
  // A chosen server without tools is an error, whereas an unknown or disabled id is passed over in
  // silence.
  EXPECT_EQ(build_agent_mcp_tools(*services_, {empty}).error(),
            "Selected MCP server 'empty' has no discovered tools");
  const std::string arr = stored_server("arr", {{"t", std::nullopt, Json::array({1})}});
  EXPECT_EQ(build_agent_mcp_tools(*services_, {arr}).error(),
            "Invalid input schema for MCP · arr · t: expected object");
  // Two tools with one name on one server would also get the same generated name, so the build
  // refuses them.
  const std::string dup = stored_server(
      "dup", {{"echo", std::nullopt, std::nullopt}, {"echo", std::nullopt, std::nullopt}});
  EXPECT_EQ(build_agent_mcp_tools(*services_, {dup}).error(),
            "Duplicate MCP tool 'echo' on server 'dup'");
  // A stored schema text that is not JSON.
  db_.exec("UPDATE tool_descriptors SET input_schema_json = '{' WHERE server_id = '" + arr + "'");
  EXPECT_TRUE(build_agent_mcp_tools(*services_, {arr})
                  .error()
                  .starts_with("Invalid input schema for MCP · arr · t: parse error"));
  // The tables are dropped last and in this order: the server list is read first, so without
  // `mcp_servers` the loading of tools would not be reached.
  db_.exec("DROP TABLE tool_descriptors");
  EXPECT_TRUE(
      build_agent_mcp_tools(*services_, {empty})
          .error()
          .starts_with("Failed to load MCP tools for Agent server 'empty': Database error"));
  db_.exec("DROP TABLE mcp_servers");
  // The servers are read even when no id is asked for, so this run fails too.
  EXPECT_TRUE(build_agent_mcp_tools(*services_, {})
                  .error()
                  .starts_with("Failed to load MCP servers for Agent: Database error"));
}

TEST_F(AgentMcpToolsTest, CallsTheToolOnTheRealServer) {
  if (!std::filesystem::exists(everything_script()))
    GTEST_SKIP() << "server-everything is not installed";
  const std::string id = everything_server();
  auto echo = tool_of(id, "echo");
  ASSERT_TRUE(echo);
  cadrel::ToolContext context;

  EXPECT_EQ(outcome_text(echo->call({{"message", "hi"}}, context)), "Echo: hi");
  // The tool's own failure reaches the model labelled, with its flag.
  EXPECT_TRUE(outcome_text(echo->call(Json::object(), context))
                  .starts_with("[error] MCP · everything · echo: "));

  // A 60 KB answer is cut at 50000 bytes with its notice.
  const std::string big(60000, 'x');
  const std::string cut = outcome_text(echo->call({{"message", big}}, context));
  // The limit counts the server's "Echo: " as well: 6 + 60000 = 60006 bytes, of which the prefix
  // and 49994 letters stay. The notice comes on top of the 50000 bytes.
  EXPECT_EQ(cut, ("Echo: " + big).substr(0, 50000) +
                     "\n\n[MCP tool output truncated: showing first 50000 bytes of 60006 bytes]");

  // An execute time-out of 1 s against a slow tool.
  auto slow = tool_of(id, "trigger-long-running-operation");
  ASSERT_TRUE(slow);
  // Changed after `slow` was built, and still in force for its next call, since a call reads the
  // server's current settings.
  ok("update_mcp_server", {{"id", id}, {"input", {{"executeTimeoutSecs", 1}}}});
  EXPECT_EQ(outcome_text(slow->call({{"duration", 5}, {"steps", 5}}, context)),
            "error: Tool execution failed: MCP · everything · trigger-long-running-operation: "
            "timed out after 1s");

  // An abort while the call runs.
  ok("update_mcp_server", {{"id", id}, {"input", {{"executeTimeoutSecs", 30}}}});
  std::stop_source abort;
  cadrel::ToolContext aborting;
  aborting.abort = abort.get_token();
  // Declared after `abort`, so it is destroyed, and thereby joined, first; the captured reference
  // stays valid for as long as the thread runs.
  std::jthread aborter([&] {
    std::this_thread::sleep_for(300ms);
    abort.request_stop();
  });
  // An abort has its own text without label or server name, which tells it apart from a time-out.
  EXPECT_EQ(outcome_text(slow->call({{"duration", 5}, {"steps", 5}}, aborting)),
            "error: Tool aborted");
  // An abort before the call: nothing is sent.
  EXPECT_EQ(outcome_text(echo->call({{"message", "hi"}}, aborting)), "error: Tool aborted");
}

TEST_F(AgentMcpToolsTest, ACallSeesTheServerAsItIsNow) {
  const std::string id = stored_server("srv", {{"t", std::nullopt, std::nullopt}});
  auto tool = tool_of(id, "t");
  ASSERT_TRUE(tool);
  cadrel::ToolContext context;
  auto failure = [&] { return outcome_text(tool->call(Json::object(), context)); };

  // The zero time-out makes the call fail without a running server, and the text then shows which
  // name the call uses.
  ok("update_mcp_server",
     {{"id", id}, {"input", {{"name", "renamed"}, {"executeTimeoutSecs", 0}}}});
  EXPECT_EQ(failure(), "error: Tool execution failed: MCP · renamed · t: invalid execute timeout");
  // Name and description are fixed when the tool is built, while failure texts follow the renamed
  // server. The generated name comes from the server's id, which a rename leaves alone.
  EXPECT_EQ(tool->name(), agent_mcp_tool_name(id, "t"));
  EXPECT_EQ(tool->description(), "MCP · srv · t");

  // The time-out is still 0 from here on, so the next three texts also show the order of the
  // checks: a disabled server, a missing tool and a bad schema are each reported before it.
  ok("update_mcp_server", {{"id", id}, {"input", {{"enabled", false}}}});
  EXPECT_EQ(failure(), "error: Tool execution failed: MCP · renamed · t: server is disabled");

  ok("update_mcp_server", {{"id", id}, {"input", {{"enabled", true}}}});
  ASSERT_TRUE(
      core::replace_tool_descriptors(state_->db, id, {{"other", std::nullopt, std::nullopt}}));
  EXPECT_EQ(failure(),
            "error: Tool execution failed: MCP · renamed · t: tool is no longer available");

  // A JSON string is valid JSON but no object, so the schema check fails on its type and not on
  // parsing.
  ASSERT_TRUE(core::replace_tool_descriptors(state_->db, id, {{"t", std::nullopt, Json("x")}}));
  EXPECT_EQ(failure(),
            "error: Tool execution failed: Invalid input schema for MCP · renamed · t: expected "
            "object");

  ok("delete_mcp_server", {{"id", id}});
  // With the record gone there is no current name to read, so the label falls back to the one from
  // the build, "srv" and not "renamed".
  EXPECT_EQ(failure(),
            "error: Tool execution failed: MCP · srv · t: server is no longer available: "
            "Not found: McpServer " +
                id);
}

TEST_F(AgentMcpToolsTest, MemoryToolReadsTheBoundNotebooksOnly) {
  // The two notebooks differ only in their id, so the refusal of item "i2" below can come only
  // from the binding to "a".
  for (const char* ns : {"a", "other"}) {
    db_.exec(
        "INSERT INTO memory_namespaces (id, name, scope, sort_order, activation_mode) VALUES ('" +
        std::string(ns) + "', 'Notebook', 'global', 0, 'tool_only')");
  }
  db_.exec(
      "INSERT INTO memory_items (id, namespace_id, title, content, updated_at) VALUES "
      "('i1', 'a', 'Tea', 'Likes green tea', '2026-01-01'), "
      "('i2', 'other', 'Secret', 'hidden', '2026-01-01')");
  auto tool = build_memory_tool({"a"}, state_->db, core::memory_tool_definition());
  EXPECT_EQ(tool->name(), "tarsk_memory");
  EXPECT_EQ(tool->description(), *core::memory_tool_definition().function.description);
  EXPECT_EQ(tool->description().size(), 156u);
  EXPECT_EQ(tool->input_schema_value(), core::memory_tool_definition().function.parameters->get());
  // Here the typed schema does carry the required field, unlike that of the MCP tools.
  EXPECT_EQ(tool->input_schema().required, std::vector<std::string>{"action"});
  EXPECT_TRUE(tool->is_read_only(Json::object()));
  EXPECT_TRUE(tool->is_concurrency_safe(Json::object()));

  cadrel::ToolContext context;
  auto read = tool->call({{"action", "read"}, {"item_id", "i1"}}, context);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->is_error);
  EXPECT_NE(block_text(read->content.at(0)).find("Likes green tea"), std::string::npos);
  // Failures are error-flagged text: an item of a namespace not bound, an
  // unknown action.
  for (Json args : {Json{{"action", "read"}, {"item_id", "i2"}}, Json{{"action", "write"}}}) {
    auto failed = tool->call(args, context);
    // The call itself succeeds and the failure travels in the result, so its text can still reach
    // the model.
    ASSERT_TRUE(failed) << args;
    EXPECT_TRUE(failed->is_error) << args;
    EXPECT_NE(block_text(failed->content.at(0)).find("MEMORY_TOOL_"), std::string::npos)
        << block_text(failed->content.at(0));
  }

  // A call that starts after the abort does not touch the store (gone here).
  db_.exec("DROP TABLE memory_items");
  std::stop_source abort;
  abort.request_stop();
  cadrel::ToolContext aborted;
  aborted.abort = abort.get_token();
  auto answer = tool->call({{"action", "browse"}}, aborted);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "Tool aborted");
  auto broken = tool->call({{"action", "browse"}}, context);
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->is_error);

  // A definition without description or schema.
  core::ChatTool bare;
  // Only the name is set, so the description and the schema must both come from the tool's own
  // defaults. The default schema has the same text as that of an MCP tool without a stored one.
  bare.function.name = "tarsk_memory";
  auto fallback = build_memory_tool({"a"}, state_->db, bare);
  EXPECT_EQ(fallback->description(), "Read bound memory notebooks");
  EXPECT_EQ(base::json::compact(fallback->input_schema_value()),
            R"({"type":"object","properties":{},"additionalProperties":false})");
}

}  // namespace
}  // namespace tarsk::app
