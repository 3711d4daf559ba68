#pragma once

// ListMcpResources and ReadMcpResource: a view of the engine's MCP
// connections under resource names. Neither sends anything to a server;
// both read the registry through a slot, and an empty slot lists no server.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "cadrel-kit/mcp/engine_mcp_client.hpp"
#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

// An optional registry shared by the two tools; created empty.
class McpClientSlot {
 public:
  void attach(std::shared_ptr<const EngineMcpClient> client) {
    std::unique_lock lock(mutex_);
    client_ = std::move(client);
  }
  std::shared_ptr<const EngineMcpClient> get() const {
    std::shared_lock lock(mutex_);
    return client_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const EngineMcpClient> client_;
};

// ListMcpResources and ReadMcpResource over the slot.
std::vector<std::shared_ptr<Tool>> make_mcp_resource_tools(std::shared_ptr<McpClientSlot> slot);

}  // namespace cadrel
