#pragma once

// The start-up watchdog: a thread that watches the start-up record from the
// beginning of the process. While start-up is unfinished it logs a
// heartbeat with the current phase every two seconds; once start-up has
// taken 15 seconds and the main window is meant to be seen, it shows the
// slow-start message once (on a thread of its own, so the watchdog keeps
// going). It ends when start-up tracking finishes or its owner stops it.
//
// Time and sleeping are injectable so that tests run the loop on a fake
// clock without waiting.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/startup_diagnostics/startup_phase.hpp"

namespace tarsk::app {

struct WatchdogOptions {
  std::chrono::milliseconds heartbeat_interval{2000};
  std::chrono::milliseconds poll_interval{250};
  // The watchdog's own clock; by default the steady clock.
  SteadyNow now;
  // Sleeps for the poll interval; by default the thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Shows the slow-start message; by default a detached thread runs
  // `show_slow_startup_dialog`.
  std::function<void(const StartupPhase&)> launch_slow_dialog;
};

class StartupWatchdog {
 public:
  StartupWatchdog() = default;
  StartupWatchdog(StartupWatchdog&&) noexcept = default;
  // Stops the watchdog held before taking over the other one.
  StartupWatchdog& operator=(StartupWatchdog&& other) noexcept;
  // Stopping is what releasing the handle does.
  ~StartupWatchdog();

  void stop();

 private:
  friend StartupWatchdog start_startup_watchdog(const StartupPhase&, WatchdogOptions);
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> panicked_;
  std::thread thread_;
};

StartupWatchdog start_startup_watchdog(const StartupPhase& startup, WatchdogOptions options = {});

// Sets the stop flag, waits for the thread, and logs "Tarsk startup watchdog
// thread panicked" when the thread ended by an exception.
inline void stop_startup_watchdog(StartupWatchdog& watchdog) { watchdog.stop(); }

// The thread body; returns when stopped or when start-up tracking finished.
void startup_watchdog_loop(const StartupPhase& startup, const std::atomic<bool>& stop,
                           const WatchdogOptions& options);

// The body of the slow-start message thread: the "slowStartup" message with
// the current phase and the log path, unless start-up has finished.
void show_slow_startup_dialog(const StartupPhase& startup);

}  // namespace tarsk::app
