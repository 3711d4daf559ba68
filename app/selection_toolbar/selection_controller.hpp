#pragma once

// The selection toolbar's controller: the one object that the monitors'
// event loop, the debounce tasks, the settings application and the toolbar
// commands share, from the program's set-up to its exit.
//
// Lock order: the presentation lock (held for the whole of one event, a
// show, a re-anchor, a surface change, a settings refresh of an open
// toolbar, a drag end and a close), then the toolbar state lock. Every
// other value has its own lock, taken one at a time and never while the
// state lock is held. No lock but the presentation lock is held while a
// window is changed (on the main loop) or an event emitted, and the main
// loop never takes the presentation lock.
//
// Threads: the event loop runs on a thread of the controller's own; each
// selection event schedules one publishing task on the controller's timer
// thread, 200 ms later; commands run on the worker pool. The destructor
// stops and joins them all.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dispatch/app_handle.hpp"
#include "app/selection_toolbar/selection_debounce.hpp"
#include "app/selection_toolbar/selection_events.hpp"
#include "app/selection_toolbar/selection_monitors.hpp"
#include "app/selection_toolbar/toolbar_executor.hpp"
#include "app/selection_toolbar/toolbar_state.hpp"
#include "app/state/app_state.hpp"
#include "app/window_lifecycle/window_state_writer.hpp"
#include "core/types/settings/app_settings.hpp"
#include "core/types/settings/selection_toolbar.hpp"
#include "platform/host.hpp"

namespace tarsk::app {

inline constexpr std::string_view kToolbarHiddenEvent = "selection-toolbar://hidden";
inline constexpr std::string_view kSessionNoLongerActive =
    "The selection toolbar session is no longer active";
inline constexpr std::string_view kPositionUnavailable =
    "Selection toolbar position is unavailable";

// Success, or the failure's text.
using ToolbarOutcome = std::expected<void, std::string>;

using MonitorStartResult =
    std::expected<std::unique_ptr<SelectionMonitorHandle>, MonitorStartError>;

// What the controller reaches outside itself.
struct ToolbarServices {
  // The windows (on the main loop), the events, the clipboard.
  AppHandle app;
  // The stored settings, or the load error's display text.
  std::function<std::expected<core::AppSettings, std::string>()> load_settings;
  // Starts both monitors with a sender of the event channel.
  std::function<MonitorStartResult(const SelectionEventSender&)> start_monitors;
  // Whether a screen point shows a window of this program (native
  // self-hit test); none: never.
  std::function<bool(double x, double y)> own_window_at;
  // The publishing tasks' timers; null: a timer thread of the controller.
  // Injected timers must run no task once the controller is gone.
  std::shared_ptr<TimerService> timers;
  // The controller clock in milliseconds; none: since the controller was
  // made, on a monotonic clock.
  std::function<std::uint64_t()> clock;
  // New selection ids; none: random version-4 UUIDs.
  std::function<std::string()> new_id;
  // Ends what the platform still runs for the monitors (the read threads)
  // once they are stopped at exit; none: nothing to end.
  std::function<void()> stop_platform;
};

// The session waiting for the toolbar page to report ready. Its lock is
// held while it is flushed, so that a show storing a newer one waits.
struct PendingSessionSlot {
  std::mutex mutex;
  std::optional<SelectionToolbarSession> session;
};

class SelectionToolbarController final : public SelectionToolbarRuntime {
 public:
  static std::shared_ptr<SelectionToolbarController> create(ToolbarServices services);
  ~SelectionToolbarController() override;
  SelectionToolbarController(const SelectionToolbarController&) = delete;
  SelectionToolbarController& operator=(const SelectionToolbarController&) = delete;

  const AppHandle& app() const { return services_.app; }
  std::uint64_t now_ms() const;
  // The stored settings through the services (defaults without a loader),
  // or the load error's display text.
  std::expected<core::AppSettings, std::string> load_settings() const;

  // ---- the values, each behind its own lock or atomic

  // The toolbar settings in force; `publish_settings` hands back the
  // previous copy.
  core::SelectionToolbarSettings published_settings() const;
  core::SelectionToolbarSettings publish_settings(core::SelectionToolbarSettings settings);

  std::mutex presentation_lock;
  ToolbarStateCell state;
  Guarded<ToolbarSurface> surface{ToolbarSurface::Toolbar};
  Guarded<double> bar_width{320.0};
  Guarded<double> overflow_height{214.0};
  Guarded<std::vector<SessionTool>> tools;
  Guarded<core::ToolbarPlacement> placement_preference{core::ToolbarPlacement::Below};
  Guarded<core::ToolbarPlacement> resolved_placement{core::ToolbarPlacement::Below};
  Guarded<std::optional<platform::ScreenPoint>> last_placed_origin;
  Guarded<std::optional<platform::ScreenPoint>> toolbar_origin;
  PendingSessionSlot pending_session;
  // The most recent actionable selection (also the selection the shortcut
  // trigger presents).
  Guarded<std::optional<RecentSelection>> recent_selection;
  Guarded<SelectionDebounceState> debounce;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> capture_generation{0};
  std::atomic<bool> dragged{false};
  std::atomic<bool> interaction_locked{false};
  std::atomic<bool> capture_active{false};
  std::atomic<bool> frontend_ready{false};
  // The stream tasks of tool runs; stopped and joined before the rest goes.
  ToolbarRunTasks run_tasks;
  // Requested at shutdown: a capture waiting for its overlay gives up.
  std::stop_source capture_stop;

  // ---- monitors and the event channel

  // The sender of the controller's one event channel; the first call makes
  // the channel and starts the event loop on it.
  SelectionEventSender event_sender();
  // Installs (or, with null, drops: stopping both threads) the monitors.
  void set_monitors(std::unique_ptr<SelectionMonitorHandle> monitors);
  bool monitors_running();

  // ---- the event loop

  // Handles one platform event under the presentation lock; a selection
  // arms the debounce and schedules its publishing task.
  void handle_event(const SelectionPlatformEvent& event);
  // Whether the toolbar counts as in use: the interaction flag, else (when
  // the state lock is busy, or a session is open) whether the window shows.
  bool toolbar_interaction_active();
  // The status refreshed, then a snapshot of the state.
  ToolbarStateSnapshot selection_toolbar_snapshot();
  // The selected text of the session with this id; none for another
  // session or a screenshot.
  std::optional<std::string> selection_text_for(std::string_view selection_id);
  void clear_recent_selection();

  // ---- the debounce

  // The task scheduled for each selection event with that event's
  // generation: publishes the pending item unless a newer event came, it
  // is not ready or it repeats the last one.
  void publish_debounced_selection(std::uint64_t generation);

  // ---- hiding

  // Invalidates what is shown and hides the window; the caller holds the
  // presentation lock. A failed window hide is returned, and then no event
  // is sent.
  ToolbarOutcome hide_selection_toolbar(std::string_view reason);
  // The same under the presentation lock.
  ToolbarOutcome close_selection_toolbar(std::string_view reason);
  // `close_selection_toolbar` with the failure dropped.
  void hide_toolbar_for_reason(std::string_view reason);
  // Stops the monitors and what the platform runs for them, closes the
  // toolbar with `reason`, then ends the event loop and the publishing
  // tasks: after it nothing of the toolbar runs any more.
  void shutdown(std::string_view reason) override;

  // ---- settings

  // Brings the running toolbar in line with the settings.
  void apply_selection_toolbar_settings(const core::AppSettings& settings);
  // Stops the monitors, reloads the settings and applies them; the fresh
  // status, or the load error's text.
  std::expected<SelectionToolbarRuntimeStatus, std::string> retry_monitoring();

  // ---- presentation

  // Shows a new session for the input (text, or a screenshot of the capture
  // `capture_generation`); a stale input is ignored with success.
  ToolbarOutcome show_selection_toolbar(const core::AppSettings& settings, ToolbarInput input,
                                        std::optional<std::uint64_t> capture_generation);
  // Shows, re-anchors or ignores a published text selection.
  ToolbarOutcome reanchor_live_selection(const core::AppSettings& settings,
                                         SelectionObservation observation);
  // Sets `dragged` when the window moved more than 2 pixels from where it
  // was last placed.
  void detect_manual_movement();
  // "dark" or "light" for the settings.
  std::string resolve_toolbar_theme(const core::AppSettings& settings);
  // Records the result panel's geometry.
  ToolbarOutcome sync_result_geometry();
  // Switches the window to a surface; the side an overflow menu opened to
  // when one was planned from the toolbar origin.
  std::expected<std::optional<core::ToolbarPlacement>, std::string> present_toolbar_surface(
      ToolbarSurface surface, std::optional<double> overflow_height);
  // Emits the session to the toolbar window; false when it cannot.
  bool emit_toolbar_session(const SelectionToolbarSession& session);

  // ---- the toolbar page's window commands

  void report_frontend_ready();
  std::expected<bool, std::string> set_pinned(std::string_view selection_id, bool pinned);
  std::expected<core::ToolbarPlacement, std::string> prepare_overflow(
      std::optional<double> overflow_height);
  // The end of a drag of the window for that session.
  ToolbarOutcome drag_ended(std::string_view selection_id);

 private:
  explicit SelectionToolbarController(ToolbarServices services);
  std::string new_selection_id();
  void schedule_publish(std::uint64_t generation);
  void run_event_loop(std::stop_token stop, SelectionEventReceiver events);
  // Joins the event loop, then the publishing tasks' thread. Idempotent.
  void stop_threads();
  void refresh_open_presentation(const core::AppSettings& settings);
  ToolbarOutcome reanchor_session(const std::string& selection_id,
                                  const SelectionObservation& observation);

  ToolbarServices services_;
  const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
  std::shared_ptr<TimerService> own_timers_;

  mutable std::mutex settings_mutex_;
  core::SelectionToolbarSettings settings_ = core::SelectionToolbarSettings::defaults();

  std::mutex monitors_mutex_;
  std::unique_ptr<SelectionMonitorHandle> monitors_;

  std::mutex sender_mutex_;
  SelectionEventSender sender_;
  std::jthread loop_thread_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tarsk::app
