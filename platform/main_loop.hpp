#pragma once

// The main (event-loop) thread. The thread that calls `run` becomes the loop
// thread: it runs posted closures one at a time, in order, until the program
// exits. Command invocations, window and tray events and every window
// operation that must happen on the main thread are posted here.
//
// Exit: `request_exit` first offers an ExitRequested run event, which the
// run-event handler may prevent; `exit_now` (signals, a forced quit) skips
// that offer. Either way the loop finishes the closure it is running, stops
// taking new ones, delivers the Exit run event on the loop thread and `run`
// returns the exit code. Closures still queued at exit are dropped unrun.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tarsk::platform {

// The code with which the program restarts itself; an exit request carrying
// it is never prevented.
inline constexpr std::int32_t kRestartExitCode = 2147483647;

enum class RunEventKind { ExitRequested, Exit };

class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::optional<std::int32_t> code) : kind_(kind), code_(code) {}

  RunEventKind kind() const { return kind_; }
  // ExitRequested: the code asked for, if any. Exit: the code the program ends with.
  std::optional<std::int32_t> code() const { return code_; }

  // ExitRequested only: keep running.
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  RunEventKind kind_;
  std::optional<std::int32_t> code_;
  bool prevented_ = false;
};

class MainLoop {
 public:
  using Task = std::function<void()>;
  using RunEventHandler = std::function<void(RunEvent& event)>;

  MainLoop() = default;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Queues a closure for the loop thread. Returns false (and drops it) once
  // the loop has stopped. May be called before `run`; the closures wait.
  bool post(Task task);

  // Runs `task` on the loop thread and waits for it. Runs it directly when
  // called on the loop thread. Returns false when the loop stopped first.
  bool run_and_wait(const Task& task);

  // True on the thread that is running (or ran) the loop.
  bool is_loop_thread() const;

  // Makes the calling thread the loop thread and runs until exit. Returns the
  // exit code. Called once.
  int run(RunEventHandler on_run_event = {});

  // Asks the loop to exit; thread-safe. The run-event handler sees an
  // ExitRequested event carrying `code` (absent stands for 0) and may
  // prevent it.
  void request_exit(std::optional<std::int32_t> code = std::nullopt);

  // Exits without offering the request to the handler; thread-safe.
  void exit_now(std::int32_t code);

  // True once the loop has stopped taking closures.
  bool stopped() const;

  // Closures waiting to run; for tests.
  std::size_t queued_for_testing() const;

 private:
  struct Exit {
    std::int32_t code;
    bool forced;
    std::optional<std::int32_t> requested;
  };

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::deque<Exit> exits_;
  // Closures and exits queued, for the loop to poll without the lock (see
  // platform/spin_wait.hpp).
  std::atomic<std::size_t> pending_{0};
  bool stopped_ = false;
  std::thread::id loop_thread_;
};

}  // namespace tarsk::platform
