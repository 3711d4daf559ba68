#pragma once

// The selection toolbar's controller: the one object that the monitors'
// event loop, the debounce tasks and the toolbar commands share. Lock
// order: the presentation lock, then the toolbar state lock; every other
// value has its own lock, taken one at a time and never while the state
// lock is held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/selection_toolbar/runtime_status.hpp"
#include "app/selection_toolbar/selection_debounce.hpp"
#include "app/selection_toolbar/selection_monitors.hpp"
#include "app/state/app_state.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {

inline constexpr std::string_view kToolbarWindowLabel = "selection-toolbar";
inline constexpr std::string_view kToolbarHiddenEvent = "selection-toolbar://hidden";

// The toolbar window as the controller needs it.
class ToolbarWindow {
 public:
  virtual ~ToolbarWindow() = default;
  // Hides the window when it exists; the error's text when that fails.
  virtual std::optional<std::string> hide() = 0;
  // Whether the window exists and shows; a failed query counts as hidden.
  virtual bool visible() = 0;
};

class SelectionToolbarController final : public SelectionToolbarRuntime {
 public:
  SelectionToolbarController(std::shared_ptr<ToolbarWindow> window, platform::EventSink* events);

  // Milliseconds since the controller was made (monotonic).
  std::uint64_t now_ms() const;

  // Invalidates what is shown: a new generation, nothing pending or
  // published, no interaction; then the window is hidden and the toolbar
  // page told why ("selection-toolbar://hidden" with the reason). A failed
  // window hide is returned, and then no event is sent.
  std::optional<std::string> hide_selection_toolbar(std::string_view reason);
  // The same under the presentation lock.
  std::optional<std::string> close_selection_toolbar(std::string_view reason);

  // Stops the monitors, then closes the toolbar with `reason`.
  void shutdown(std::string_view reason) override;

  // Installs (or, with null, drops) the running monitors.
  void set_monitors(std::unique_ptr<SelectionMonitorHandle> monitors);
  bool monitors_running();

  void clear_recent_selection();

  std::mutex presentation_lock;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> capture_active{false};
  std::atomic<bool> interaction_locked{false};
  std::atomic<bool> dragged{false};

  // The debounce state and the most recent selection, each behind its lock.
  Guarded<SelectionDebounceState> debounce;
  Guarded<std::optional<RecentSelection>> recent_selection;
  ToolbarStateCell state;

 private:
  const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
  std::shared_ptr<ToolbarWindow> window_;
  platform::EventSink* events_;
  std::mutex monitors_mutex_;
  std::unique_ptr<SelectionMonitorHandle> monitors_;
};

}  // namespace tarsk::app
