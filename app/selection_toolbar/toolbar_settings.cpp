// Bringing the running toolbar in line with its settings: validation, the
// monitors started or stopped, the hide when the toolbar may no longer
// show, the refresh of an open toolbar, and the runtime status.

#include <cmath>
#include <limits>

#include "app/selection_toolbar/selection_controller.hpp"
#include "app/selection_toolbar/toolbar_log.hpp"
#include "app/selection_toolbar/toolbar_window.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "core/types/settings/selection_toolbar_validation.hpp"

namespace tarsk::app {

namespace {

using base::log::log_line;

}  // namespace

void SelectionToolbarController::apply_selection_toolbar_settings(
    const core::AppSettings& settings) {
  const core::SelectionToolbarSettings& toolbar = settings.selection_toolbar;
  if (auto valid = core::validate_selection_toolbar_settings(toolbar); !valid) {
    report_toolbar_runtime_error(state, "invalid_settings", valid.error().message());
    return;
  }
  const core::SelectionToolbarSettings previous = publish_settings(toolbar);
  if (!toolbar.enabled) {
    set_monitors(nullptr);
    clear_recent_selection();
    hide_toolbar_for_reason("disabled");
    set_runtime_status(state, std::nullopt, ToolbarPermission::NotRequired,
                       ToolbarRuntimeState::Disabled);
    return;
  }
  if (!monitors_running()) {
    set_runtime_status(state, std::nullopt, ToolbarPermission::Unknown,
                       ToolbarRuntimeState::Starting);
    const SelectionEventSender sender = event_sender();
    MonitorStartResult started =
        services_.start_monitors ? services_.start_monitors(sender)
                                 : MonitorStartResult(std::unexpected(MonitorStartError{
                                       "uia_unavailable", "selection monitoring is not available",
                                       ToolbarPermission::NotRequired}));
    if (!started) {
      const auto& error = started.error();
      set_runtime_status(state, ToolbarRuntimeError{error.code, error.message}, error.permission,
                         error.permission == ToolbarPermission::Denied
                             ? ToolbarRuntimeState::PermissionRequired
                             : ToolbarRuntimeState::Unavailable);
      return;
    }
    set_monitors(std::move(*started));
    set_runtime_status(state, std::nullopt, ToolbarPermission::NotRequired,
                       ToolbarRuntimeState::Running);
    (void)refresh_runtime_status(state);
    if (auto window = precreate_toolbar_window(app()); !window) {
      base::log::warn(
          toolbar_log::kController, "{}",
          log_line("Could not precreate selection toolbar window", {{"error", window.error()}}));
    }
    return;
  }
  if (refresh_runtime_status(state).state == ToolbarRuntimeState::PermissionRequired) return;
  if (toolbar.trigger_mode == core::ToolbarTriggerMode::Shortcut &&
      previous.trigger_mode == core::ToolbarTriggerMode::Selection) {
    hide_toolbar_for_reason("trigger_mode_changed");
    return;
  }
  refresh_open_presentation(settings);
}

void SelectionToolbarController::refresh_open_presentation(const core::AppSettings& settings) {
  const core::SelectionToolbarSettings& toolbar = settings.selection_toolbar;
  std::unique_lock presentation(presentation_lock);
  bool screenshot = false;
  {
    auto lock = state.lock();
    screenshot = snapshot_toolbar_state(state.state()).screenshot_input;
  }
  auto session_tools = build_session_tools(toolbar, screenshot);
  tools.with([&](std::vector<SessionTool>& v) { v = session_tools; });
  if (session_tools.empty()) {
    presentation.unlock();
    hide_toolbar_for_reason("no_enabled_tools");
    return;
  }
  const double width = toolbar_bar_width(toolbar.display_mode, session_tools.size());
  std::string theme = resolve_toolbar_theme(settings);
  std::optional<SelectionToolbarSession> session;
  {
    // The open session takes the new tools, theme, language and modes.
    auto lock = state.lock();
    ToolbarState& s = state.state();
    if (s.session) {
      s.session->tools = std::move(session_tools);
      s.session->theme = std::move(theme);
      s.session->language = settings.language;
      s.session->display_mode = toolbar.display_mode;
      s.session->translate_target_language = toolbar.translate_target_language;
    }
    session = snapshot_toolbar_state(s).session;
  }
  const double old_width = bar_width.with([&](double& v) { return std::exchange(v, width); });
  if (!capture_active.load() && session &&
      surface.with([](ToolbarSurface s) { return s; }) == ToolbarSurface::Toolbar &&
      std::abs(width - old_width) > std::numeric_limits<double>::epsilon()) {
    if (auto position = toolbar_window_position(app())) {
      // Half the growth in logical pixels, taken off the physical position
      // as it is, keeps the bar centred where it was.
      auto placed =
          place_toolbar_at_point(app(), position->x - (width - old_width) / 2, position->y,
                                 ToolbarSurface::Toolbar, width, std::nullopt);
      if (!placed) {
        report_toolbar_runtime_error(state, "window_resize_failed", placed.error());
        return;
      }
      last_placed_origin.with([&](auto& v) { v = *placed; });
      toolbar_origin.with([&](auto& v) { v = *placed; });
    }
  }
  if (session) (void)emit_toolbar_session(*session);
}

std::expected<SelectionToolbarRuntimeStatus, std::string>
SelectionToolbarController::retry_monitoring() {
  set_monitors(nullptr);
  clear_recent_selection();
  auto settings = services_.load_settings
                      ? services_.load_settings()
                      : std::expected<core::AppSettings, std::string>(core::AppSettings{});
  if (!settings) return std::unexpected(std::move(settings).error());
  apply_selection_toolbar_settings(*settings);
  return refresh_runtime_status(state);
}

}  // namespace tarsk::app
