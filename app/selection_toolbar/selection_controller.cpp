#include "app/selection_toolbar/selection_controller.hpp"

#include <nlohmann/json.hpp>

#include "app/selection_toolbar/app_filter.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"

namespace tarsk::app {

namespace {

constexpr std::string_view kHideTarget = "tarsk_lib::selection_toolbar::controller";

}  // namespace

SelectionToolbarController::SelectionToolbarController(std::shared_ptr<ToolbarWindow> window,
                                                       platform::EventSink* events,
                                                       std::function<std::uint64_t()> clock)
    : clock_(std::move(clock)), window_(std::move(window)), events_(events) {}

bool SelectionToolbarController::toolbar_interaction_active() {
  if (interaction_locked.load()) return true;
  auto lock = state.try_lock();
  if (!lock.owns_lock()) return window_ && window_->visible();
  // No session is open while the toolbar has not been shown.
  return false;
}

std::uint64_t SelectionToolbarController::now_ms() const {
  if (clock_) return clock_();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - origin_)
                                        .count());
}

std::optional<std::string> SelectionToolbarController::hide_selection_toolbar(
    std::string_view reason) {
  const std::uint64_t current = ++generation;
  base::log::debug(kHideTarget, "{}",
                   base::log::log_line("[selection-toolbar-diagnostics] selection_invalidated",
                                       {{"generation", current}, {"reason", reason}}));
  debounce.with([](SelectionDebounceState& d) { reset_debounce(d); });
  dragged = false;
  interaction_locked = false;
  if (window_) {
    if (auto failed = window_->hide()) return failed;
  }
  base::log::debug(kHideTarget, "{}",
                   base::log::log_line("[selection-toolbar-diagnostics] selection toolbar hide",
                                       {{"reason", reason}}));
  if (events_) events_->emit_to(kToolbarWindowLabel, kToolbarHiddenEvent, std::string(reason));
  return std::nullopt;
}

std::optional<std::string> SelectionToolbarController::close_selection_toolbar(
    std::string_view reason) {
  std::lock_guard lock(presentation_lock);
  return hide_selection_toolbar(reason);
}

void SelectionToolbarController::shutdown(std::string_view reason) {
  {
    // The monitors stop while their slot stays locked, so no start can
    // slip in between.
    std::lock_guard lock(monitors_mutex_);
    monitors_.reset();
  }
  (void)close_selection_toolbar(reason);
}

void SelectionToolbarController::set_monitors(std::unique_ptr<SelectionMonitorHandle> monitors) {
  std::unique_ptr<SelectionMonitorHandle> old;
  std::lock_guard lock(monitors_mutex_);
  old = std::move(monitors_);
  monitors_ = std::move(monitors);
  old.reset();
}

bool SelectionToolbarController::monitors_running() {
  std::lock_guard lock(monitors_mutex_);
  return monitors_ != nullptr;
}

void SelectionToolbarController::clear_recent_selection() {
  recent_selection.with([](std::optional<RecentSelection>& slot) { slot.reset(); });
}

void publish_debounced_selection(SelectionToolbarController& controller, std::uint64_t generation,
                                 const DebouncePublishing& publishing) {
  using base::log::log_line;
  if (publishing.sleep) publishing.sleep();
  const std::uint64_t current = controller.generation.load();
  if (current != generation) {
    base::log::debug(kHideTarget, "{}",
                     log_line("[selection-toolbar-diagnostics] debounce_superseded",
                              {{"generation", generation}, {"current_generation", current}}));
    return;
  }
  PendingSelection item = controller.debounce.with(
      [&](SelectionDebounceState& d) { return take_debounced_selection(d, controller.now_ms()); });
  if (item.none()) {
    base::log::debug(kHideTarget, "{}",
                     log_line("[selection-toolbar-diagnostics] debounce_no_change",
                              {{"generation", generation}}));
    return;
  }
  if (item.kind == PendingSelection::Kind::Clear) {
    std::lock_guard lock(controller.presentation_lock);
    if (controller.generation.load() != generation || controller.capture_active.load()) return;
    if (controller.toolbar_interaction_active()) {
      base::log::debug(kHideTarget,
                       "Suppressing selection_cleared while toolbar interaction is active");
    } else {
      (void)controller.hide_selection_toolbar("selection_cleared");
    }
    return;
  }
  const SelectionObservation& observation = item.observation;
  base::log::debug(
      kHideTarget, "{}",
      log_line("[selection-toolbar-diagnostics] publishing selection",
               {{"source_app", observation.source_app},
                {"text_len",
                 static_cast<std::uint64_t>(base::unicode::count_code_points(observation.text))}}));
  auto settings = publishing.load_settings();
  if (!settings) {
    base::log::warn(kHideTarget, "{}",
                    log_line("[selection-toolbar-diagnostics] settings_read_failed",
                             {{"error", settings.error()}}));
    return;
  }
  if (!settings->enabled) {
    base::log::debug(
        kHideTarget, "{}",
        log_line("[selection-toolbar-diagnostics] selection_ignored", {{"reason", "disabled"}}));
    return;
  }
  if (settings->trigger_mode == core::ToolbarTriggerMode::Shortcut) {
    base::log::debug(kHideTarget, "{}",
                     log_line("[selection-toolbar-diagnostics] selection cached until the "
                              "configured shortcut is pressed",
                              {{"reason", "shortcut_mode"}}));
    return;
  }
  if (!app_filter_allows(*settings, observation.source_app)) {
    static constexpr std::string_view kModes[] = {"Off", "Allowlist", "Blocklist"};
    base::log::debug(kHideTarget, "{}",
                     log_line("[selection-toolbar-diagnostics] selection ignored by app filter",
                              {{"source_app", observation.source_app},
                               base::log::LogField::word(
                                   "mode", kModes[static_cast<int>(settings->app_filter_mode)])}));
    return;
  }
  if (!publishing.present) return;
  if (auto failed = publishing.present(observation, *settings)) {
    base::log::warn(
        kHideTarget, "{}",
        log_line("[selection-toolbar-diagnostics] selection_show_failed", {{"error", *failed}}));
  }
}

}  // namespace tarsk::app
