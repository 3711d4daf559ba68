/*
 * Checks the answers of both tools, first over an empty slot and then over a registry connected to
 * a local fake HTTP server. The second test connects two servers, attaches the registry to the
 * slot and at the end counts the requests, which shows that the tool calls sent none.
 */
#include "cadrel-kit/tools/mcp_resource_tools.hpp"

#include <gtest/gtest.h>

#include "cadrel-kit/testing/tool_bench.hpp"
#include "tests/support/fake_http_server.hpp"

namespace cadrel {
namespace {

using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;

// An empty slot gives a plain answer when listing but an error result when reading. With no fields
// at all, server is the one reported, because it is checked first.
TEST(McpResourceTools, AnEmptySlotListsNoServer) {
  testing::ToolBench bench(make_mcp_resource_tools(std::make_shared<McpClientSlot>()));
  EXPECT_EQ(bench.answer("ListMcpResources", "{}"), "No MCP servers connected.");
  EXPECT_EQ(bench.answer("ListMcpResources", R"({"server":"docs"})"), "No MCP servers connected.");
  EXPECT_EQ(bench.answer("ReadMcpResource", R"({"server":"docs","uri":"file:///a"})"),
            "[error] MCP server not found: docs");
  EXPECT_EQ(bench.answer("ReadMcpResource", R"({})"), "Invalid input: Missing 'server'");
  // A number in server is treated like a missing field.
  EXPECT_EQ(bench.answer("ReadMcpResource", R"({"server":1,"uri":"u"})"),
            "Invalid input: Missing 'server'");
  EXPECT_EQ(bench.answer("ReadMcpResource", R"({"server":"docs"})"),
            "Invalid input: Missing 'uri'");
}

TEST(McpResourceTools, AnAttachedRegistryIsListedAndEchoed) {
  FakeHttpServer server([](FakeConnection& c) {
    while (auto request = c.read_request()) {
      // Three tools for docs; other requests get a result without a tool list, which is why bare
      // is shown with 0.
      if (request->target == "/docs/list-tools") {
        c.respond(200, R"({"result":{"tools":[{"name":"a"},{"name":"b"},{"name":"c"}]}})");
      } else {
        c.respond(200, R"({"result":{}})");
      }
    }
  });
  auto client = std::make_shared<EngineMcpClient>();
  ASSERT_TRUE(
      client->connect("docs", EngineMcpHttpConfig{.url = server.url("/docs"), .headers = {}}));
  ASSERT_TRUE(
      client->connect("bare", EngineMcpHttpConfig{.url = server.url("/bare"), .headers = {}}));
  auto slot = std::make_shared<McpClientSlot>();
  slot->attach(client);
  testing::ToolBench bench(make_mcp_resource_tools(slot));

  // bare comes before docs although docs was connected first.
  EXPECT_EQ(bench.answer("ListMcpResources", "{}"),
            "Server: bare (0 tools available)\nServer: docs (3 tools available)");
  EXPECT_EQ(bench.answer("ListMcpResources", R"({"server":"docs"})"),
            "Server: docs (3 tools available)");
  // Names are compared with case, so the filter removes both connections.
  EXPECT_EQ(bench.answer("ListMcpResources", R"({"server":"Docs"})"), "No MCP servers connected.");
  // The uri is repeated as given; "anything" passes without being parsed.
  EXPECT_EQ(bench.answer("ReadMcpResource", R"({"server":"docs","uri":"anything"})"),
            "Resource read request: server=\"docs\" uri=\"anything\". Full resource reading "
            "requires MCP server support for the resources/read method.");
  EXPECT_EQ(bench.answer("ReadMcpResource", R"({"server":"Docs","uri":"x"})"),
            "[error] MCP server not found: Docs");
  EXPECT_EQ(server.requests().size(), 2u);  // the two listings; nothing for the tools
}

}  // namespace
}  // namespace cadrel
