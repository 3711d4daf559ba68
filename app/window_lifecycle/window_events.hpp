#pragma once

// The handlers of window and tray icon events. Only the main window's events
// are acted on: a resize or move saves its geometry, a close request hides
// it to the tray or asks the interface, and gaining focus while the start-up
// presentation keeps it out of sight restores it. The close request never
// lets the host close the main window; the program ends through the exit
// path. A left click on the tray icon toggles the main window.

#include <optional>
#include <string_view>

#include "app/window_lifecycle/startup_presentation.hpp"
#include "platform/host.hpp"

namespace tarsk::app {

struct AppHandle;

inline constexpr std::string_view kAppCloseRequestedEvent = "app-close-requested";

// ---- decisions over plain values

enum class CloseAction {
  HideToTray,    // hide (or release) the window to the tray
  AskInterface,  // emit "app-close-requested"
};

// Hiding to the tray needs the tray wanted, present and close-to-tray set.
CloseAction decide_close_action(bool tray_enabled, bool tray_present, bool close_to_tray);

// Gaining focus restores a window the presentation kept hidden or minimized
// once the user has brought it up: not Visible mode, visible, not minimized.
bool should_restore_on_focus(MainWindowStartMode mode, bool visible, bool minimized);

enum class TrayClickAction { None, Restore, Hide };

// Only a left-button click on release acts. A missing main window, a failed
// visibility query and a hidden window restore; a visible one hides.
// `visible` is the visibility query's answer, or no value when the query
// failed (or there is no window).
TrayClickAction decide_tray_click(const platform::TrayIconEvent& event, bool main_window_exists,
                                  std::optional<bool> visible);

// ---- handlers

// The host's window-event handler. Runs on the main loop thread.
void on_window_event(const AppHandle& app, platform::Window& window,
                     const platform::WindowEvent& event);

// The tray icon's event handler. Runs on the main loop thread.
void on_tray_icon_click(const AppHandle& app, const platform::TrayIconEvent& event);

// Installs the window-event, tray-click and tray-menu handlers on the hosts
// of `app` (those present).
void attach_window_event_handlers(const AppHandle& app);

}  // namespace tarsk::app
