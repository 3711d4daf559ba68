#pragma once

// Tool discovery: asks one server which tools it offers and makes that its
// stored tool list. Built-in servers answer with their fixed tools and store
// nothing. The listing (connect and list) runs under the server's discovery
// time-out (30 s when it has none); the descriptors returned are masked for
// the interface, the stored ones are not.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/mcp_client/mcp_session.hpp"
#include "core/mcp_client/stdio_registry.hpp"
#include "core/repo/mcp/mcp_server_repo.hpp"

namespace tarsk::core::mcp {

inline constexpr std::int64_t kDefaultDiscoverTimeoutSecs = 30;

// What a discovery gives when it fails: a text for the interface, either a
// CoreError's display or one of the bare texts ("SSE server has no endpoint
// configured", "HTTP server has no endpoint configured", "stdio server has
// no command configured", "Unsupported transport: {}", "Tool discovery timed
// out after {}s").
using DiscoveryResult = std::expected<std::vector<ToolDescriptor>, std::string>;

// The listing alone, nothing stored: the tools the server offers, or the
// text as above with the server's secret texts redacted. Used by discovery
// and by the server test.
std::expected<std::vector<ListedTool>, std::string> list_server_offered_tools(
    StdioClientManager& manager, const McpServer& server, std::stop_token stop = {});

// The texts no answer about a server may show: the values of its custom
// headers and of its environment (either may carry a credential).
std::vector<std::string> mcp_server_secret_texts(const McpServer& server);

DiscoveryResult discover_mcp_tools(const DbPool& db, StdioClientManager& manager,
                                   std::string_view id, std::stop_token stop = {});

}  // namespace tarsk::core::mcp
