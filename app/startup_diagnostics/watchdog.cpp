/*
 * Runs a polling loop on its own thread that reads the start-up record, logs heartbeats and, for a
 * slow visible start, launches one message on a second thread. The handle and the loop's thread
 * share the stop and failure flags and the message's holder by reference counting, so the handle
 * can be moved while the loop runs. Shutdown goes in one order: set the flag, join the loop, then
 * end the message's thread.
 */
#include "app/startup_diagnostics/watchdog.hpp"

#include <exception>
#include <mutex>

#include "app/startup_diagnostics/log_fields.hpp"
#include "app/startup_diagnostics/startup_messages.hpp"
#include "base/log.hpp"

namespace tarsk::app {
namespace {

// Start-up counts as slow from this many whole seconds on (greater than 14).
constexpr std::int64_t kSlowAfterWholeSeconds = 14;

}  // namespace

void startup_watchdog_loop(const StartupPhase& startup, const std::atomic<bool>& stop,
                           const WatchdogOptions& options) {
  SteadyNow now =
      options.now ? options.now : SteadyNow([] { return std::chrono::steady_clock::now(); });
  auto sleep = options.sleep
                   ? options.sleep
                   : std::function<void(std::chrono::milliseconds)>(
                         [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  auto launch = options.launch_slow_dialog
                    ? options.launch_slow_dialog
                    : std::function<void(const StartupPhase&)>(
                          [](const StartupPhase& s) { show_slow_startup_dialog(s); });

  const SteadyTime began = now();
  SteadyTime next_heartbeat = began + options.heartbeat_interval;
  base::log::info(kStartupDiagnosticsTarget, "Tarsk startup watchdog started");

  while (true) {
    if (stop.load()) break;
    sleep(options.poll_interval);
    // Checked on both sides of the sleep: a stop that arrives during it ends the loop before more
    // is logged or shown.
    if (stop.load()) break;
    // What start-up logged and holds is written at least this often: a
    // start that hangs, or is killed, shows its lines up to a poll ago.
    base::log::write_held_lines();

    StartupSnapshot snapshot = startup_snapshot(*startup.state);
    if (snapshot.finished) break;

    // The cast drops the fraction: 14,999 ms counts as 14 and does not pass, 15,000 ms counts as
    // 15 and does.
    if (std::chrono::duration_cast<std::chrono::seconds>(snapshot.elapsed).count() >
            kSlowAfterWholeSeconds &&
        !startup.startup_window_hidden->load()) {
      // Start-up may have ended since the first snapshot, so it is read again just before
      // launching. The exchange lets one caller through, and the flag is claimed only if start-up
      // is still unfinished.
      StartupSnapshot again = startup_snapshot(*startup.state);
      if (!again.finished && !startup.slow_dialog_shown->exchange(true)) launch(startup);
    }

    if (now() >= next_heartbeat) {
      base::log::warn(
          kStartupDiagnosticsTarget, "{}",
          log_line("Tarsk startup watchdog heartbeat",
                   {{"elapsed_ms", static_cast<std::int64_t>(snapshot.elapsed.count())},
                    {"phase_elapsed_ms", static_cast<std::int64_t>(snapshot.phase_elapsed.count())},
                    {"startup_phase", snapshot.phase}}));
      // Stepping from the due time, not from now(), keeps the beats on a fixed grid; after a long
      // sleep the missed ones are logged one per poll.
      next_heartbeat += options.heartbeat_interval;
    }
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now() - began).count();
  base::log::info(kStartupDiagnosticsTarget, "{}",
                  log_line("Tarsk startup watchdog stopped",
                           {{"elapsed_secs", static_cast<std::int64_t>(secs)}}));
}

void show_slow_startup_dialog(const StartupPhase& startup, std::stop_token stop) {
  if (stop.stop_requested()) return;
  StartupSnapshot snapshot = startup_snapshot(*startup.state);
  if (snapshot.finished) return;
  StartupMessageSink sink = startup.messages ? *startup.messages : StartupMessageSink{};
  render_native_startup_message(sink, "slowStartup", {"phase", snapshot.phase},
                                {"logPath", sink.log_path}, std::move(stop));
}

// The slow-start message's thread. The watchdog loop starts it (once); the
// watchdog's owner stops it, which takes the message down, and joins it.
class StartupWatchdog::SlowDialog {
 public:
  void start(const StartupPhase& startup) {
    std::lock_guard lock(mutex_);
    // A thread that has ended but was not joined is still joinable, so a second call does nothing
    // even after the message was closed.
    if (thread_.joinable()) return;
    thread_ = std::jthread([startup](std::stop_token stop) {
      try {
        show_slow_startup_dialog(startup, std::move(stop));
      } catch (const std::exception& e) {
        base::log::error(kStartupDiagnosticsTarget, "Tarsk slow startup message failed: {}",
                         e.what());
      } catch (...) {
        base::log::error(kStartupDiagnosticsTarget, "Tarsk slow startup message failed");
      }
    });
  }

  void stop() {
    // The thread is moved out under the lock and joined after its release, so the mutex is not
    // held while the message is being taken down.
    std::jthread thread;
    {
      std::lock_guard lock(mutex_);
      thread = std::move(thread_);
    }
    // Leaving the scope requests the stop and joins.
  }

 private:
  std::mutex mutex_;
  std::jthread thread_;
};

StartupWatchdog start_startup_watchdog(const StartupPhase& startup, WatchdogOptions options) {
  StartupWatchdog watchdog;
  watchdog.stop_ = std::make_shared<std::atomic<bool>>(false);
  watchdog.panicked_ = std::make_shared<std::atomic<bool>>(false);
  watchdog.dialog_ = std::make_shared<StartupWatchdog::SlowDialog>();
  if (!options.launch_slow_dialog) {
    options.launch_slow_dialog = [dialog = watchdog.dialog_](const StartupPhase& s) {
      dialog->start(s);
    };
  }
  watchdog.thread_ = std::thread([startup, stop = watchdog.stop_, panicked = watchdog.panicked_,
                                  options = std::move(options)] {
    try {
      startup_watchdog_loop(startup, *stop, options);
    } catch (...) {
      // An exception leaving a std::thread would terminate the process; the flag records it until
      // stop() has joined and can log it.
      panicked->store(true);
    }
  });
  return watchdog;
}

// A repeated call, or one on an empty or moved-from handle, finds no joinable thread and no
// message to end. The wait can last the rest of one poll sleep, 250 ms by default.
void StartupWatchdog::stop() {
  if (thread_.joinable()) {
    stop_->store(true);
    thread_.join();
    if (panicked_->load())
      base::log::error(kStartupDiagnosticsTarget, "Tarsk startup watchdog thread panicked");
  }
  // After the watchdog: it can no longer start the message.
  if (dialog_) dialog_->stop();
}

StartupWatchdog& StartupWatchdog::operator=(StartupWatchdog&& other) noexcept {
  if (this != &other) {
    // Needed first: assigning to a std::thread that is still joinable terminates the process.
    stop();
    stop_ = std::move(other.stop_);
    panicked_ = std::move(other.panicked_);
    dialog_ = std::move(other.dialog_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

StartupWatchdog::~StartupWatchdog() { stop(); }

}  // namespace tarsk::app
