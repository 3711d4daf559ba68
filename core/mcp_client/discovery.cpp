/*
 * Picks a route by the server's transport, lists the tools under one WaitLimit and, for servers
 * that are not built in, stores the list and returns it masked. The routes rely on
 * list_server_offered_tools() to have checked the endpoint or command first. They hand on
 * abandoned errors unchanged, which it turns into the time-out message; the text of other route
 * errors is redacted before it leaves.
 */
#include "core/mcp_client/discovery.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/redact.hpp"
#include "base/unicode.hpp"
#include "core/mcp_client/http_client.hpp"
#include "core/mcp_client/http_support.hpp"
#include "core/mcp_client/sse_exchange.hpp"

namespace tarsk::core::mcp {
namespace {

constexpr std::string_view kDiscoveryTarget = "tarsk_core::mcp_client";

// Needs server.endpoint to be set, as it is dereferenced unchecked. One tools/list request is all
// this route sends itself, while the HTTP route initializes a session first.
McpResult<std::vector<ListedTool>> sse_route(const McpServer& server, const WaitLimit& limit) {
  Json request = jsonrpc_request(1, "tools/list", Json::object());
  auto response = sse_mcp_request(*server.endpoint, server.headers_json, request, limit);
  if (!response) return std::unexpected(response.error());
  base::log::info(kDiscoveryTarget, "SSE tools/list response: {}",
                  base::unicode::first_code_points(base::json::compact(*response), 2000));
  std::vector<ListedTool> tools;
  if (response->is_object() && response->contains("result")) {
    // A result settles it, even with an error beside it. Without a "tools" array it gives an empty
    // list, and entries that parse_tool_entry() turns down are left out without failing the rest.
    const Json& result = (*response)["result"];
    if (result.is_object() && result.contains("tools") && result["tools"].is_array())
      for (const auto& entry : result["tools"])
        if (auto tool = parse_tool_entry(entry)) tools.push_back(std::move(*tool));
    return tools;
  }
  if (response->is_object() && response->contains("error"))
    return std::unexpected(
        CoreError::gateway("tools/list error: " + base::json::compact((*response)["error"])));
  return std::unexpected(
      CoreError::gateway("tools/list unexpected response: " + base::json::compact(*response)));
}

McpResult<std::vector<ListedTool>> http_route(const McpServer& server, const WaitLimit& limit) {
  auto client = http_client_transport(*server.endpoint, server.headers_json);
  if (!client) return std::unexpected(client.error());
  if (auto version = initialize_session(**client, limit); !version) {
    // An abandoned wait must stay recognisable: wrapped in a gateway error, it would no longer be
    // reported as a time-out.
    if (version.error().abandoned()) return std::unexpected(version.error());
    return std::unexpected(
        CoreError::gateway("MCP HTTP connect failed: " + version.error().message()));
  }
  // The outcome is kept so that the client is closed after a failed listing too.
  auto tools = list_all_tools(**client, limit);
  (*client)->close();
  if (!tools && !tools.error().abandoned())
    return std::unexpected(CoreError::gateway("MCP tools/list failed: " + tools.error().message()));
  return tools;
}

McpResult<std::vector<ListedTool>> stdio_route(StdioClientManager& manager,
                                               const StdioLaunchSpec& spec,
                                               const WaitLimit& limit) {
  // No enabled server is required, so a disabled one can be asked as well. held has to live until
  // the listing is done, since the client is reached through it.
  auto held = manager.acquire_stdio_connection(spec, /*require_enabled=*/false, limit);
  if (!held) return std::unexpected(held.error());
  auto tools = list_all_tools(*held->client, limit);
  if (!tools && !tools.error().abandoned())
    return std::unexpected(CoreError::gateway("MCP tools/list failed for '" + spec.id +
                                              "': " + tools.error().message()));
  return tools;
}

}  // namespace

std::expected<std::vector<ListedTool>, std::string> list_server_offered_tools(
    StdioClientManager& manager, const McpServer& server, std::stop_token stop) {
  const std::int64_t secs = server.discover_timeout_secs.value_or(kDefaultDiscoverTimeoutSecs);
  // A negative setting counts as zero: -5 gives a limit of 0 seconds.
  const WaitLimit limit =
      WaitLimit::within(std::chrono::seconds(std::max<std::int64_t>(secs, 0)), std::move(stop));

  McpResult<std::vector<ListedTool>> listed = std::vector<ListedTool>();
  if (server.transport == "sse") {
    if (!server.endpoint) return std::unexpected("SSE server has no endpoint configured");
    listed = sse_route(server, limit);
  } else if (server.transport == "http") {
    if (!server.endpoint) return std::unexpected("HTTP server has no endpoint configured");
    listed = http_route(server, limit);
  } else if (server.transport == "stdio") {
    auto spec = stdio_launch_spec(server);
    if (!spec) return std::unexpected("stdio server has no command configured");
    listed = stdio_route(manager, *spec, limit);
  } else {
    return std::unexpected("Unsupported transport: " + server.transport);
  }
  if (!listed) {
    if (listed.error().abandoned())
      return std::unexpected("Tool discovery timed out after " + std::to_string(secs) + "s");
    // A server's answer (a 401 body) may echo what it was sent.
    return std::unexpected(
        base::redact_secrets(listed.error().error().display(), mcp_server_secret_texts(server)));
  }
  return std::move(*listed);
}

// Headers that do not parse and a server without a launch command add nothing, so the list may be
// empty. Only values are taken, not the names of headers or variables.
std::vector<std::string> mcp_server_secret_texts(const McpServer& server) {
  std::vector<std::string> texts;
  if (auto headers = mcp_custom_headers(server.headers_json)) {
    for (const auto& header : *headers) texts.push_back(header.value);
  }
  if (auto spec = stdio_launch_spec(server)) {
    for (const auto& [name, value] : spec->env) texts.push_back(value);
  }
  return texts;
}

DiscoveryResult discover_mcp_tools(const DbPool& db, StdioClientManager& manager,
                                   std::string_view id, std::stop_token stop) {
  auto server = get_mcp_server(db, id);
  if (!server) return std::unexpected(server.error().display());
  // Built-in tools come from the database, so neither the manager nor the stop token is used.
  if (server->source == kBuiltinSource) {
    auto tools = list_server_tools(db, id);
    if (!tools) return std::unexpected(tools.error().display());
    return mask_tool_descriptors(std::move(*tools));
  }
  auto listed = list_server_offered_tools(manager, *server, std::move(stop));
  if (!listed) return std::unexpected(std::move(listed).error());
  // Storing comes after a successful listing, so a server that cannot be listed keeps its earlier
  // tools. Masking comes last and applies to what is returned.
  auto stored = replace_tool_descriptors(db, id, *listed);
  if (!stored) return std::unexpected(stored.error().display());
  return mask_tool_descriptors(std::move(*stored));
}

}  // namespace tarsk::core::mcp
