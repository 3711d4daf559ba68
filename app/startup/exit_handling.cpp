/*
 * Decides whether an exit may go ahead and, once it does, shuts the program's parts down in order.
 * An exit request only consults the flags in AppState; the final exit event closes the MCP clients
 * within a limit, then stops the agents and the toolbar, clears the session marker, saves the
 * window state and ends the child processes last. The force_quit command sets the flag that lets
 * its own request through.
 */
#include "app/startup/exit_handling.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "acp-client/runtime/acp_runtime.hpp"
#include "app/dispatch/app_handle.hpp"
#include "app/startup_diagnostics/crash_session.hpp"
#include "app/startup_diagnostics/log_fields.hpp"
#include "app/state/managed_state.hpp"
#include "app/window_lifecycle/main_window.hpp"
#include "base/log.hpp"
#include "base/process/child_process.hpp"
#include "platform/main_loop.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kTarget = "tarsk_lib";

}  // namespace

bool should_prevent_exit(bool webview_released, bool quit_requested,
                         std::optional<std::int32_t> exit_code) {
  // An exit is held back only when the webview was released and nobody asked to quit. With
  // released true, quit false and no exit code the result is true; the restart code turns it to
  // false, so a restart is not blocked.
  if (!webview_released || quit_requested) return false;
  if (exit_code && *exit_code == platform::kRestartExitCode) return false;
  return true;
}

core::Result<void> close_mcp_stdio_clients(McpStdioClients& clients, std::stop_token stop) {
  std::vector<McpStdioClients::TakenConnection> taken = clients.take_all_for_exit();
  std::vector<std::future<core::Result<void>>> closing;
  closing.reserve(taken.size());
  for (auto& connection : taken) {
    // Each connection closes on a thread of its own, so the total wait is near that of the slowest
    // one, not the sum. Exceptions become errors inside the task; otherwise get() would rethrow
    // the first and the other failures would go unreported.
    closing.push_back(
        std::async(std::launch::async, [close = connection.close, stop]() -> core::Result<void> {
          try {
            return close ? close(stop) : core::Result<void>{};
          } catch (const std::exception& e) {
            return std::unexpected(core::CoreError::gateway(e.what()));
          } catch (...) {
            return std::unexpected(core::CoreError::gateway("unknown error"));
          }
        }));
  }
  std::string errors;
  for (std::size_t i = 0; i < closing.size(); ++i) {
    auto result = closing[i].get();
    if (result) continue;
    if (!errors.empty()) errors += "; ";
    // Futures were added in the order of taken, so index i names the right server. Two failures
    // read as "a: first; b: second".
    errors += taken[i].server_id + ": " + result.error().display();
  }
  if (errors.empty()) return {};
  return std::unexpected(
      core::CoreError::gateway("Failed to close stdio MCP connections: " + errors));
}

McpCloseOutcome close_mcp_stdio_clients_at_exit(std::shared_ptr<McpStdioClients> clients,
                                                std::chrono::milliseconds limit) {
  if (!clients) return McpCloseOutcome::Closed;
  std::mutex mutex;
  std::condition_variable done_cv;
  std::optional<core::Result<void>> result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Declared after what it writes, so it is joined before they go.
  std::jthread closing([&](std::stop_token stop) {
    auto closed = close_mcp_stdio_clients(*clients, std::move(stop));
    std::lock_guard lock(mutex);
    result = std::move(closed);
    done_cv.notify_all();
  });

  std::unique_lock lock(mutex);
  // The predicate also covers a result stored before the wait begins, when the notification has
  // already passed.
  if (!done_cv.wait_until(lock, deadline, [&] { return result.has_value(); })) {
    lock.unlock();
    base::log::warn(kTarget, "Timed out closing all MCP stdio clients during exit");
    // The limit decides when a stop is asked for. The token reaches each close callback, and the
    // function returns once the thread has finished.
    closing.request_stop();
    return McpCloseOutcome::TimedOut;  // `closing` is joined on the way out
  }
  if (!*result) {
    std::string error = result->error().display();
    lock.unlock();
    base::log::warn(
        kTarget, "{}",
        log_line("Could not close all MCP stdio clients during exit", {{"error", error}}));
    return McpCloseOutcome::Failed;
  }
  return McpCloseOutcome::Closed;
}

void on_run_event(const AppHandle& app, platform::RunEvent& event, const ExitOptions& options) {
  if (event.kind() == platform::RunEventKind::ExitRequested) {
    auto state = managed<AppState>(app);
    if (!state) return;
    if (should_prevent_exit(state->webview_released.load(), state->quit_requested.load(),
                            event.code()))
      event.prevent_exit();
    return;
  }

  // Exit.
  if (auto state = managed<AppState>(app)) {
    close_mcp_stdio_clients_at_exit(state->mcp_stdio_clients, options.mcp_close_limit);
    // The external agents' processes end with their connection tasks.
    acp::shutdown_acp_runtime_at_exit();
    if (auto toolbar = state->selection_toolbar_runtime) toolbar->shutdown("application_exit");
  }
  if (auto crash = managed<CrashDiagnosticsState>(app)) {
    if (auto cleared = clear_session_marker(*crash); !cleared) {
      base::log::error(kTarget, "{}",
                       log_line("Could not clear Tarsk clean-exit session marker",
                                {{"error", cleared.error()}}));
    }
  }
  // A main-window rebuild still running fails now that the loop has stopped.
  join_main_window_rebuild(app);
  // The last geometry change before quitting may still wait in the writer.
  flush_window_state(app);
  // MCP servers, external agents and tools run in process groups of their
  // own; whatever is left of them ends with the program.
  base::process::terminate_all_children(options.child_grace);
}

std::vector<CommandSpec> exit_commands() {
  return {task_command("force_quit", [](CommandContext& ctx) -> CommandResult {
    auto state = ctx.app_state();
    if (!state) return std::unexpected(state.error());
    (*state)->quit_requested.store(true);
    // The quit flag is stored before this call so that the exit request it causes is not
    // prevented. Without a loop only the flag is set, and the command still succeeds.
    if (auto* loop = ctx.app().loop) loop->request_exit(0);
    return CommandOutput();
  })};
}

}  // namespace tarsk::app
