#pragma once

// The commands through which the interface acts on its own window and on
// the tray-lifecycle flags of `AppState`:
//   minimize_window                       the calling window; the main window is
//                                         released to the tray instead when
//                                         should_release_webview_on_hide holds
//   toggle_maximize_window                maximizes or restores the calling window
//   set_always_on_top {enabled}           on the calling window
//   set_close_to_tray {enabled}           the flag close_to_tray
//   set_release_webview_on_tray {enabled} the flag release_webview_on_tray
//   apply_startup_settings {alwaysOnTop, closeToTray, releaseWebviewOnTray,
//                           trayEnabled?} the main window only
//   get_window_state                      the fixed object {width 1200, height
//                                         800, maximized false, visible true}
// Each answers null (get_window_state its object) or the failing window
// operation's text. The flags are saved elsewhere (the settings save).

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> tray_lifecycle_commands();

}  // namespace tarsk::app
