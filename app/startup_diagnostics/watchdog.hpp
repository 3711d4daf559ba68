#pragma once

// The start-up watchdog: a thread that watches the start-up record from the
// beginning of the process. While start-up is unfinished it logs a
// heartbeat with the current phase every two seconds; once start-up has
// taken 15 seconds and the main window is meant to be seen, it shows the
// slow-start message once (on a thread of its own, so the watchdog keeps
// going). It ends when start-up tracking finishes or its owner stops it.
// The `StartupWatchdog` handle owns both threads: stopping it joins the
// watchdog, then takes the slow-start message down and joins its thread.
//
// Time and sleeping are injectable so that tests run the loop on a fake
// clock without waiting.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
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
  // Shows the slow-start message. `start_startup_watchdog` leaves it empty
  // to run `show_slow_startup_dialog` on a thread owned by the watchdog;
  // `startup_watchdog_loop` alone shows an empty one on the watchdog thread.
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
  class SlowDialog;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> panicked_;
  std::shared_ptr<SlowDialog> dialog_;
  std::thread thread_;
};

StartupWatchdog start_startup_watchdog(const StartupPhase& startup, WatchdogOptions options = {});

// Sets the stop flag, waits for the thread, and logs "Tarsk startup watchdog
// thread panicked" when the thread ended by an exception; then stops and
// joins the slow-start message's thread.
inline void stop_startup_watchdog(StartupWatchdog& watchdog) { watchdog.stop(); }

// The thread body; returns when stopped or when start-up tracking finished.
void startup_watchdog_loop(const StartupPhase& startup, const std::atomic<bool>& stop,
                           const WatchdogOptions& options);

// The body of the slow-start message thread: the "slowStartup" message with
// the current phase and the log path, unless start-up has finished or
// `stop` was requested; a stop requested while it is shown takes it down.
void show_slow_startup_dialog(const StartupPhase& startup, std::stop_token stop = {});

}  // namespace tarsk::app
