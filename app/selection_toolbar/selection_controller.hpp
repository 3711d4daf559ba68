#pragma once

// The selection toolbar's controller: the one object that the monitors'
// event loop, the debounce tasks and the toolbar commands share. Lock
// order: the presentation lock, then the toolbar state lock; every other
// value has its own lock, taken one at a time and never while the state
// lock is held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/selection_toolbar/runtime_status.hpp"
#include "app/selection_toolbar/selection_debounce.hpp"
#include "app/selection_toolbar/selection_monitors.hpp"
#include "app/state/app_state.hpp"
#include "core/types/settings/selection_toolbar.hpp"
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
  // Whether the screen point lies on a window of this program.
  virtual bool own_window_at(double x, double y) = 0;
  // The window's outer rectangle in physical pixels; none when it is
  // missing or the query fails.
  virtual std::optional<ScreenRect> outer_rect() = 0;
};

// What the toolbar window shows.
enum class ToolbarSurface { Toolbar, Overflow, Result };

class SelectionToolbarController final : public SelectionToolbarRuntime {
 public:
  // `clock` gives the controller clock; by default the milliseconds since
  // the controller was made (monotonic).
  SelectionToolbarController(std::shared_ptr<ToolbarWindow> window, platform::EventSink* events,
                             std::function<std::uint64_t()> clock = {});

  std::uint64_t now_ms() const;

  // Whether the toolbar counts as in use: the interaction flag, else (when
  // the state lock is busy, or a session is open) whether the window shows.
  bool toolbar_interaction_active();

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
  Guarded<ToolbarSurface> surface{ToolbarSurface::Toolbar};

  // Handles one platform event under the presentation lock; a selection
  // arms the debounce and has `spawn_publish` start the publishing task
  // with the new generation.
  void handle_event(const SelectionPlatformEvent& event,
                    const std::function<void(std::uint64_t)>& spawn_publish);

 private:
  const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
  std::function<std::uint64_t()> clock_;
  std::shared_ptr<ToolbarWindow> window_;
  platform::EventSink* events_;
  std::mutex monitors_mutex_;
  std::unique_ptr<SelectionMonitorHandle> monitors_;
};

// What a publishing task needs beyond the controller.
struct DebouncePublishing {
  // Waits out the debounce delay (200 ms in the program).
  std::function<void()> sleep;
  // The stored toolbar settings, or the load error's display text.
  std::function<std::expected<core::SelectionToolbarSettings, std::string>()> load_settings;
  // Shows the observation, re-anchors the open toolbar or ignores it; the
  // error's text on failure.
  std::function<std::optional<std::string>(const SelectionObservation&,
                                           const core::SelectionToolbarSettings&)>
      present;
};

// The task started for each selection event with that event's generation:
// after the delay, publishes the pending item unless a newer event came,
// it is not ready or it repeats the last one; a clear hides the toolbar
// ("selection_cleared") unless the toolbar is in use or a capture runs; an
// observation is presented when the settings let it (on, selection
// trigger mode, allowed by the app filter).
void publish_debounced_selection(SelectionToolbarController& controller, std::uint64_t generation,
                                 const DebouncePublishing& publishing);

// The controller's event loop: handles every event of `events` in order
// until the channel is closed and drained.
void selection_event_loop(SelectionToolbarController& controller, SelectionEventReceiver events,
                          const std::function<void(std::uint64_t)>& spawn_publish);

}  // namespace tarsk::app
