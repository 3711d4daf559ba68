#pragma once

// The Linux host of the shell, assembled: the main loop, the worker pool,
// the headless window, tray and notifier hosts, the command dispatcher and
// the bridge that feeds it (and carries events out). The program builds its
// one in `run` (app/startup/run.cpp); tests and the benchmark build one with
// a table of their own.
//
//   platform::block_exit_signals();       // first thing in main, before any thread
//   auto host = ShellHost::start({.home = home}, build_command_table());
//   ... set-up: (*host)->app() reaches loop, workers, events, windows, tray, notifier, states
//   return (*host)->run(on_run_event);    // the main thread becomes the loop thread
//
// The program builds in two steps, since its bridge must not start (nor
// write bridge.json) before the single-instance lock is known to be its own:
// `create` builds everything but the bridge, `start_bridge` starts it.
//
// Invocations arrive on the bridge's thread and are posted to the loop; there
// the invoke filter (the shell's own "plugin:" commands) sees each first,
// then the dispatcher runs the synchronous commands and hands the others to
// the worker pool.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/app_handle.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/host.hpp"
#include "platform/main_loop.hpp"
#include "platform/media_route.hpp"

namespace tarsk::platform {
class Bridge;
class HeadlessWindowHost;
class HeadlessTrayHost;
class WorkerPool;
}  // namespace tarsk::platform

namespace tarsk::app {

struct ShellHostOptions {
  // The home folder: bridge.json goes there. Empty writes none.
  std::filesystem::path home;
  // bridge.json is written by `publish_bridge` rather than when the bridge
  // starts.
  bool publish_bridge_later = false;
  // Worker threads for commands and background tasks; 0 picks the hardware
  // concurrency (at least 4). The pool has one more, which runs the
  // bridge's loop (a different one from time to time).
  std::size_t workers = 0;
  // Events kept for replay on /events.
  std::size_t event_buffer = 4096;
  // The state records; null uses the process's `managed_state()`.
  ManagedState* states = nullptr;
  // The configuration's window entries; empty stands for the main window's.
  std::vector<platform::WindowConfig> windows;
  // The interface's files the bridge serves, and the policy of its pages
  // (empty: no policy header).
  platform::EmbeddedAssetTable assets = platform::embedded_asset_table();
  std::string content_security_policy;
  // The notifier; null builds a headless one.
  std::shared_ptr<platform::Notifier> notifier;
  // For the headless notifier built here: echo messages and notifications on
  // standard error.
  bool echo_messages = true;
  // Sees each invocation before the dispatcher (on the main loop).
  InvokeFilter invoke_filter;
  // Sees every invocation, task commands included (on the bridge's thread).
  InvocationWatch invocation_watch;
  // The commands the filter answers ("plugin:{plugin}|{command}"), offered
  // beside the table's when a name is not found.
  std::vector<std::string> filter_command_names;
  // Every invocation passes it first; none: all pass at once.
  std::shared_ptr<ReadinessGate> readiness;
  // End the loop on SIGINT and SIGTERM while `run` runs (call
  // `platform::block_exit_signals()` before starting any thread).
  bool watch_signals = false;
  // Answers the bridge's media route; runs on the worker pool, never on
  // the bridge's I/O thread. Empty: the route answers 404.
  std::function<platform::MediaResponse(const platform::MediaRequest&)> media;
  // The tray: a StatusNotifierItem on the session bus that
  // DBUS_SESSION_BUS_ADDRESS names when it connects (the program), else the
  // headless tray (tests, or no session bus).
  bool session_bus_tray = false;
  // How long `shutdown` waits for command tasks still running; none waits
  // for every one. A program about to end passes 0: its tasks end with it.
  std::optional<std::chrono::milliseconds> task_wait_limit;
};

class ShellHost {
 public:
  // Builds everything but the bridge.
  static std::unique_ptr<ShellHost> create(ShellHostOptions options, CommandTable table);
  // `create`, then `start_bridge`.
  static std::expected<std::unique_ptr<ShellHost>, std::string> start(ShellHostOptions options,
                                                                      CommandTable table);
  ~ShellHost();
  ShellHost(const ShellHost&) = delete;
  ShellHost& operator=(const ShellHost&) = delete;

  // Starts the bridge (writing bridge.json in the home folder) and makes it
  // the event sink; events emitted before are dropped, as no interface can
  // be listening yet. Called once.
  std::expected<void, std::string> start_bridge();
  // Writes bridge.json when the bridge started with `publish_bridge_later`
  // (else it is there already). After `start_bridge`.
  std::expected<void, std::string> publish_bridge();

  // The handle given to commands and to the window, tray and exit handlers.
  const AppHandle& app() const { return app_; }

  platform::MainLoop& loop() { return loop_; }
  platform::WorkerPool& workers();
  // After `start_bridge`.
  platform::Bridge& bridge();
  platform::HeadlessWindowHost& windows();
  // The headless tray (the one in use unless the session bus tray connected).
  platform::HeadlessTrayHost& tray();
  platform::Notifier& notifier();
  const CommandTable& table() const { return table_; }

  // Runs the main loop on the calling thread until exit (the run-event
  // handler sees ExitRequested and Exit), then `shutdown`. Returns the exit
  // code.
  int run(platform::MainLoop::RunEventHandler on_run_event = {});

  // Stops the bridge (open requests are dropped, bridge.json removed) and
  // the worker pool, waiting for running tasks as `task_wait_limit` allows.
  // Idempotent.
  void shutdown();

 private:
  struct Parts;
  ShellHost(ShellHostOptions options, CommandTable table);

  ShellHostOptions options_;
  CommandTable table_;
  platform::MainLoop loop_;
  std::unique_ptr<Parts> parts_;
  AppHandle app_;
};

}  // namespace tarsk::app
