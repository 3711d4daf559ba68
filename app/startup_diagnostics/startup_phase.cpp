/*
 * Keeps the start-up record and turns its changes into log lines and, for a failure, a message to
 * the user. A change is checked and applied in one locked step through with(), which hands back
 * copies of what the log line needs, so that logging happens after the lock is released. The
 * finished flag is the shared gate: presentation, cancellation and failure compete to set it, the
 * first one wins, and phase changes stop from then on. A process-wide slot under its own mutex
 * serves code that has no handle to the record.
 */
#include "app/startup_diagnostics/startup_phase.hpp"

#include "app/startup_diagnostics/log_fields.hpp"
#include "app/startup_diagnostics/startup_messages.hpp"
#include "base/log.hpp"

namespace tarsk::app {
namespace {

// The mutex and the slot are function-local statics, so they are constructed on first use and do
// not depend on the initialization order of other globals.
std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a bare reference, so callers must hold slot_mutex() for as long as they use it.
std::optional<StartupPhase>& slot() {
  static std::optional<StartupPhase> value;
  return value;
}

}  // namespace

// The cast truncates toward zero: 1999 microseconds become 1 millisecond.
std::int64_t whole_millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// An empty clock is replaced here because calling an empty std::function throws.
StartupRecord::StartupRecord(std::string initial_phase, SteadyNow now)
    : now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })) {
  // One reading serves both instants, so until the first phase change the total and the phase time
  // are equal.
  SteadyTime at = now_();
  state_.phase = std::move(initial_phase);
  state_.started_at = at;
  state_.phase_started_at = at;
}

// The sink starts out empty and is shared by all copies of the handle, so a notifier and log path
// filled in later are seen through each of them.
StartupPhase new_startup_phase(std::string_view initial_phase, SteadyNow now) {
  StartupPhase startup{std::make_shared<StartupRecord>(std::string(initial_phase), std::move(now)),
                       std::make_shared<std::atomic<bool>>(false),
                       std::make_shared<std::atomic<bool>>(false),
                       std::make_shared<StartupMessageSink>()};
  base::log::info(kStartupStateTarget, "{}",
                  log_line("Tarsk startup phase started", {{"startup_phase", initial_phase}}));
  return startup;
}

void set_startup_phase(const StartupPhase& startup, std::string_view phase) {
  if (!startup.state) return;
  StartupRecord& record = *startup.state;
  SteadyTime now = record.now();
  struct Change {
    std::string previous;
    std::int64_t elapsed_ms;
    std::int64_t previous_elapsed_ms;
  };
  // Check and update share one locked step, so two threads setting the same phase cannot both
  // report the change.
  std::optional<Change> change = record.with([&](StartupState& state) -> std::optional<Change> {
    // Repeating the current phase does not restart its timer.
    if (state.finished || state.phase == phase) return std::nullopt;
    // Both durations are taken before phase_started_at is overwritten; afterwards the previous
    // phase would seem to have lasted 0 ms. The old name can be moved out because the next
    // statement assigns a new one.
    Change c{std::move(state.phase), whole_millis(now - state.started_at),
             whole_millis(now - state.phase_started_at)};
    state.phase = std::string(phase);
    state.phase_started_at = now;
    return c;
  });
  if (!change) return;
  base::log::info(kStartupStateTarget, "{}",
                  log_line("Tarsk startup phase changed",
                           {{"startup_phase", phase},
                            {"previous_phase", change->previous},
                            {"elapsed_ms", change->elapsed_ms},
                            {"previous_phase_elapsed_ms", change->previous_elapsed_ms}}));
}

// Everything is copied under one lock, so the phase and its times belong to the same moment.
StartupSnapshot startup_snapshot(StartupRecord& record) {
  SteadyTime now = record.now();
  return record.with([&](const StartupState& state) {
    return StartupSnapshot{
        state.phase, std::chrono::duration_cast<std::chrono::milliseconds>(now - state.started_at),
        std::chrono::duration_cast<std::chrono::milliseconds>(now - state.phase_started_at),
        state.finished};
  });
}

// The lambda returns a copy, so no reference into the record outlives the lock.
std::string startup_phase_text(StartupRecord& record) {
  return record.with([](const StartupState& state) { return state.phase; });
}

void cancel_startup_monitoring(StartupRecord& record) {
  bool cancelled = record.with([](StartupState& state) {
    if (state.finished) return false;
    state.finished = true;
    state.monitoring_cancelled = true;
    return true;
  });
  // The phase for the log line is read under a second lock, since the mutex is not recursive and
  // startup_phase_text cannot run inside with(). The phase cannot change in between, because
  // finished is already set.
  if (!cancelled) return;
  base::log::info(
      kStartupStateTarget, "{}",
      log_line(
          "Tarsk startup presentation monitoring cancelled after user hid or closed the window",
          {{"window", "main"},
           {"reason", "user_hide_or_close"},
           {"startup_phase", startup_phase_text(record)}}));
}

// The surface is stored only by the call that ends tracking, so a later report cannot replace it.
bool finish_startup_presented(StartupRecord& record, StartupSurface surface) {
  return record.with([&](StartupState& state) {
    if (state.finished) return false;
    state.finished = true;
    state.presented_surface = surface;
    return true;
  });
}

std::string startup_error_chain(const StartupError& error) {
  std::string chain = error.display;
  for (const auto& cause : error.causes) {
    chain += " | caused by: ";
    chain += cause;
  }
  return chain;
}

void report_startup_failure(const StartupPhase& startup, const StartupError& error) {
  const std::string chain = startup_error_chain(error);
  struct During {
    std::int64_t elapsed_ms;
    std::int64_t phase_elapsed_ms;
  };
  // Stays empty when there is no record or tracking has already ended; either way the failure is
  // only logged, without durations.
  std::optional<During> during;
  if (startup.state) {
    SteadyTime now = startup.state->now();
    during = startup.state->with([&](StartupState& state) -> std::optional<During> {
      if (state.finished) return std::nullopt;
      state.finished = true;
      return During{whole_millis(now - state.started_at),
                    whole_millis(now - state.phase_started_at)};
    });
  }
  const std::string phase = startup.state ? startup_phase_text(*startup.state) : std::string();
  if (during) {
    base::log::error(
        kStartupStateTarget, "{}",
        log_line("Tarsk startup failure reported", {{"error_chain", chain},
                                                    {"elapsed_ms", during->elapsed_ms},
                                                    {"phase_elapsed_ms", during->phase_elapsed_ms},
                                                    {"during_startup", true},
                                                    {"startup_phase", phase}}));
  } else {
    base::log::error(
        kStartupStateTarget, "{}",
        log_line("Tarsk startup failure reported",
                 {{"error_chain", chain}, {"during_startup", false}, {"startup_phase", phase}}));
    return;
  }
  // The local copy of the sink holds its own reference to the notifier while the message is on
  // screen. The arguments are string views into chain and sink, which live until the blocking call
  // returns.
  StartupMessageSink sink = startup.messages ? *startup.messages : StartupMessageSink{};
  render_native_startup_message(sink, "nativeFailure", {"error", chain},
                                {"logPath", sink.log_path});
}

void mark_plugin_setup(std::string_view marker) {
  // The slot's lock is released once the handle is copied out, so the phase change runs without
  // it.
  if (auto startup = process_startup_phase()) {
    set_startup_phase(*startup, "plugin setup: " + std::string(marker));
  }
  base::log::info(kStartupDiagnosticsTarget, "{}",
                  log_line("Tarsk diagnostic plugin setup reached", {{"plugin_marker", marker}}));
}

bool install_process_startup_phase(const StartupPhase& startup) {
  bool installed;
  {
    // Testing and filling under one lock lets exactly one of several concurrent installers
    // succeed.
    std::lock_guard lock(slot_mutex());
    installed = !slot().has_value();
    if (installed) slot() = startup;
  }
  if (!installed)
    base::log::error(kStartupStateTarget, "Tarsk process startup phase was already installed");
  return installed;
}

// The copy shares the record, so a caller can go on using it after the slot is reset.
std::optional<StartupPhase> process_startup_phase() {
  std::lock_guard lock(slot_mutex());
  return slot();
}

void reset_process_startup_phase_for_testing() {
  std::lock_guard lock(slot_mutex());
  slot().reset();
}

}  // namespace tarsk::app
