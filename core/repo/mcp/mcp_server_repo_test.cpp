/*
 * Checks the server and tool lookups, where constant built-in records and database rows meet,
 * against a migrated database. The helpers insert bare rows, and each test then goes through the
 * public functions. The table-driven tests put their cases in one array and name the failing input
 * in the message.
 */
#include "core/repo/mcp/mcp_server_repo.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

class McpServerRepoTest : public db_testing::MigratedDatabaseTest {
 protected:
  void add(const std::string& id, const std::string& name, bool enabled = true) {
    exec("INSERT INTO mcp_servers (id, name, enabled) VALUES ('" + id + "', '" + name + "', " +
         (enabled ? "1" : "0") + ")");
  }
  // The row id is made of server and tool name, so the same tool name can be added to several
  // servers without a clash.
  void add_tool(const std::string& server, const std::string& name) {
    exec("INSERT INTO tool_descriptors (id, server_id, name) VALUES ('" + server + "-" + name +
         "', '" + server + "', '" + name + "')");
  }
  std::vector<std::string> listed_names() {
    std::vector<std::string> out;
    auto servers = list_mcp_server_records(pool()).value();
    for (const auto& s : servers) out.push_back(s.name);
    return out;
  }
};

TEST_F(McpServerRepoTest, ListsBuiltInServersFirstThenStoredByteOrder) {
  auto empty = list_mcp_server_records(pool()).value();
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_TRUE(empty[0].enabled);
  EXPECT_FALSE(empty[1].enabled);
  // Compares the whole text, which pins the key order and the explicit nulls as well as the
  // values.
  EXPECT_EQ(base::json::compact(mcp_server_to_json(empty[1])),
            R"({"id":"builtin-search-file","name":"@tarsk/search-file","transport":"builtin",)"
            R"("command":null,"argsJson":null,"endpoint":null,"envJson":null,"enabled":false,)"
            R"("permissionPolicy":"auto","source":"builtin","discoverTimeoutSecs":null,)"
            R"("executeTimeoutSecs":null,"headersJson":null,"iconType":null,"iconValue":null})");

  // Alpha and alpha differ only in case: A is 65 and a is 97, so byte order puts all capitals
  // first.
  add("1", "beta");
  add("2", "Alpha");
  add("3", "alpha");
  add("builtin-fetch", "shadow");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"@tarsk/fetch", "@tarsk/search-file", "Alpha",
                                                      "alpha", "beta", "shadow"}));
  // A stored row with a built-in id is listed, but never returned by id.
  EXPECT_EQ(get_mcp_server(pool(), "builtin-fetch")->name, "@tarsk/fetch");
  EXPECT_EQ(get_mcp_server(pool(), "nope").error().display(), "Not found: McpServer nope");
}

TEST_F(McpServerRepoTest, OnlyTheExactTextTrueEnablesABuiltInServer) {
  // The fetch server is on by default, so each false below shows that a stored text overrides the
  // default, and the first case shows the default itself.
  struct Case {
    std::optional<std::string> stored;
    bool fetch;
  } cases[] = {{std::nullopt, true}, {"true", true}, {"TRUE", false},
               {"1", false},         {"yes", false}, {"false", false}};
  for (const auto& c : cases) {
    // Clears the flag of the previous case, so that the case without a stored value really finds
    // no row.
    exec("DELETE FROM settings");
    // The key is written out here instead of calling builtin_flag_key, so a change of its format
    // makes this test fail.
    if (c.stored)
      exec("INSERT INTO settings (key, value) VALUES ('builtin_mcp:@tarsk/fetch:enabled', '" +
           *c.stored + "')");
    EXPECT_EQ(get_mcp_server(pool(), "builtin-fetch")->enabled, c.fetch)
        << c.stored.value_or("(none)");
  }
}

TEST_F(McpServerRepoTest, BuiltInToolsAreFixedAndStoredOnesSortByName) {
  auto search = list_server_tools(pool(), "builtin-search-file").value();
  ASSERT_EQ(search.size(), 3u);
  // Third in the built-in table, which shows that fixed tools keep table order.
  EXPECT_EQ(search[2].id, "builtin-search-file-search-files");
  EXPECT_EQ(base::json::compact(tool_descriptor_to_json(search[0])),
            R"({"id":"builtin-search-file-read-file","serverId":"builtin-search-file",)"
            R"("name":"read_file","description":"Read the contents of a file","inputSchemaJson":)"
            R"("{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\",)"
            R"(\"description\":\"File path to read\"}},\"required\":[\"path\"]}"})");
  auto fetch = list_server_tools(pool(), "builtin-fetch").value();
  ASSERT_EQ(fetch.size(), 2u);
  EXPECT_EQ(fetch[0].name, "fetch_url");
  EXPECT_EQ(fetch[1].id, "builtin-fetch-fetch-markdown");

  add("s", "s");
  // Added in reverse, so alpha can come first only through sorting.
  add_tool("s", "zeta");
  add_tool("s", "alpha");
  auto stored = list_server_tools(pool(), "s").value();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].name, "alpha");
  EXPECT_TRUE(list_server_tools(pool(), "unknown").value().empty());
}

TEST_F(McpServerRepoTest, FindToolServerTakesTheFirstEnabledOfferInOrder) {
  add("off", "off", false);
  add("a", "a");
  add("b", "b");
  // All three servers offer run, so only the enabled flag and the order of ids decide the winner.
  for (auto id : {"off", "a", "b"}) add_tool(id, "run");
  add_tool("b", "only_b");
  struct Case {
    std::string tool;
    std::vector<std::string> ids;
    std::string expected;  // server id, or "" for none
  } cases[] = {
      {"run", {"off", "a", "b"}, "a"},
      {"run", {"b", "a"}, "b"},
      {"run", {"off"}, ""},
      {"RUN", {"a"}, ""},
      {"only_b", {"missing", "a", "b"}, "b"},
      {"fetch_url", {"builtin-fetch"}, "builtin-fetch"},
      {"read_file", {"builtin-search-file"}, ""},  // disabled by default
  };
  for (const auto& c : cases) {
    auto found = find_tool_server(pool(), c.tool, c.ids);
    EXPECT_EQ(found ? found->first.id : "", c.expected) << c.tool;
    if (found) {
      EXPECT_EQ(found->second.name, c.tool);
    }
  }
}

TEST_F(McpServerRepoTest, ReplaceToolDescriptorsSwapsTheWholeList) {
  add("s", "s");
  add_tool("s", "old");
  std::vector<ListedTool> tools(2);
  // Names are in reverse order, so the checks below can tell the given order from a sort by name.
  tools[0].name = "b";
  tools[0].description = "d";
  tools[0].input_schema = base::json::JsonBox(base::json::parse("[1, {\"x\":2}]").value());
  tools[1].name = "a";
  auto stored = replace_tool_descriptors(pool(), "s", tools).value();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].name, "b");  // listing order
  // The space after the comma is gone: the schema was parsed and written again in compact form.
  EXPECT_EQ(stored[0].input_schema_json, "[1,{\"x\":2}]");
  EXPECT_EQ(stored[1].input_schema_json, std::nullopt);
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(stored[0].id.size(), 36u);
  EXPECT_EQ(column("SELECT name FROM tool_descriptors ORDER BY name"),
            (std::vector<std::string>{"a", "b"}));
  // An empty list still deletes the old tools, and value() throws if the call failed.
  replace_tool_descriptors(pool(), "s", {}).value();
  EXPECT_EQ(value("SELECT COUNT(*) FROM tool_descriptors"), "0");
}

}  // namespace
}  // namespace tarsk::core
