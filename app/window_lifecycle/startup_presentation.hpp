#pragma once

// How the main window first appears: shown normally, shown minimized in the
// taskbar, or kept hidden in the tray. The start mode is decided from the
// settings at start-up, corrected at the tray step when no tray icon exists,
// and applied once when the interface asks for it; bringing the window back
// later forces it to Visible and applies it again.
//
// `MainWindowStartup` is the shared record of that decision, registered with
// the shell once. Its lock is held only for field reads and writes, never
// across a window call. A C++ mutex is not poisoned by a failing holder, so
// the record's operations have no lock failure.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/startup_diagnostics/startup_phase.hpp"
#include "app/window_lifecycle/window_state_file.hpp"
#include "platform/host.hpp"

namespace tarsk::app {

struct AppHandle;
class ManagedState;

inline constexpr std::string_view kMainWindowLabel = "main";

enum class MainWindowStartMode { Visible = 0, Hidden = 1, Minimized = 2 };

// "Visible", "Hidden", "Minimized": the log field `mode` and the texts of the
// visibility check.
std::string_view start_mode_name(MainWindowStartMode mode);
// "visible", "hidden", "minimized": the answer of the presentation command.
std::string_view start_mode_text(MainWindowStartMode mode);

// From the settings `show_on_start` and `start_minimized`: not shown gives
// Hidden, shown and minimized gives Minimized, otherwise Visible.
MainWindowStartMode decide_start_mode(bool show_on_start, bool start_minimized);

// The tray correction as a rule: a Hidden start that has not been applied
// becomes Minimized when no tray icon exists (a hidden window without a tray
// icon could not be brought back). Any other combination keeps `mode`.
MainWindowStartMode start_mode_after_tray_check(MainWindowStartMode mode, bool applied,
                                                bool tray_present);

class MainWindowStartup {
 public:
  explicit MainWindowStartup(MainWindowStartMode mode) : start_mode_(mode) {}

  MainWindowStartMode current_start_mode() const;
  bool applied() const;
  bool has_pending_state() const;

  // Start mode Visible, not applied; the pending state stays.
  void reset_startup_presentation();

  // Marks the presentation applied. Returns whether it had been applied
  // before, and the start mode.
  struct Claim {
    bool already_applied;
    MainWindowStartMode mode;
  };
  Claim claim();

  // Replaces the saved state waiting for the window to be presented.
  void set_pending_state(std::optional<PersistedWindowState> state);
  // Takes the waiting state out (it is empty afterwards).
  std::optional<PersistedWindowState> take_pending_state();

  // The tray correction (`start_mode_after_tray_check`) under the lock.
  // Returns true when the mode changed.
  bool correct_for_tray(bool tray_present);

  // Whether a rebuilt window should receive the pending state now: the
  // presentation is applied, the mode is Visible and a state waits.
  bool ready_for_pending_state() const;

 private:
  mutable std::mutex mutex_;
  std::optional<PersistedWindowState> pending_state_;
  bool applied_ = false;
  MainWindowStartMode start_mode_;
};

// Creates `MainWindowStartup` with `mode` and registers it (first wins),
// sets `startup_window_hidden` of the registered `StartupPhase` to (mode is
// not Visible), and returns the registered record.
std::shared_ptr<MainWindowStartup> register_main_window_startup(ManagedState& states,
                                                                MainWindowStartMode mode);

// The tray step's correction: with no tray icon, a Hidden start that has not
// been applied becomes Minimized, with the warning "System tray unavailable;
// starting Tarsk minimized instead of hidden".
void reconcile_startup_window_with_tray(const AppHandle& app, bool tray_present);

// Applies the start mode to the main window once (a second call returns the
// mode and leaves the window alone); `force_visible` resets the presentation
// to Visible first. Runs on the main loop thread. Returns the start mode, or
// the text of the window operation that failed.
platform::HostResult<MainWindowStartMode> apply_startup_presentation(const AppHandle& app,
                                                                     platform::Window& window,
                                                                     bool force_visible);

// Applies and clears the pending maximized or fullscreen state (fullscreen
// wins over maximized).
platform::HostResult<void> apply_pending_window_state(const AppHandle& app,
                                                      platform::Window& window);

// Sets the window's skip-taskbar flag; a failure is only logged.
void update_taskbar_visibility(platform::Window& window, bool skip);

// The text of a main window that does not look as its start mode planned
// (Visible needs visible; Hidden needs not visible; Minimized needs visible
// and minimized), or no value when it matches.
std::optional<std::string> presentation_mismatch(MainWindowStartMode mode, bool visible,
                                                 bool minimized);

// The check made when the interface reports its first screen: sets the phase
// `frontend.verify_visibility`, compares the main window with the start mode,
// reports a mismatch as a start-up failure, and finishes start-up tracking.
// Runs on the main loop thread.
platform::HostResult<void> verify_main_window_visibility(const AppHandle& app,
                                                         StartupSurface surface);

}  // namespace tarsk::app
