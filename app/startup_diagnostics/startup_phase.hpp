#pragma once

// Start-up phase tracking: one shared record of where start-up is (the
// current phase, when start-up and the phase began, whether tracking is
// over), read by the watchdog and by the failure report.
//
// The record is finished by the first of: the interface reporting that its
// first screen is on view (`finish_startup_presented`), the user hiding the
// main window before that (`cancel_startup_monitoring`), or a start-up
// failure (`report_startup_failure`). Phase changes are ignored afterwards
// and only the first failure of a start reaches the user.
//
// The lock of the record is held only for field reads and writes, never while
// logging or while a message is shown. The two flags are plain atomics.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::platform {
class Notifier;
}

namespace tarsk::app {

inline constexpr std::string_view kStartupStateTarget = "tarsk_lib::startup_diagnostics::state";
inline constexpr std::string_view kStartupDiagnosticsTarget = "tarsk_lib::startup_diagnostics";

using SteadyTime = std::chrono::steady_clock::time_point;
// The monotonic clock of the record; tests inject their own.
using SteadyNow = std::function<SteadyTime()>;

enum class StartupSurface { App, Error };

struct StartupState {
  std::string phase;
  SteadyTime started_at;
  SteadyTime phase_started_at;
  bool finished = false;
  bool monitoring_cancelled = false;
  std::optional<StartupSurface> presented_surface;
};

struct StartupSnapshot {
  std::string phase;
  std::chrono::milliseconds elapsed{0};
  std::chrono::milliseconds phase_elapsed{0};
  bool finished = false;
};

// The record behind its lock, with the clock it measures by.
class StartupRecord {
 public:
  StartupRecord(std::string initial_phase, SteadyNow now);

  SteadyTime now() const { return now_(); }
  // Runs `f(state)` under the lock.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }

 private:
  SteadyNow now_;
  std::mutex mutex_;
  StartupState state_;
};

// Where start-up messages go and which log file they name. Without a
// notifier the messages are only logged.
struct StartupMessageSink {
  std::shared_ptr<platform::Notifier> notifier;
  std::string log_path;
  // The locale tag the message language is chosen from; none reads the
  // process environment (LC_ALL, LC_MESSAGES, LANG).
  std::optional<std::string> locale_for_testing;
};

// The shared start-up handle; copies share every member.
struct StartupPhase {
  std::shared_ptr<StartupRecord> state;
  std::shared_ptr<std::atomic<bool>> slow_dialog_shown;
  std::shared_ptr<std::atomic<bool>> startup_window_hidden;
  std::shared_ptr<StartupMessageSink> messages;
};

// A start-up failure: its display text and the display texts of its causes,
// outermost first.
struct StartupError {
  std::string display;
  std::vector<std::string> causes;
};

// Creates the record with both instants now and both flags false; logs
// "Tarsk startup phase started".
StartupPhase new_startup_phase(std::string_view initial_phase, SteadyNow now = {});

void set_startup_phase(const StartupPhase& startup, std::string_view phase);
StartupSnapshot startup_snapshot(StartupRecord& state);
std::string startup_phase_text(StartupRecord& state);

// The user hid or closed the main window before it was reported presented.
void cancel_startup_monitoring(StartupRecord& state);

// The interface reported its first screen; tracking ends. Returns false when
// tracking had already finished.
bool finish_startup_presented(StartupRecord& state, StartupSurface surface);

// The error's display text and its causes joined with " | caused by: ".
std::string startup_error_chain(const StartupError& error);

// Logs the failure and, when it is the first failure while start-up is
// unfinished, shows the localized "nativeFailure" message (which blocks the
// calling thread until it is dismissed).
void report_startup_failure(const StartupPhase& startup, const StartupError& error);

// The set-up step of a diagnostic marker: moves the phase of the process
// slot's record (when filled) to "plugin setup: {marker}" and logs
// "Tarsk diagnostic plugin setup reached".
void mark_plugin_setup(std::string_view marker);

// The process-wide slot, filled at most once. Returns false (and logs
// "Tarsk process startup phase was already installed") when it was full.
bool install_process_startup_phase(const StartupPhase& startup);
std::optional<StartupPhase> process_startup_phase();
void reset_process_startup_phase_for_testing();

// Whole milliseconds of a duration.
std::int64_t whole_millis(std::chrono::steady_clock::duration d);

}  // namespace tarsk::app
