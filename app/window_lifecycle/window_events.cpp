/*
 * Routes host events to actions on the main window and keeps the choices in pure functions that
 * can be tested without a window. The handlers gather state from the managed records and the
 * window, pass plain values to a decide or should function, and carry out the answer.
 * MainWindowStartup gates both geometry saving and focus restoring, while AppState supplies the
 * tray settings for a close request. attach_window_event_handlers connects all of this to the
 * hosts.
 */
#include "app/window_lifecycle/window_events.hpp"

#include <nlohmann/json.hpp>

#include "app/dispatch/app_handle.hpp"
#include "app/selection_toolbar/capture_session.hpp"
#include "app/startup_diagnostics/log_fields.hpp"
#include "app/state/app_state.hpp"
#include "app/state/managed_state.hpp"
#include "app/tray/tray_menu.hpp"
#include "app/window_lifecycle/main_window.hpp"
#include "base/log.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kWindowEventsShellTarget = "tarsk_lib";

void log_inspect_failure(std::string_view error) {
  base::log::error(
      kWindowEventsShellTarget, "{}",
      log_line("Could not inspect Tarsk window before saving geometry", {{"error", error}}));
}

void log_restore_failure(std::string_view error) {
  base::log::error(kWindowEventsShellTarget, "{}",
                   log_line("Could not finish Tarsk window restore", {{"error", error}}));
}

bool is_left_click_release(const platform::TrayIconEvent& event) {
  return event.kind == platform::TrayEventKind::Click &&
         event.button == platform::MouseButton::Left &&
         event.button_state == platform::MouseButtonState::Up;
}

// Saves geometry for a window that is on screen in its presented form. A hidden or minimized
// window is skipped, so its placement does not replace the stored one, and a failed query is
// logged and also skips the save.
void on_geometry_changed(const AppHandle& app, platform::Window& window) {
  // Before the start-up record exists nothing has been decided or presented.
  auto startup = managed<MainWindowStartup>(app);
  if (!startup) return;
  // The window has not been presented with its saved state yet.
  if (startup->has_pending_state()) return;

  auto visible = window.is_visible();
  if (!visible) return log_inspect_failure(visible.error());
  if (!*visible) return;
  auto minimized = window.is_minimized();
  if (!minimized) return log_inspect_failure(minimized.error());
  if (*minimized) return;
  save_window_geometry(app, window);
}

void on_close_requested(const AppHandle& app, platform::Window& window,
                        const platform::WindowEvent& event) {
  auto state = managed<AppState>(app);
  // Without an AppState the tray settings are unknown, so the interface is asked. With
  // tray_enabled and tray_present true but close_to_tray false, the answer is AskInterface too.
  const auto action =
      state ? decide_close_action(state->tray_enabled.load(), state->tray_present.load(),
                                  state->close_to_tray.load())
            : CloseAction::AskInterface;
  if (action == CloseAction::HideToTray) {
    (void)hide_main_window_to_tray(app, window);
    event.prevent_close();
    return;
  }
  // The close is prevented even when there is no event sink to emit to, so the window stays open
  // in that case.
  event.prevent_close();
  if (app.events) app.events->emit(kAppCloseRequestedEvent, nullptr);
}

void on_focused(const AppHandle& app, platform::Window& window) {
  auto startup = managed<MainWindowStartup>(app);
  if (!startup) return;
  const auto mode = startup->current_start_mode();
  // Leaves before the two window queries, since a Visible start never restores on focus. This also
  // keeps a failing query from logging a restore error on such starts.
  if (mode == MainWindowStartMode::Visible) return;
  auto visible = window.is_visible();
  if (!visible) return log_restore_failure(visible.error());
  auto minimized = window.is_minimized();
  if (!minimized) return log_restore_failure(minimized.error());
  // For example, Minimized mode with visible true and minimized false restores, while minimized
  // true means the user has not opened the window yet.
  if (should_restore_on_focus(mode, *visible, *minimized)) restore_main_window(app);
}

}  // namespace

CloseAction decide_close_action(bool tray_enabled, bool tray_present, bool close_to_tray) {
  return tray_enabled && tray_present && close_to_tray ? CloseAction::HideToTray
                                                       : CloseAction::AskInterface;
}

bool should_restore_on_focus(MainWindowStartMode mode, bool visible, bool minimized) {
  return mode != MainWindowStartMode::Visible && visible && !minimized;
}

TrayClickAction decide_tray_click(const platform::TrayIconEvent& event, bool main_window_exists,
                                  std::optional<bool> visible) {
  if (!is_left_click_release(event)) return TrayClickAction::None;
  // An empty visible counts as hidden, so a failed query leads to Restore, which brings the window
  // back rather than hiding it.
  if (!main_window_exists || !visible.value_or(false)) return TrayClickAction::Restore;
  return TrayClickAction::Hide;
}

void on_window_event(const AppHandle& app, platform::Window& window,
                     const platform::WindowEvent& event) {
  // The capture overlay has its own handler and must be matched before the main-window test, which
  // would drop its events. Windows with other labels return untouched, so their close requests are
  // not prevented here.
  if (window.label() == kCaptureOverlayLabel) return handle_capture_overlay_window_event(event);
  if (window.label() != kMainWindowLabel) return;
  switch (event.kind()) {
    case platform::WindowEventKind::Resized:
    case platform::WindowEventKind::Moved:
      on_geometry_changed(app, window);
      return;
    case platform::WindowEventKind::CloseRequested:
      on_close_requested(app, window, event);
      return;
    case platform::WindowEventKind::Focused:
      // Losing focus is ignored.
      if (event.focused) on_focused(app, window);
      return;
    default:
      return;
  }
}

void on_tray_icon_click(const AppHandle& app, const platform::TrayIconEvent& event) {
  // Drops pointer moves and other buttons before the window lookup and visibility query.
  // decide_tray_click repeats the test so that it also holds when called by itself.
  if (!is_left_click_release(event)) return;
  auto window = app.windows ? app.windows->get_window(kMainWindowLabel) : nullptr;
  std::optional<bool> visible;
  if (window) {
    // A failed query leaves visible without a value, which decide_tray_click tells apart from no
    // click at all and answers with Restore.
    if (auto answer = window->is_visible()) visible = *answer;
  }
  switch (decide_tray_click(event, window != nullptr, visible)) {
    case TrayClickAction::None:
      return;
    case TrayClickAction::Restore:
      restore_main_window(app);
      return;
    // Hide is returned only when a main window exists, so window is not null here.
    case TrayClickAction::Hide:
      (void)hide_main_window_to_tray(app, *window);
      return;
  }
}

void attach_window_event_handlers(const AppHandle& app) {
  if (app.windows) {
    // The handlers capture app by value, so they do not depend on the caller's reference after
    // this function returns.
    app.windows->set_event_handler(
        [app](platform::Window& window, const platform::WindowEvent& event) {
          on_window_event(app, window, event);
        });
  }
  if (app.tray) {
    app.tray->set_icon_event_handler(
        [app](const platform::TrayIconEvent& event) { on_tray_icon_click(app, event); });
    app.tray->set_menu_handler(
        [app](std::string_view item_id) { handle_tray_menu_event(app, item_id); });
  }
}

}  // namespace tarsk::app
