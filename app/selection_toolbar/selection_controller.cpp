#include "app/selection_toolbar/selection_controller.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/log_fields.hpp"

namespace tarsk::app {

namespace {

constexpr std::string_view kHideTarget = "tarsk_lib::selection_toolbar::controller";

}  // namespace

SelectionToolbarController::SelectionToolbarController(std::shared_ptr<ToolbarWindow> window,
                                                       platform::EventSink* events)
    : window_(std::move(window)), events_(events) {}

std::uint64_t SelectionToolbarController::now_ms() const {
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

}  // namespace tarsk::app
