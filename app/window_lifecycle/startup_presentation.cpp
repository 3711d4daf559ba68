/*
 * Decides how the main window first appears, applies that once and checks the result.
 * MainWindowStartup holds the start mode, the applied mark and the pending saved state under one
 * mutex. The tray check may turn Hidden into Minimized, but only before apply_startup_presentation
 * claims the record; the claim hands the mode to one caller, which then makes the window calls. A
 * reset reopens the claim for a restore. Verification compares the window with the mode and either
 * reports a start-up failure or records which surface was presented, unless hiding to the tray has
 * cancelled monitoring.
 */
#include "app/window_lifecycle/startup_presentation.hpp"

#include <fmt/format.h>

#include "app/dispatch/app_handle.hpp"
#include "app/startup_diagnostics/log_fields.hpp"
#include "app/state/managed_state.hpp"
#include "base/log.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kStartupTarget = "tarsk_lib::window_lifecycle::startup";
constexpr std::string_view kLifecycleTarget = "tarsk_lib::window_lifecycle";
constexpr std::string_view kStartupPresentationShellTarget = "tarsk_lib";

constexpr std::string_view kStartupNotRegistered = "Main window startup state is not registered";

std::shared_ptr<MainWindowStartup> startup_record(const AppHandle& app) {
  return managed<MainWindowStartup>(app);
}

std::shared_ptr<StartupPhase> startup_phase(const AppHandle& app) {
  return managed<StartupPhase>(app);
}

std::string_view surface_name(StartupSurface surface) {
  return surface == StartupSurface::App ? "app" : "error";
}

}  // namespace

std::string_view start_mode_name(MainWindowStartMode mode) {
  switch (mode) {
    case MainWindowStartMode::Visible:
      return "Visible";
    case MainWindowStartMode::Hidden:
      return "Hidden";
    case MainWindowStartMode::Minimized:
      return "Minimized";
  }
  // Reached only by a value outside the enumeration. Leaving out a default case lets compilers
  // warn when a new mode is not handled above.
  return "Visible";
}

std::string_view start_mode_text(MainWindowStartMode mode) {
  switch (mode) {
    case MainWindowStartMode::Visible:
      return "visible";
    case MainWindowStartMode::Hidden:
      return "hidden";
    case MainWindowStartMode::Minimized:
      return "minimized";
  }
  return "visible";
}

// Not showing wins over minimizing: (false, true) gives Hidden, (true, true) gives Minimized.
MainWindowStartMode decide_start_mode(bool show_on_start, bool start_minimized) {
  if (!show_on_start) return MainWindowStartMode::Hidden;
  return start_minimized ? MainWindowStartMode::Minimized : MainWindowStartMode::Visible;
}

// Without a tray there is no icon to bring a hidden window back, so it starts minimized, where the
// taskbar can reach it. Once applied, the mode stays: Hidden with applied true and no tray remains
// Hidden.
MainWindowStartMode start_mode_after_tray_check(MainWindowStartMode mode, bool applied,
                                                bool tray_present) {
  if (!tray_present && !applied && mode == MainWindowStartMode::Hidden) {
    return MainWindowStartMode::Minimized;
  }
  return mode;
}

// ---- MainWindowStartup

MainWindowStartMode MainWindowStartup::current_start_mode() const {
  // Answers a snapshot that may be outdated once the lock is released; code that acts on the mode
  // once should use claim.
  std::lock_guard lock(mutex_);
  return start_mode_;
}

bool MainWindowStartup::applied() const {
  std::lock_guard lock(mutex_);
  return applied_;
}

bool MainWindowStartup::has_pending_state() const {
  std::lock_guard lock(mutex_);
  return pending_state_.has_value();
}

// The pending state is left alone on purpose, so a restored window still gets its maximized or
// fullscreen state.
void MainWindowStartup::reset_startup_presentation() {
  std::lock_guard lock(mutex_);
  start_mode_ = MainWindowStartMode::Visible;
  applied_ = false;
}

// Reads the old mark and sets it under one lock, so two callers cannot both present the window:
// with mode Visible the first gets {false, Visible}, the second {true, Visible}. The mark stands
// even if the window calls that follow fail.
MainWindowStartup::Claim MainWindowStartup::claim() {
  std::lock_guard lock(mutex_);
  Claim claim{applied_, start_mode_};
  applied_ = true;
  return claim;
}

// Replaces whatever was waiting; an empty value clears it.
void MainWindowStartup::set_pending_state(std::optional<PersistedWindowState> state) {
  std::lock_guard lock(mutex_);
  pending_state_ = std::move(state);
}

std::optional<PersistedWindowState> MainWindowStartup::take_pending_state() {
  std::lock_guard lock(mutex_);
  auto state = std::move(pending_state_);
  // A moved-from optional still holds a value, so without the reset has_pending_state would stay
  // true and the next take would hand out a state again.
  pending_state_.reset();
  return state;
}

// Decides and stores under one lock, so no claim can slip in between and present a mode that is
// then changed. A second call with the same tray answer returns false, so the caller warns once.
bool MainWindowStartup::correct_for_tray(bool tray_present) {
  std::lock_guard lock(mutex_);
  const auto corrected = start_mode_after_tray_check(start_mode_, applied_, tray_present);
  if (corrected == start_mode_) return false;
  start_mode_ = corrected;
  return true;
}

bool MainWindowStartup::ready_for_pending_state() const {
  // One lock for all three conditions, so the answer describes a single moment.
  std::lock_guard lock(mutex_);
  return applied_ && start_mode_ == MainWindowStartMode::Visible && pending_state_.has_value();
}

// ---- registration and the tray correction

std::shared_ptr<MainWindowStartup> register_main_window_startup(ManagedState& states,
                                                                MainWindowStartMode mode) {
  states.manage(std::make_shared<MainWindowStartup>(mode));
  // Read back from the registry, so the flag below follows the record that is in use, not merely
  // the mode passed in.
  auto registered = states.get<MainWindowStartup>();
  if (auto phase = states.get<StartupPhase>(); phase && phase->startup_window_hidden) {
    // Minimized counts as hidden here too; only Visible stores false.
    phase->startup_window_hidden->store(registered->current_start_mode() !=
                                        MainWindowStartMode::Visible);
  }
  return registered;
}

void reconcile_startup_window_with_tray(const AppHandle& app, bool tray_present) {
  auto startup = startup_record(app);
  if (!startup) {
    base::log::error(kStartupPresentationShellTarget, "{}",
                     log_line("Could not reconcile Tarsk startup window with tray availability",
                              {{"error", kStartupNotRegistered}}));
    return;
  }
  // Has an effect only before the first presentation, so the tray must be checked by then.
  if (startup->correct_for_tray(tray_present)) {
    base::log::warn(kStartupTarget,
                    "System tray unavailable; starting Tarsk minimized instead of hidden");
  }
}

// ---- applying the presentation

void update_taskbar_visibility(platform::Window& window, bool skip) {
  // A failure is only logged, so it cannot stop the show or hide that follows.
  auto result = window.set_skip_taskbar(skip);
  if (!result) {
    base::log::warn(kLifecycleTarget, "{}",
                    log_line("Failed to update taskbar visibility for tray lifecycle",
                             {{"skip", skip}, {"error", result.error()}}));
  }
}

platform::HostResult<void> apply_pending_window_state(const AppHandle& app,
                                                      platform::Window& window) {
  auto startup = startup_record(app);
  if (!startup) return std::unexpected(std::string(kStartupNotRegistered));
  // Taken before the flags are looked at, so the state is used up even if no flag is set or the
  // window call fails; a later call then does nothing.
  const auto pending = startup->take_pending_state();
  if (!pending || (!pending->fullscreen && !pending->maximized)) return {};
  // Fullscreen wins: with both flags set only set_fullscreen is called.
  if (pending->fullscreen) return window.set_fullscreen(true);
  return window.maximize();
}

platform::HostResult<MainWindowStartMode> apply_startup_presentation(const AppHandle& app,
                                                                     platform::Window& window,
                                                                     bool force_visible) {
  auto startup = startup_record(app);
  if (!startup) return std::unexpected(std::string(kStartupNotRegistered));
  // The reset must precede the claim, or a window presented earlier would count as done and the
  // forced call would change nothing.
  if (force_visible) startup->reset_startup_presentation();

  const auto claim = startup->claim();
  // The caller still learns the mode, although this call changed nothing.
  if (claim.already_applied) return claim.mode;

  if (auto phase = startup_phase(app); phase && phase->startup_window_hidden) {
    phase->startup_window_hidden->store(claim.mode != MainWindowStartMode::Visible);
  }

  switch (claim.mode) {
    case MainWindowStartMode::Visible: {
      update_taskbar_visibility(window, false);
      if (auto r = window.unminimize(); !r) return std::unexpected(r.error());
      // Applied before show, so the window appears in its final state instead of changing size in
      // view.
      if (auto r = apply_pending_window_state(app, window); !r) return std::unexpected(r.error());
      if (auto r = window.show(); !r) return std::unexpected(r.error());
      // The window is already shown at this point, so a refused focus is logged and not treated as
      // a failed presentation.
      if (auto r = window.set_focus(); !r) {
        base::log::warn(kStartupTarget, "{}",
                        log_line("Could not focus Tarsk main window", {{"error", r.error()}}));
      }
      break;
    }
    case MainWindowStartMode::Hidden: {
      // The pending state is not taken in this mode; it waits for a later restore.
      update_taskbar_visibility(window, true);
      if (auto r = window.hide(); !r) return std::unexpected(r.error());
      break;
    }
    case MainWindowStartMode::Minimized: {
      // The taskbar entry stays, since it is how the user reaches a minimized window. Minimizing
      // comes before showing so the window does not first appear at normal size.
      update_taskbar_visibility(window, false);
      if (auto r = window.minimize(); !r) return std::unexpected(r.error());
      if (auto r = window.show(); !r) return std::unexpected(r.error());
      break;
    }
  }
  base::log::info(kStartupTarget, "{}",
                  log_line("Applied Tarsk main window startup presentation",
                           {{"mode", start_mode_name(claim.mode)}}));
  return claim.mode;
}

// ---- checking the presented window

std::optional<std::string> presentation_mismatch(MainWindowStartMode mode, bool visible,
                                                 bool minimized) {
  bool matches = false;
  switch (mode) {
    case MainWindowStartMode::Visible:
      // The minimized value is not considered here, so a visible window that is also minimized
      // still matches.
      matches = visible;
      break;
    case MainWindowStartMode::Hidden:
      matches = !visible;
      break;
    case MainWindowStartMode::Minimized:
      // Both are needed: visible=true with minimized=false gives "Tarsk main window does not match
      // Minimized startup presentation: visible=true, minimized=false".
      matches = visible && minimized;
      break;
  }
  if (matches) return std::nullopt;
  return fmt::format(
      "Tarsk main window does not match {} startup presentation: visible={}, "
      "minimized={}",
      start_mode_name(mode), visible, minimized);
}

platform::HostResult<void> verify_main_window_visibility(const AppHandle& app,
                                                         StartupSurface surface) {
  auto phase = startup_phase(app);
  if (!phase || !phase->state)
    return std::unexpected(std::string("StartupPhase is not registered"));
  set_startup_phase(*phase, "frontend.verify_visibility");

  std::shared_ptr<platform::Window> window =
      app.windows ? app.windows->get_window(kMainWindowLabel) : nullptr;

  bool visible = false;
  // Errors are kept instead of returned at once because the cancelled mark is checked first: a
  // window destroyed for the tray is missing on purpose.
  std::optional<std::string> visibility_error;
  if (!window) {
    visibility_error = "the main window does not exist";
  } else if (auto v = window->is_visible(); v) {
    visible = *v;
  } else {
    visibility_error = v.error();
  }

  auto startup = startup_record(app);
  if (!startup) return std::unexpected(std::string(kStartupNotRegistered));
  const auto mode = startup->current_start_mode();

  bool minimized = false;
  std::optional<std::string> minimized_error;
  // Asked only when the mode depends on it; for the other modes a mismatch text shows
  // minimized=false whatever the window's real state.
  if (mode == MainWindowStartMode::Minimized && window) {
    if (auto m = window->is_minimized(); m) {
      minimized = *m;
    } else {
      minimized_error = m.error();
    }
  }

  StartupRecord& record = *phase->state;
  if (record.with([](StartupState& s) { return s.monitoring_cancelled; })) return {};

  std::optional<std::string> failure;
  // Query errors go before the comparison, because visible and minimized are then just their
  // initial false and would give a misleading mismatch.
  if (visibility_error) {
    failure = fmt::format("Could not verify Tarsk main window visibility: {}", *visibility_error);
  } else if (minimized_error) {
    failure = fmt::format("Could not verify Tarsk main window minimization: {}", *minimized_error);
  } else {
    failure = presentation_mismatch(mode, visible, minimized);
  }
  if (failure) {
    report_startup_failure(*phase, StartupError{*failure, {}});
    return std::unexpected(*failure);
  }

  // Carries the values out of the record, so the log line is written after the access to it has
  // ended.
  struct Presented {
    std::string phase;
    std::chrono::steady_clock::duration elapsed;
    std::chrono::steady_clock::duration phase_elapsed;
  };
  const auto now = record.now();
  auto presented = record.with([&](StartupState& s) -> std::optional<Presented> {
    // Checked a second time, together with setting finished, because hiding to the tray may have
    // cancelled monitoring since the first check.
    if (s.monitoring_cancelled) return std::nullopt;
    // The first surface is recorded, and after an App surface one Error may still follow; repeats
    // are dropped. For App, App, Error, Error the first and third are logged, and an App after an
    // Error is not.
    if (s.finished &&
        (surface == StartupSurface::App || s.presented_surface == StartupSurface::Error)) {
      return std::nullopt;
    }
    s.finished = true;
    s.presented_surface = surface;
    return Presented{s.phase, now - s.started_at, now - s.phase_started_at};
  });
  if (presented) {
    base::log::info(kStartupStateTarget, "{}",
                    log_line("Tarsk startup surface presented",
                             {{"window", "main"},
                              {"surface", surface_name(surface)},
                              {"visible", visible},
                              {"startup_phase", presented->phase},
                              {"elapsed_ms", whole_millis(presented->elapsed)},
                              {"phase_elapsed_ms", whole_millis(presented->phase_elapsed)}}));
  }
  return {};
}

}  // namespace tarsk::app
