#pragma once

// The Linux host of the shell, assembled: the main loop, the worker pool,
// the headless window, tray and notifier hosts, the command dispatcher and
// the bridge that feeds it (and carries events out). The program builds one
// in `main`; end-to-end style tests and the benchmark build one with a table
// of their own.
//
//   platform::block_exit_signals();       // first thing in main, before any thread
//   auto host = ShellHost::start({.home = home}, build_command_table());
//   ... set-up: (*host)->app() reaches loop, workers, events, windows, tray, notifier, states
//   return (*host)->run(on_run_event);    // the main thread becomes the loop thread
//
// Invocations arrive on the bridge's thread, are posted to the loop, and the
// dispatcher runs the synchronous commands there and hands the others to the
// worker pool.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/dispatch/app_handle.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "platform/main_loop.hpp"

namespace tarsk::platform {
class Bridge;
class HeadlessWindowHost;
class HeadlessTrayHost;
class HeadlessNotifier;
class WorkerPool;
}  // namespace tarsk::platform

namespace tarsk::app {

struct ShellHostOptions {
  // The home folder: bridge.json goes there. Empty writes none.
  std::filesystem::path home;
  // Worker threads; 0 picks the hardware concurrency (at least 4).
  std::size_t workers = 0;
  // Events kept for replay on /events.
  std::size_t event_buffer = 4096;
  // The state records; null uses the process's `managed_state()`.
  ManagedState* states = nullptr;
  // Echo native messages and notifications on standard error.
  bool echo_messages = true;
  // End the loop on SIGINT and SIGTERM while `run` runs (call
  // `platform::block_exit_signals()` before starting any thread).
  bool watch_signals = false;
};

class ShellHost {
 public:
  static std::expected<std::unique_ptr<ShellHost>, std::string> start(ShellHostOptions options,
                                                                      CommandTable table);
  ~ShellHost();
  ShellHost(const ShellHost&) = delete;
  ShellHost& operator=(const ShellHost&) = delete;

  // The handle given to commands and to the window, tray and exit handlers.
  const AppHandle& app() const { return app_; }

  platform::MainLoop& loop() { return loop_; }
  platform::WorkerPool& workers();
  platform::Bridge& bridge();
  platform::HeadlessWindowHost& windows();
  platform::HeadlessTrayHost& tray();
  platform::HeadlessNotifier& notifier();
  const CommandTable& table() const { return table_; }

  // Runs the main loop on the calling thread until exit (the run-event
  // handler sees ExitRequested and Exit), then stops the bridge and the
  // workers. Returns the exit code.
  int run(platform::MainLoop::RunEventHandler on_run_event = {});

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
