#pragma once

// The registry of stdio MCP connections: at most one live connection per
// server id, kept between uses, in a slot whose `state` lock serialises all
// use of it (granted first come, first served); the configuration last
// accepted for each server id touched in this run; per-server operation
// locks for the configuration commands; generations that invalidate users
// holding an older reading; and the shutdown at exit.
//
// Lock rules: the map locks are held for one lookup, insertion or removal
// only, never while another lock or any input or output is awaited. The
// slot's `state` lock comes before its short `pending_connect` and
// `process` locks; neither of those is held while anything is awaited.
//
// Users (discovery, the tool call) go through `acquire_stdio_connection`,
// which runs the checks, the lock wait and the connect in their fixed order
// and hands back the connection with the slot's lock held.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/mcp_client/stdio_client.hpp"
#include "core/mcp_client/stdio_launch.hpp"
#include "core/mcp_client/ticket_lock.hpp"

namespace tarsk::core::mcp {

struct StdioClientSlot {
  TicketLock state;
  // Guarded by `state`.
  std::optional<StdioLaunchSpec> spec;
  std::shared_ptr<StdioMcpClient> client;

  std::mutex pending_mutex;
  std::optional<std::stop_source> pending_connect;
  std::mutex process_mutex;
  std::shared_ptr<StdioChild> process;

  std::atomic<bool> disconnected{false};
};

struct StdioServerState {
  enum class Kind { Active, Disabled, Removed };
  Kind kind = Kind::Active;
  std::optional<StdioLaunchSpec> spec;  // Active: always; Disabled: when it has one

  static StdioServerState active(StdioLaunchSpec spec) { return {Kind::Active, std::move(spec)}; }
  static StdioServerState disabled(std::optional<StdioLaunchSpec> spec) {
    return {Kind::Disabled, std::move(spec)};
  }
  static StdioServerState removed() { return {Kind::Removed, std::nullopt}; }
};

// A connection in use: the slot's lock is held until this is dropped.
struct HeldStdioConnection {
  std::shared_ptr<StdioClientSlot> slot;
  TicketLock::Guard guard;
  std::shared_ptr<StdioMcpClient> client;
};

class StdioClientManager {
 public:
  struct Limits {
    std::chrono::milliseconds close_client{4000};  // closing a client service
    std::chrono::milliseconds stop_process{3000};  // a server's own exit
    std::chrono::milliseconds close_lock{4000};    // the state lock when closing
  };

  // The per-server operation lock, held by create, update and delete.
  class OperationGuard {
   public:
    explicit OperationGuard(std::shared_ptr<std::mutex> mutex)
        : mutex_(std::move(mutex)), lock_(*mutex_) {}

   private:
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> lock_;
  };

  StdioClientManager() = default;
  explicit StdioClientManager(Limits limits) : limits_(limits) {}
  StdioClientManager(const StdioClientManager&) = delete;
  StdioClientManager& operator=(const StdioClientManager&) = delete;
  ~StdioClientManager();

  // ---- users
  // The calling order: the launch settings check, the generation, the currency check,
  // the slot, its state lock (within `limit`), the checks again, the
  // connection (reused or opened), the checks once more.
  McpResult<HeldStdioConnection> acquire_stdio_connection(const StdioLaunchSpec& spec,
                                                          bool require_enabled,
                                                          const WaitLimit& limit);

  std::uint64_t current_stdio_generation(const std::string& id);
  Result<void> stdio_client_is_current(const StdioLaunchSpec& spec, bool require_enabled);
  Result<std::shared_ptr<StdioClientSlot>> get_or_create_stdio_slot(const std::string& id);
  static Result<void> check_slot_connected(const StdioClientSlot& slot, std::string_view id);
  Result<void> check_stdio_generation(const std::string& id, std::uint64_t expected);
  // With the slot's state lock held.
  McpResult<std::shared_ptr<StdioMcpClient>> connect_stdio_mcp_server(StdioClientSlot& slot,
                                                                      const StdioLaunchSpec& spec,
                                                                      const WaitLimit& limit);

  // ---- closing
  // With the slot's state lock held.
  Result<void> close_mcp_stdio_client(StdioClientSlot& slot, std::string_view id);
  static void cancel_pending_connect(StdioClientSlot& slot);
  Result<void> stop_stdio_process(StdioClientSlot& slot, std::string_view id,
                                  std::stop_token stop = {});
  Result<void> remove_stdio_client(const std::string& id);
  Result<void> close_active_stdio_connection(StdioClientSlot& slot, std::string_view id,
                                             std::stop_token stop = {});

  // ---- configuration changes
  OperationGuard lock_stdio_server_operations(const std::string& id);
  Result<void> record_stdio_server_state(const std::string& id, StdioServerState state);
  Result<void> mark_stdio_server_removed(const std::string& id);
  Result<void> disable_stdio_client(const std::optional<StdioLaunchSpec>& spec,
                                    const std::string& server_id);
  // The failure as its display text.
  std::expected<void, std::string> refresh_stdio_client_for_server(const McpServer& server,
                                                                   bool restart);

  // ---- shutdown
  // Sets the shutting-down flag and takes every slot out (marked
  // disconnected), in map order.
  std::vector<std::pair<std::string, std::shared_ptr<StdioClientSlot>>> take_all_for_exit();
  // None, or "{id}: {display of the close error}".
  std::optional<std::string> close_one_stdio_client_at_exit(const std::string& id,
                                                            StdioClientSlot& slot,
                                                            std::stop_token stop = {});
  // Both of the above, closing every slot at once.
  Result<void> close_mcp_stdio_clients();
  bool shutting_down() const { return shutting_down_.load(); }

  std::optional<StdioServerState> recorded_state_for_testing(const std::string& id);
  std::shared_ptr<StdioClientSlot> slot_for_testing(const std::string& id);

 private:
  Limits limits_;
  std::mutex clients_mutex_;
  std::map<std::string, std::shared_ptr<StdioClientSlot>> clients_;
  std::mutex states_mutex_;
  std::map<std::string, StdioServerState> states_;
  std::mutex operation_locks_mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> operation_locks_;
  std::mutex generations_mutex_;
  std::map<std::string, std::uint64_t> generations_;
  std::atomic<bool> shutting_down_{false};
};

// "{a}; {b}" of the two display texts when both failed; otherwise the one
// that failed, or success.
Result<void> join_errors(Result<void> first, Result<void> second);

}  // namespace tarsk::core::mcp
