#include "app/startup_diagnostics/watchdog.hpp"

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
                    : std::function<void(const StartupPhase&)>([](const StartupPhase& s) {
                        std::thread([s] { show_slow_startup_dialog(s); }).detach();
                      });

  const SteadyTime began = now();
  SteadyTime next_heartbeat = began + options.heartbeat_interval;
  base::log::info(kStartupDiagnosticsTarget, "Tarsk startup watchdog started");

  while (true) {
    if (stop.load()) break;
    sleep(options.poll_interval);
    if (stop.load()) break;

    StartupSnapshot snapshot = startup_snapshot(*startup.state);
    if (snapshot.finished) break;

    if (std::chrono::duration_cast<std::chrono::seconds>(snapshot.elapsed).count() >
            kSlowAfterWholeSeconds &&
        !startup.startup_window_hidden->load()) {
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
      next_heartbeat += options.heartbeat_interval;
    }
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now() - began).count();
  base::log::info(kStartupDiagnosticsTarget, "{}",
                  log_line("Tarsk startup watchdog stopped",
                           {{"elapsed_secs", static_cast<std::int64_t>(secs)}}));
}

void show_slow_startup_dialog(const StartupPhase& startup) {
  StartupSnapshot snapshot = startup_snapshot(*startup.state);
  if (snapshot.finished) return;
  StartupMessageSink sink = startup.messages ? *startup.messages : StartupMessageSink{};
  render_native_startup_message(sink, "slowStartup", {"phase", snapshot.phase},
                                {"logPath", sink.log_path});
}

StartupWatchdog start_startup_watchdog(const StartupPhase& startup, WatchdogOptions options) {
  StartupWatchdog watchdog;
  watchdog.stop_ = std::make_shared<std::atomic<bool>>(false);
  watchdog.panicked_ = std::make_shared<std::atomic<bool>>(false);
  watchdog.thread_ = std::thread([startup, stop = watchdog.stop_, panicked = watchdog.panicked_,
                                  options = std::move(options)] {
    try {
      startup_watchdog_loop(startup, *stop, options);
    } catch (...) {
      panicked->store(true);
    }
  });
  return watchdog;
}

void StartupWatchdog::stop() {
  if (!thread_.joinable()) return;
  stop_->store(true);
  thread_.join();
  if (panicked_->load())
    base::log::error(kStartupDiagnosticsTarget, "Tarsk startup watchdog thread panicked");
}

StartupWatchdog& StartupWatchdog::operator=(StartupWatchdog&& other) noexcept {
  if (this != &other) {
    stop();
    stop_ = std::move(other.stop_);
    panicked_ = std::move(other.panicked_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

StartupWatchdog::~StartupWatchdog() { stop(); }

}  // namespace tarsk::app
