#pragma once

// The run-event handler: keeps the program alive in the tray when the shell
// asks to exit while the main window's web view is released, and performs
// the orderly shutdown when the event loop really ends:
//   1. every MCP stdio client is closed, all at once, within 15 seconds;
//   2. the selection toolbar is shut down;
//   3. this session's clean-exit marker is removed;
// and then (so that no child outlives the program) every child process
// group still registered is ended. Signals and `force_quit` end the loop
// without an exit request, so the tray rule never holds them up.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "core/error.hpp"
#include "platform/main_loop.hpp"

namespace tarsk::app {

inline constexpr std::chrono::seconds kMcpCloseTimeout{15};

// Step A: true when the exit request must be prevented: the web view is
// released to the tray, no quit was requested, and the request does not
// carry the restart code.
bool should_prevent_exit(bool webview_released, bool quit_requested,
                         std::optional<std::int32_t> exit_code);

// Takes every connection out of the registry and closes them concurrently,
// handing each close `stop`, and waits for every close to return.
// Success, or Gateway "Failed to close stdio MCP connections: " with the
// failed servers' "{id}: {error display}" joined by "; ", in the order taken.
core::Result<void> close_mcp_stdio_clients(McpStdioClients& clients, std::stop_token stop = {});

enum class McpCloseOutcome { Closed, Failed, TimedOut };

// `close_mcp_stdio_clients` on a thread of its own under a time limit,
// logging the two warnings. At the limit the closes still running are told
// to stop (their stop token) and the thread is joined before returning.
McpCloseOutcome close_mcp_stdio_clients_at_exit(std::shared_ptr<McpStdioClients> clients,
                                                std::chrono::milliseconds limit = kMcpCloseTimeout);

struct ExitOptions {
  std::chrono::milliseconds mcp_close_limit = kMcpCloseTimeout;
  // Grace before child process groups still running are killed.
  std::chrono::milliseconds child_grace = std::chrono::seconds(2);
};

// The handler for `MainLoop::run`. Missing state records (an exit before
// start-up registered them) skip the steps that need them.
void on_run_event(const AppHandle& app, platform::RunEvent& event, const ExitOptions& options = {});

// The `force_quit` command: sets `quit_requested` and ends the loop.
std::vector<CommandSpec> exit_commands();

}  // namespace tarsk::app
