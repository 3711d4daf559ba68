#pragma once

// SIGINT and SIGTERM end the program in order: the main loop exits (without
// an exit request that the tray rules could prevent), the run-event handler
// sees the Exit event and `MainLoop::run` returns.
//
//   platform::block_exit_signals();          // first thing in main, before any thread
//   ...
//   platform::ExitSignalWatcher watcher(loop);
//   int code = loop.run(on_run_event);

#include <thread>

namespace tarsk::platform {

class MainLoop;

// Blocks SIGINT and SIGTERM in the calling thread; threads started after
// inherit the mask, so only the watcher receives them. SIGPIPE is ignored
// (a peer that closes a socket or pipe gives an error value instead).
void block_exit_signals();

// The exit code for an ended-by-signal exit: 128 + the signal number.
int exit_code_for_signal(int signal);

// A thread that waits for SIGINT or SIGTERM and ends the loop with
// `exit_code_for_signal`. The destructor stops the thread.
class ExitSignalWatcher {
 public:
  explicit ExitSignalWatcher(MainLoop& loop);
  ~ExitSignalWatcher();
  ExitSignalWatcher(const ExitSignalWatcher&) = delete;
  ExitSignalWatcher& operator=(const ExitSignalWatcher&) = delete;

 private:
  std::jthread thread_;
  int wake_fd_ = -1;
};

}  // namespace tarsk::platform
