#include "app/selection_toolbar/selection_controller.hpp"

#include <nlohmann/json.hpp>

#include "app/selection_toolbar/app_filter.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"

namespace tarsk::app {

namespace {

constexpr std::string_view kHideTarget = "tarsk_lib::selection_toolbar::controller";

constexpr std::string_view kWindowTarget = "tarsk_lib::selection_toolbar::window";
constexpr double kSelfHitMargin = 4;

bool within(double value, double low, double high) { return value >= low && value <= high; }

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

void SelectionToolbarController::handle_event(
    const SelectionPlatformEvent& event, const std::function<void(std::uint64_t)>& spawn_publish) {
  using base::log::log_line;
  std::lock_guard presentation(presentation_lock);
  if (capture_active.load()) {
    base::log::debug(kHideTarget, "{}",
                     log_line("[selection-toolbar-diagnostics] selection_presentation_suppressed",
                              {{"reason", "capture_active"}}));
    if (const auto* failure = std::get_if<MonitorErrorEvent>(&event)) {
      base::log::warn(kHideTarget, "{}",
                      log_line("Selection monitor failed during screenshot capture",
                               {{"code", failure->code}, {"message", failure->message}}));
      report_toolbar_runtime_error(state, failure->code, failure->message);
    }
    return;
  }
  if (const auto* selection = std::get_if<SelectionEvent>(&event)) {
    const auto& observation = selection->observation;
    const std::uint64_t now = now_ms();
    recent_selection.with([&](std::optional<RecentSelection>& slot) {
      remember_recent_selection(slot, observation, now);
    });
    const std::uint64_t current = ++generation;
    base::log::debug(
        kHideTarget, "{}",
        log_line("[selection-toolbar-diagnostics] selection event received",
                 {{"generation", current},
                  {"source_app", observation.source_app},
                  {"text_len", static_cast<std::uint64_t>(
                                   base::unicode::count_code_points(observation.text))}}));
    debounce.with([&](SelectionDebounceState& d) { arm_debounce(d, observation, now_ms()); });
    if (spawn_publish) spawn_publish(current);
  } else if (std::holds_alternative<ClearEvent>(event)) {
    base::log::debug(kHideTarget, "{}",
                     log_line("[selection-toolbar-diagnostics] clear event received",
                              {{"generation", generation.load()}}));
    if (toolbar_interaction_active()) {
      base::log::debug(kHideTarget,
                       "Suppressing platform Clear while toolbar interaction is active");
      return;
    }
    clear_recent_selection();
    (void)hide_selection_toolbar("platform");
  } else if (std::holds_alternative<DismissEvent>(event)) {
    base::log::debug(
        kHideTarget, "{}",
        log_line("dismiss event received", {base::log::LogField::word("reason", "Escape")}));
    (void)hide_selection_toolbar("platform");
  } else if (const auto* down = std::get_if<PointerDownEvent>(&event)) {
    bool self_hit = false;
    if (window_ && window_->visible()) {
      if (window_->own_window_at(down->x, down->y)) {
        base::log::debug(kWindowTarget, "selection toolbar self-hit via native window/process");
        self_hit = true;
      } else if (auto rect = window_->outer_rect();
                 rect &&
                 within(down->x, rect->x - kSelfHitMargin,
                        rect->x + rect->width + kSelfHitMargin) &&
                 within(down->y, rect->y - kSelfHitMargin,
                        rect->y + rect->height + kSelfHitMargin)) {
        base::log::debug(kWindowTarget, "selection toolbar self-hit via geometry");
        self_hit = true;
      }
    }
    if (self_hit) {
      base::log::debug(kHideTarget, "Ignoring global pointer down over selection toolbar");
      interaction_locked = true;
      return;
    }
    bool pinned = false;
    if (surface.with([](ToolbarSurface s) { return s; }) == ToolbarSurface::Result) {
      // The pin belongs to the open session; none is open before the toolbar
      // has been shown.
      auto lock = state.lock();
      pinned = false;
    }
    clear_recent_selection();
    if (pinned) {
      interaction_locked = false;
      base::log::debug(kHideTarget, "Keeping pinned selection result open after outside click");
      return;
    }
    (void)hide_selection_toolbar("outside_click");
  } else if (const auto* failure = std::get_if<MonitorErrorEvent>(&event)) {
    report_toolbar_runtime_error(state, failure->code, failure->message);
    clear_recent_selection();
    (void)hide_selection_toolbar("monitor_error");
  }
}

void selection_event_loop(SelectionToolbarController& controller, SelectionEventReceiver events,
                          const std::function<void(std::uint64_t)>& spawn_publish) {
  while (auto event = events.recv()) controller.handle_event(*event, spawn_publish);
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
