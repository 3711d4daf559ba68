/*
 * Gives two tools a view of the connection registry held in a shared slot. Each call asks the slot
 * for the current registry and answers from its connection list, so a registry attached later
 * shows up in the next call. One tool prints the connected servers with their tool counts; the
 * other checks that the named server is in the list and repeats the request as text. The slot
 * pointer must not be null, since both tools use it without a check.
 */
#include "cadrel-kit/tools/mcp_resource_tools.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "cadrel-kit/tools/tool_support.hpp"

namespace cadrel {

namespace {

class ListMcpResources final : public FixedTool {
 public:
  explicit ListMcpResources(std::shared_ptr<McpClientSlot> slot)
      : FixedTool("ListMcpResources",
                  "List available resources from connected MCP servers. Resources can include "
                  "files, databases, and other data sources.",
                  true, true,
                  object_schema({{"server", parameter("string", "Filter by MCP server name")}})),
        slot_(std::move(slot)) {}

  // An empty slot and a filter that leaves nothing give the same answer; a list holding only
  // entries that are not connected passes that check and ends in the other text at the bottom.
  ToolOutcome call(const Json& input, const ToolContext&) const override {
    // The returned pointer keeps the registry alive for this call, even if another one is attached
    // meanwhile.
    auto client = slot_->get();
    if (!client) return ToolResult::text("No MCP servers connected.");
    auto connections = client->list_mcp_connections();
    if (auto server = string_field(input, "server")) {
      std::erase_if(connections, [&](const McpConnectionInfo& c) { return c.name != *server; });
    }
    if (connections.empty()) return ToolResult::text("No MCP servers connected.");
    std::string text;
    for (const auto& connection : connections) {
      if (!connection.connected) continue;
      // Tests the text and not the position, so a skipped first connection leaves no blank line.
      if (!text.empty()) text += '\n';
      text += "Server: " + connection.name + " (" + std::to_string(connection.tools.size()) +
              " tools available)";
    }
    return ToolResult::text(text.empty() ? "No connected MCP servers found." : text);
  }

 private:
  std::shared_ptr<McpClientSlot> slot_;
};

class ReadMcpResource final : public FixedTool {
 public:
  explicit ReadMcpResource(std::shared_ptr<McpClientSlot> slot)
      : FixedTool("ReadMcpResource", "Read a specific resource from an MCP server.", true, true,
                  object_schema({{"server", parameter("string", "MCP server name")},
                                 {"uri", parameter("string", "Resource URI to read")}},
                                {"server", "uri"})),
        slot_(std::move(slot)) {}

  ToolOutcome call(const Json& input, const ToolContext&) const override {
    auto server = string_field(input, "server");
    if (!server) return std::unexpected(ToolError::invalid_input("Missing 'server'"));
    auto uri = string_field(input, "uri");
    if (!uri) return std::unexpected(ToolError::invalid_input("Missing 'uri'"));
    auto client = slot_->get();
    // An empty slot becomes an empty list and so ends in the same "not found" answer as an unknown
    // name.
    const auto connections =
        client ? client->list_mcp_connections() : std::vector<McpConnectionInfo>{};
    // The name must match exactly; the connected flag plays no part here.
    if (std::none_of(connections.begin(), connections.end(),
                     [&](const McpConnectionInfo& c) { return c.name == *server; }))
      return ToolResult::error("MCP server not found: " + *server);
    return ToolResult::text("Resource read request: server=\"" + *server + "\" uri=\"" + *uri +
                            "\". Full resource reading requires MCP server support for the "
                            "resources/read method.");
  }

 private:
  std::shared_ptr<McpClientSlot> slot_;
};

}  // namespace

// Both tools get the same slot, so one attach serves both.
std::vector<std::shared_ptr<Tool>> make_mcp_resource_tools(std::shared_ptr<McpClientSlot> slot) {
  return {std::make_shared<ListMcpResources>(slot), std::make_shared<ReadMcpResource>(slot)};
}

}  // namespace cadrel
