#pragma once

// Coalesced writing of `window-state.json`. A drag of the main window brings
// a burst of move and resize events; writing the file for each of them would
// rewrite it hundreds of times a second. The writer keeps the newest state in
// memory and writes it once the events have paused for `quiet`, and at the
// latest `max_delay` after the first unwritten state, so that a long drag is
// still saved now and then. `flush` writes at once (at exit, before the
// window is destroyed).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/window_lifecycle/window_state_file.hpp"

namespace tarsk::app {

// A clock and one-shot timers. `run_after` runs `task` once, on a thread of
// the service's choosing, no earlier than `delay` from now. Tests use a
// manual implementation that fires when the test advances its clock.
class TimerService {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TimerService() = default;
  virtual Clock::time_point now() = 0;
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// The program's timer service: one thread, started by the first task, that
// runs due tasks in order of their time. Tasks still waiting when the
// service is destroyed are dropped.
class ThreadTimerService final : public TimerService {
 public:
  ThreadTimerService();
  ~ThreadTimerService() override;
  ThreadTimerService(const ThreadTimerService&) = delete;
  ThreadTimerService& operator=(const ThreadTimerService&) = delete;

  Clock::time_point now() override { return Clock::now(); }
  void run_after(std::chrono::milliseconds delay, std::function<void()> task) override;

 private:
  struct Entry {
    Clock::time_point due;
    std::uint64_t seq;
    std::function<void()> task;
  };
  void loop(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<Entry> entries_;  // a heap ordered by (due, seq)
  std::uint64_t next_seq_ = 0;
  std::jthread thread_;  // under mutex_
};

struct WindowStateWriterOptions {
  std::chrono::milliseconds quiet{400};
  std::chrono::milliseconds max_delay{2000};
};

class WindowStateWriter {
 public:
  // Writes `window-state.json` in `folder`, timed by `timers`.
  WindowStateWriter(std::filesystem::path folder, std::shared_ptr<TimerService> timers,
                    WindowStateWriterOptions options = {});
  // Writes what is still pending.
  ~WindowStateWriter();
  WindowStateWriter(const WindowStateWriter&) = delete;
  WindowStateWriter& operator=(const WindowStateWriter&) = delete;

  const std::filesystem::path& folder() const;

  // The newest state: the last one handed to `save` in this process (written
  // or not), else the file's.
  std::optional<PersistedWindowState> current() const;

  // Records `state` as the newest and arranges its write. Thread-safe.
  void save(const PersistedWindowState& state);

  // Writes the pending state now, if there is one. Write failures are
  // dropped (the next save writes a whole file again).
  void flush();

  // How many times the file has been written; for tests.
  std::size_t writes_for_testing() const;

 private:
  struct Shared;
  static void on_timer(const std::shared_ptr<Shared>& shared);
  // Owned here rather than by `Shared`, so that the timer service is never
  // destroyed on its own thread by a task that held the last `Shared`.
  std::shared_ptr<TimerService> timers_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarsk::app
