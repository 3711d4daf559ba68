#pragma once

// The main window's life apart from its events: preparing a freshly created
// main window, bringing it back when the user asks (a second launch, the
// tray, a focus event), rebuilding it when it was destroyed to release its
// web view while the program lived in the tray, hiding it to the tray, and
// saving its geometry.
//
// Window changes run on the main loop thread: `restore_main_window` only
// schedules its work there, and a rebuild runs on a short-lived thread of
// its own because building a window waits for the main loop. That thread
// belongs to the `MainWindowRebuild` record; the exit step joins it.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/host.hpp"

namespace tarsk::app {

struct AppHandle;
class ManagedState;
class TimerService;
class WindowStateWriter;

inline constexpr std::string_view kPopoutLabelPrefix = "conversation-popout:";

// True for "main" and for labels beginning "conversation-popout:": the
// windows that carry the application icon.
bool is_app_window_label(std::string_view label);

// Registers the coalescing writer of `window-state.json` in `app_dir` (first
// wins) and returns the registered one. Without this call the first use
// registers one for `AppState::app_dir` with a timer thread of its own.
std::shared_ptr<WindowStateWriter> register_window_state_writer(
    ManagedState& states, const std::filesystem::path& app_dir,
    std::shared_ptr<TimerService> timers);

// Prepares a main window right after it exists: no decorations,
// minimizable and maximizable, then the saved geometry fitted to the
// monitor; the saved maximized and fullscreen flags wait in the start-up
// record until the window is presented. Fails only when the start-up record
// is not registered.
platform::HostResult<void> configure_main_window(const AppHandle& app, platform::Window& window);

// The main-window step of start-up: looks the window up and configures it.
// A missing window is only logged; a configuration failure is returned (the
// caller logs "Failed to ensure Tarsk main window during setup" and ends
// the set-up with it).
platform::HostResult<void> setup_main_window(const AppHandle& app);

// Brings the main window to the front: an existing window is presented
// Visible on the main loop (shown, unminimized, back in the taskbar, with
// its pending maximized or fullscreen state, focused); a missing one is
// rebuilt from its configuration entry (at most one rebuild at a time).
// Returns at once; failures are logged.
void restore_main_window(const AppHandle& app);

// The owner of the rebuild thread: one rebuild at a time (guarded by
// `AppState::main_window_rebuilding`). Registered by the first rebuild.
class MainWindowRebuild {
 public:
  // Runs `work` on a new rebuild thread, after joining the previous one
  // (which has ended, or is about to: the flag is clear).
  void start(std::function<void()> work);
  // Waits for the rebuild thread, if one runs. A rebuild waits for the main
  // loop only while it runs; once it has stopped, a rebuild fails at once.
  void join();

 private:
  std::mutex mutex_;
  std::jthread thread_;
};

// Joins the rebuild thread when one was started: the exit step, after the
// main loop has stopped, and tests.
void join_main_window_rebuild(const AppHandle& app);

// The rebuild thread's work: builds the main window from the configuration,
// configures it and schedules `finish_restored_main_window`. Clears
// `main_window_rebuilding` whatever the outcome.
void build_main_window_from_config(AppHandle app);

// Main loop: gives a rebuilt window its pending maximized or fullscreen state
// when its presentation has already been applied Visible.
void finish_restored_main_window(const AppHandle& app, platform::Window& window);

// A second launch of the program reached this one (its deep links were
// already forwarded): brings the main window up.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args,
                        const std::filesystem::path& cwd);

// Hides the main window to the tray. With release of the web view wanted
// (`should_release_webview_on_hide`) the window is destroyed and
// `webview_released` set (cleared again when destroying fails); otherwise it
// leaves the taskbar and is hidden. After success start-up presentation
// monitoring ends. Answers the failing operation's text.
platform::HostResult<void> hide_main_window_to_tray(const AppHandle& app, platform::Window& window);

// Saves the main window's current geometry through the coalescing writer:
// maximized or fullscreen keeps the saved normal geometry and
// records the flags; otherwise the size and position divided by the scale.
void save_window_geometry(const AppHandle& app, platform::Window& window);

// Writes a geometry still waiting in the coalescing writer; the exit path
// calls it so the last move before quitting is kept.
void flush_window_state(const AppHandle& app);

}  // namespace tarsk::app
