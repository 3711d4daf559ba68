/*
 * Hands out, replaces and closes the connections to MCP servers that run as child processes. A
 * user notes the generation, finds the slot, waits for its `state` lock and gets a client that is
 * reused or newly opened; checks around each wait turn back a user whom a change has overtaken.
 * Configuration changes record the new state before they take the slot out of its map, so late
 * users are refused. Closing starts without the `state` lock: it cancels a pending connect and
 * stops the process, which helps a busy holder finish, then takes the lock to end the client.
 * Shutdown does this for all slots at once.
 */
#include "core/mcp_client/stdio_registry.hpp"

#include <future>
#include <thread>

namespace tarsk::core::mcp {
namespace {

std::string in_quotes(std::string_view id) { return "'" + std::string(id) + "'"; }

// Whole seconds lose their fraction and other spans stay in milliseconds: 4000 gives "4s", 1500
// gives "1500ms", 0 gives "0s".
std::string seconds_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + "s";
  return std::to_string(span.count()) + "ms";
}

Result<void> disconnected(std::string_view id) {
  return std::unexpected(
      CoreError::gateway("MCP stdio connection " + in_quotes(id) + " was disconnected"));
}

}  // namespace

Result<void> join_errors(Result<void> first, Result<void> second) {
  if (first && second) return {};
  if (!first && !second)
    return std::unexpected(
        CoreError::gateway(first.error().display() + "; " + second.error().display()));
  // Exactly one has failed by this point, so a good `first` means `second` holds the error.
  return first ? second : first;
}

StdioClientManager::~StdioClientManager() {
  // Whatever is still open ends with its slot: each process handle kills
  // its process group when dropped.
  std::lock_guard lock(clients_mutex_);
  for (auto& [id, slot] : clients_) {
    slot->disconnected.store(true);
    cancel_pending_connect(*slot);
  }
}

// ------------------------------------------------------------------- users

McpResult<HeldStdioConnection> StdioClientManager::acquire_stdio_connection(
    const StdioLaunchSpec& spec, bool require_enabled, const WaitLimit& limit) {
  if (auto valid = validate_stdio_launch_spec(spec); !valid) return std::unexpected(valid.error());
  // Read before any waiting, so that a removal during the wait shows: with 0 read here,
  // `remove_stdio_client` raises the number to 1 and the later comparison fails.
  const std::uint64_t expected = current_stdio_generation(spec.id);
  if (auto current = stdio_client_is_current(spec, require_enabled); !current)
    return std::unexpected(current.error());
  auto slot = get_or_create_stdio_slot(spec.id);
  if (!slot) return std::unexpected(slot.error());
  auto guard = (*slot)->state.lock(limit);
  if (!guard) return std::unexpected(guard.error());

  // Each check catches a different change. The slot flag tells that this slot was taken out of the
  // map; the generation also catches a removal that came just before a fresh slot was made; the
  // recorded state catches a new configuration that was stored without a restart.
  auto checks = [&]() -> Result<void> {
    if (auto ok = check_slot_connected(**slot, spec.id); !ok) return ok;
    if (auto ok = check_stdio_generation(spec.id, expected); !ok) return ok;
    return stdio_client_is_current(spec, require_enabled);
  };
  if (auto ok = checks(); !ok) return std::unexpected(ok.error());
  auto client = connect_stdio_mcp_server(**slot, spec, limit);
  if (!client) return std::unexpected(client.error());
  // Connecting can take long, so everything is checked again before the client is handed out. On
  // failure the client stays in the slot, and the lock is released for whoever is waiting to close
  // it.
  if (auto ok = checks(); !ok) return std::unexpected(ok.error());
  // The members are destroyed in reverse order, so the lock is released before the slot that
  // contains it can go.
  return HeldStdioConnection{std::move(*slot), std::move(*guard), std::move(*client)};
}

std::uint64_t StdioClientManager::current_stdio_generation(const std::string& id) {
  std::lock_guard lock(generations_mutex_);
  auto it = generations_.find(id);
  // An id that was never removed has no entry and reads as 0; the lookup adds none.
  return it == generations_.end() ? 0 : it->second;
}

Result<void> StdioClientManager::stdio_client_is_current(const StdioLaunchSpec& spec,
                                                         bool require_enabled) {
  std::lock_guard lock(states_mutex_);
  auto it = states_.find(spec.id);
  // A server with no recorded state in this run counts as current, whatever its launch settings.
  if (it == states_.end()) return {};
  const StdioServerState& state = it->second;
  switch (state.kind) {
    case StdioServerState::Kind::Active:
      if (state.spec == spec) return {};
      return std::unexpected(
          CoreError::gateway("MCP stdio server " + in_quotes(spec.id) + " configuration changed"));
    case StdioServerState::Kind::Disabled:
      // A disabled server can still be used by callers that do not require it enabled, but only
      // with the very settings recorded when it was disabled.
      if (!require_enabled && state.spec && *state.spec == spec) return {};
      return std::unexpected(
          CoreError::gateway("MCP stdio server " + in_quotes(spec.id) + " is disabled"));
    case StdioServerState::Kind::Removed:
      break;
  }
  return std::unexpected(
      CoreError::gateway("MCP stdio server " + in_quotes(spec.id) + " was removed"));
}

Result<std::shared_ptr<StdioClientSlot>> StdioClientManager::get_or_create_stdio_slot(
    const std::string& id) {
  std::lock_guard lock(clients_mutex_);
  // Tested under the map lock, while `take_all_for_exit` sets the flag before it takes that lock.
  // A slot is therefore either inserted in time to be taken, or refused here.
  if (shutting_down_.load())
    return std::unexpected(CoreError::gateway("MCP stdio client manager is shutting down"));
  auto& slot = clients_[id];
  if (!slot) slot = std::make_shared<StdioClientSlot>();
  return slot;
}

Result<void> StdioClientManager::check_slot_connected(const StdioClientSlot& slot,
                                                      std::string_view id) {
  if (slot.disconnected.load()) return disconnected(id);
  return {};
}

Result<void> StdioClientManager::check_stdio_generation(const std::string& id,
                                                        std::uint64_t expected) {
  if (current_stdio_generation(id) != expected) return disconnected(id);
  return {};
}

// Reuses the slot's client when it is alive, was opened with equal launch settings and its
// process, if there is one, has not exited. Otherwise it closes what is left and opens a new
// connection.
McpResult<std::shared_ptr<StdioMcpClient>> StdioClientManager::connect_stdio_mcp_server(
    StdioClientSlot& slot, const StdioLaunchSpec& spec, const WaitLimit& limit) {
  bool had_process = false;
  {
    std::lock_guard lock(slot.process_mutex);
    had_process = slot.process != nullptr;
  }
  if (slot.client && slot.client->alive() && slot.spec && *slot.spec == spec) {
    std::shared_ptr<StdioChild> process;
    {
      // Only the pointer is copied under the lock: `stop_stdio_process` may empty the slot's
      // handle from another thread without holding `state`, and the copy keeps the process object
      // valid meanwhile.
      std::lock_guard lock(slot.process_mutex);
      process = slot.process;
    }
    if (!process || !process->try_wait()) return slot.client;
  }
  // The remains go first, so that one id does not have two servers running. A close error ends
  // this attempt, but the slot has been emptied by then and the next attempt opens afresh.
  if (slot.client || had_process) {
    if (auto closed = close_mcp_stdio_client(slot, spec.id); !closed)
      return std::unexpected(closed.error());
  }

  slot.spec.reset();
  std::stop_source signal;
  {
    // The signal is published and the flag tested under one lock. A closer sets the flag first and
    // then takes this lock to cancel, so either it finds the signal or the test here sees the
    // flag; in the other order a connect could miss its cancellation.
    std::lock_guard lock(slot.pending_mutex);
    slot.pending_connect = signal;
    if (auto ok = check_slot_connected(slot, spec.id); !ok) return std::unexpected(ok.error());
  }
  auto opened = open_stdio_connection(spec, signal.get_token(), limit);
  if (!opened) {
    std::lock_guard lock(slot.pending_mutex);
    slot.pending_connect.reset();
    return std::unexpected(opened.error());
  }
  slot.spec = spec;
  // Declared outside the block so that a replaced handle is dropped after `process_mutex` is
  // released, since dropping it may end a process.
  std::shared_ptr<StdioChild> old_process;
  {
    std::lock_guard lock(slot.process_mutex);
    old_process = std::exchange(slot.process, opened->process);
  }
  slot.client = opened->client;
  // The process is already stored in the slot, so the next connect sees it and closes it before it
  // opens another.
  if (!slot.client)
    return std::unexpected(
        CoreError::gateway("MCP stdio connection was not initialized for " + in_quotes(spec.id)));
  return slot.client;
}

// ----------------------------------------------------------------- closing

void StdioClientManager::cancel_pending_connect(StdioClientSlot& slot) {
  // The signal is taken out under the lock but fired after it, because `request_stop` runs the
  // registered stop callbacks on this thread. A second call finds nothing and does nothing.
  std::optional<std::stop_source> signal;
  {
    std::lock_guard lock(slot.pending_mutex);
    signal = std::exchange(slot.pending_connect, std::nullopt);
  }
  if (signal) signal->request_stop();
}

// Ends the process before the client and reports both failures, the client's first. Slot fields
// are emptied along the way, so a repeated call finds nothing to close and succeeds.
Result<void> StdioClientManager::close_mcp_stdio_client(StdioClientSlot& slot,
                                                        std::string_view id) {
  cancel_pending_connect(slot);
  slot.spec.reset();
  // Needed even after `close_active_stdio_connection` has stopped a process: a connect that was
  // finishing at that moment may have stored a new one since.
  Result<void> stopped = stop_stdio_process(slot, id);
  std::shared_ptr<StdioMcpClient> client = std::exchange(slot.client, nullptr);
  if (!client) return stopped;
  Result<void> closed;
  auto outcome = client->close(limits_.close_client);
  switch (outcome.kind) {
    case StdioMcpClient::CloseOutcome::Kind::Normal:
      break;
    case StdioMcpClient::CloseOutcome::Kind::TaskFailure:
      closed = std::unexpected(CoreError::gateway("MCP stdio connection " + in_quotes(id) +
                                                  " closed after task failure: " + outcome.detail));
      break;
    case StdioMcpClient::CloseOutcome::Kind::Failed:
      closed = std::unexpected(CoreError::gateway("Failed to close MCP stdio connection " +
                                                  in_quotes(id) + ": " + outcome.detail));
      break;
    case StdioMcpClient::CloseOutcome::Kind::TimedOut:
      closed = std::unexpected(
          CoreError::gateway("Timed out after " + seconds_text(limits_.close_client) +
                             " closing MCP stdio connection " + in_quotes(id)));
      break;
  }
  return join_errors(std::move(closed), std::move(stopped));
}

Result<void> StdioClientManager::stop_stdio_process(StdioClientSlot& slot, std::string_view id,
                                                    std::stop_token stop) {
  std::shared_ptr<StdioChild> process;
  {
    std::lock_guard lock(slot.process_mutex);
    // Taking the handle out makes one caller responsible for the process; a second caller finds
    // none and returns success.
    process = std::exchange(slot.process, nullptr);
  }
  if (!process) return {};
  // A stdio server ends when its input closes.
  process->close_stdin();
  const auto deadline = std::chrono::steady_clock::now() + limits_.stop_process;
  // Waits in slices of at most 100 ms so that a stop request is noticed soon. With 250 ms left the
  // waits are 100, 100 and about 50. A stop request or the deadline leads to forced termination.
  while (!stop.stop_requested()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    if (process->wait_for(std::min(left, std::chrono::milliseconds(100)))) return {};
  }
  return terminate_mcp_process(*process, id);
}

Result<void> StdioClientManager::remove_stdio_client(const std::string& id) {
  {
    std::lock_guard lock(generations_mutex_);
    // Raised even when there is no slot, so that a user who has read the old number but not yet
    // made its slot is refused too.
    ++generations_[id];
  }
  std::shared_ptr<StdioClientSlot> slot;
  {
    std::lock_guard lock(clients_mutex_);
    if (auto it = clients_.find(id); it != clients_.end()) {
      slot = std::move(it->second);
      clients_.erase(it);
      // Set before the close below cancels the pending connect, the order
      // `connect_stdio_mcp_server` relies on. The close itself runs after the map lock is
      // released, as it may wait for seconds.
      slot->disconnected.store(true);
    }
  }
  if (!slot) return {};
  return close_active_stdio_connection(*slot, id);
}

Result<void> StdioClientManager::close_active_stdio_connection(StdioClientSlot& slot,
                                                               std::string_view id,
                                                               std::stop_token stop) {
  // These two steps run without the `state` lock on purpose: its holder may be connecting or
  // waiting for an answer, and ending the process lets it fail and release the lock.
  cancel_pending_connect(slot);
  Result<void> stopped = stop_stdio_process(slot, id, stop);
  Result<void> closed;
  auto guard = slot.state.lock(WaitLimit::within(limits_.close_lock, stop));
  // Without the lock the client must not be touched, so it stays in the slot and only the error is
  // reported.
  if (!guard) {
    closed = std::unexpected(
        CoreError::gateway("Timed out after " + seconds_text(limits_.close_lock) +
                           " waiting to close active MCP stdio connection " + in_quotes(id)));
  } else {
    closed = close_mcp_stdio_client(slot, id);
  }
  return join_errors(std::move(closed), std::move(stopped));
}

// --------------------------------------------------- configuration changes

StdioClientManager::OperationGuard StdioClientManager::lock_stdio_server_operations(
    const std::string& id) {
  std::shared_ptr<std::mutex> mutex;
  {
    std::lock_guard lock(operation_locks_mutex_);
    auto& entry = operation_locks_[id];
    if (!entry) entry = std::make_shared<std::mutex>();
    mutex = entry;
  }
  // The wait for the operation lock happens here, after the map lock is released, so a long
  // operation on one server does not hold up the others.
  return OperationGuard(std::move(mutex));
}

Result<void> StdioClientManager::record_stdio_server_state(const std::string& id,
                                                           StdioServerState state) {
  std::lock_guard lock(states_mutex_);
  auto it = states_.find(id);
  // Removal is final: a refresh or disable that arrives later cannot bring the id back.
  if (it != states_.end() && it->second.kind == StdioServerState::Kind::Removed)
    return std::unexpected(
        CoreError::gateway("MCP stdio server " + in_quotes(id) + " was removed"));
  states_.insert_or_assign(id, std::move(state));
  return {};
}

Result<void> StdioClientManager::mark_stdio_server_removed(const std::string& id) {
  {
    std::lock_guard lock(states_mutex_);
    // Recorded before the connection is closed, so that no user can pass the currency check and
    // reconnect in between.
    states_.insert_or_assign(id, StdioServerState::removed());
  }
  return remove_stdio_client(id);
}

Result<void> StdioClientManager::disable_stdio_client(const std::optional<StdioLaunchSpec>& spec,
                                                      const std::string& server_id) {
  if (spec) {
    if (auto valid = validate_stdio_launch_spec(*spec); !valid) return valid;
    if (spec->id != server_id)
      return std::unexpected(CoreError::gateway("MCP stdio launch ID " + in_quotes(spec->id) +
                                                " does not match disabled server " +
                                                in_quotes(server_id)));
  }
  // The state comes before the removal here as well, and if it cannot be recorded the connection
  // is left alone.
  if (auto recorded = record_stdio_server_state(server_id, StdioServerState::disabled(spec));
      !recorded)
    return recorded;
  return remove_stdio_client(server_id);
}

std::expected<void, std::string> StdioClientManager::refresh_stdio_client_for_server(
    const McpServer& server, bool restart) {
  auto spec = stdio_launch_spec(server);
  Result<void> result;
  // A server with another transport or a blank command is treated like a disabled one; its empty
  // settings then match no user's.
  if (!server.enabled || !spec) {
    result = disable_stdio_client(spec, server.id);
  } else if (auto valid = validate_stdio_launch_spec(*spec); !valid) {
    result = valid;
  } else if (auto recorded = record_stdio_server_state(spec->id, StdioServerState::active(*spec));
             !recorded) {
    result = recorded;
  } else if (restart) {
    result = remove_stdio_client(spec->id);
  }
  if (!result) return std::unexpected(result.error().display());
  return {};
}

// ---------------------------------------------------------------- shutdown

std::vector<std::pair<std::string, std::shared_ptr<StdioClientSlot>>>
StdioClientManager::take_all_for_exit() {
  // Set before the lock is taken, so that no slot can be added once the map has been emptied.
  shutting_down_.store(true);
  std::lock_guard lock(clients_mutex_);
  std::vector<std::pair<std::string, std::shared_ptr<StdioClientSlot>>> taken;
  for (auto& [id, slot] : clients_) {
    slot->disconnected.store(true);
    taken.emplace_back(id, std::move(slot));
  }
  clients_.clear();
  return taken;
}

std::optional<std::string> StdioClientManager::close_one_stdio_client_at_exit(
    const std::string& id, StdioClientSlot& slot, std::stop_token stop) {
  auto closed = close_active_stdio_connection(slot, id, std::move(stop));
  if (closed) return std::nullopt;
  return id + ": " + closed.error().display();
}

Result<void> StdioClientManager::close_mcp_stdio_clients() {
  auto taken = take_all_for_exit();
  std::vector<std::future<std::optional<std::string>>> closing;
  // Each slot is closed on its own thread, so the time limits overlap instead of adding up. The
  // tasks refer to elements of `taken`, which must stay unchanged until every future is done.
  for (auto& [id, slot] : taken)
    closing.push_back(std::async(std::launch::async, [this, &id = id, &slot = slot] {
      return close_one_stdio_client_at_exit(id, *slot);
    }));
  std::string errors;
  // Read in map order, not in order of finishing, so the text is stable: failures of "a" and "b"
  // give "a: ...; b: ...".
  for (auto& future : closing) {
    if (auto error = future.get()) {
      if (!errors.empty()) errors += "; ";
      errors += *error;
    }
  }
  if (errors.empty()) return {};
  return std::unexpected(CoreError::gateway("Failed to close stdio MCP connections: " + errors));
}

std::optional<StdioServerState> StdioClientManager::recorded_state_for_testing(
    const std::string& id) {
  std::lock_guard lock(states_mutex_);
  auto it = states_.find(id);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<StdioClientSlot> StdioClientManager::slot_for_testing(const std::string& id) {
  std::lock_guard lock(clients_mutex_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

}  // namespace tarsk::core::mcp
