#pragma once

// The MCP server commands:
//   list_mcp_servers, create_mcp_server, update_mcp_server, delete_mcp_server,
//   test_mcp_server, discover_mcp_tools, list_mcp_tools, list_tool_executions.
//
// Create, update and delete hold the registry's per-server operation lock for
// their whole run and then bring the stdio registry in line with what they
// stored; a failure of that follow-up is logged as a warning (target
// tarsk_lib::commands::mcp, fields server_id and error) and the command
// still succeeds.

#include <memory>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "core/mcp_client/stdio_registry.hpp"

namespace tarsk::app {

std::vector<CommandSpec> mcp_commands();

// The stdio registry as the exit handler drives it: taking every connection
// out marks the manager as shutting down and each slot as disconnected; each
// taken connection's close is close_active_stdio_connection.
class McpStdioRegistry final : public McpStdioClients {
 public:
  explicit McpStdioRegistry(std::shared_ptr<core::mcp::StdioClientManager> manager)
      : manager_(std::move(manager)) {}
  std::vector<TakenConnection> take_all_for_exit() override;

 private:
  std::shared_ptr<core::mcp::StdioClientManager> manager_;
};

}  // namespace tarsk::app
