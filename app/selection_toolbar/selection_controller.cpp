/*
 * Decides when the selection toolbar follows a selection and when it goes away. Monitor events
 * enter through a channel and are handled one by one on the loop thread; a selection arms the
 * debounce and schedules a timer task, which later publishes it if no newer generation has
 * appeared. Hiding raises the generation as well, so pending tasks die with the session they
 * belonged to. presentation_lock keeps event handling and closing apart, while the state, the
 * debounce and the smaller fields have locks of their own. Shutdown stops the event sources first
 * and the threads last.
 */
#include "app/selection_toolbar/selection_controller.hpp"

#include <pthread.h>

#include <exception>

#include "app/selection_toolbar/app_filter.hpp"
#include "app/selection_toolbar/selection_text.hpp"
#include "app/selection_toolbar/toolbar_log.hpp"
#include "app/selection_toolbar/toolbar_window.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"
#include "core/error.hpp"

namespace tarsk::app {

namespace {

using base::log::log_line;
using base::log::LogField;

using toolbar_log::kController;
using toolbar_log::text_length;

// Widens the toolbar's rectangle on all sides for the hit test: a bar from x = 100 to x = 300
// takes presses from 96 to 304 as its own, both ends included.
constexpr double kSelfHitMargin = 4;

bool within_margin(double value, double low, double high) { return value >= low && value <= high; }

}  // namespace

std::shared_ptr<SelectionToolbarController> SelectionToolbarController::create(
    ToolbarServices services) {
  return std::shared_ptr<SelectionToolbarController>(
      new SelectionToolbarController(std::move(services)));
}

SelectionToolbarController::SelectionToolbarController(ToolbarServices services)
    : services_(std::move(services)) {
  // Without an injected timer service the controller makes its own. Both pointers refer to it, so
  // stop_threads has to drop both.
  if (!services_.timers) {
    own_timers_ = std::make_shared<ThreadTimerService>();
    services_.timers = own_timers_;
  }
}

// The loop and the timer tasks use this object, so they must end before its members go. After a
// shutdown, stop_threads and set_monitors find nothing left to do: the loop is no longer joinable
// and the monitor slot is already null.
SelectionToolbarController::~SelectionToolbarController() {
  run_tasks.stop_all();
  stop_threads();
  set_monitors(nullptr);
}

void SelectionToolbarController::stop_threads() {
  // Set before the mutex is taken. event_sender tests it under that mutex, so it either created
  // its loop earlier, and the loop is collected below, or it creates none. This must not be called
  // from the loop thread, which cannot join itself.
  stopped_ = true;
  // The loop is the only one that schedules publications: it ends first,
  // then the publishing tasks' thread (a task under way finishes).
  std::jthread loop;
  {
    // The thread is moved out under the lock but joined after it is released, so calls to
    // event_sender do not block during the join.
    std::lock_guard lock(sender_mutex_);
    loop = std::move(loop_thread_);
    sender_.reset();
  }
  if (loop.joinable()) {
    // Copies of the sender may live on elsewhere and keep the channel open, so it is the stop
    // request that reliably ends the wait in recv.
    loop.request_stop();
    loop.join();
  }
  // From here on schedule_publish finds no timers and returns.
  services_.timers.reset();
  own_timers_.reset();
}

// Milliseconds since origin_ on the steady clock, so changes of the system time have no effect.
// Only differences between two values mean anything.
std::uint64_t SelectionToolbarController::now_ms() const {
  if (services_.clock) return services_.clock();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - origin_)
                                        .count());
}

std::expected<core::AppSettings, std::string> SelectionToolbarController::load_settings() const {
  // With no loader the defaults count as successfully loaded settings, not as an error.
  if (!services_.load_settings) return core::AppSettings{};
  return services_.load_settings();
}

std::string SelectionToolbarController::new_selection_id() {
  return services_.new_id ? services_.new_id() : core::new_uuid();
}

core::SelectionToolbarSettings SelectionToolbarController::published_settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

core::SelectionToolbarSettings SelectionToolbarController::publish_settings(
    core::SelectionToolbarSettings settings) {
  // The swap leaves the earlier settings in the parameter, and these are what the caller gets
  // back.
  std::lock_guard lock(settings_mutex_);
  std::swap(settings_, settings);
  return settings;
}

// ---------------------------------------------------------------- channel

SelectionEventSender SelectionToolbarController::event_sender() {
  // The channel and its loop start with the first request, under the mutex, so that callers
  // arriving together share one loop. After the stop the returned sender is empty.
  std::lock_guard lock(sender_mutex_);
  if (!sender_ && !stopped_.load()) {
    auto [sender, receiver] = selection_event_channel();
    sender_ = std::move(sender);
    // The receiver moves into the thread, which makes the loop its only reader; the lambda is
    // mutable so that it can pass the receiver on.
    loop_thread_ = std::jthread([this, events = std::move(receiver)](std::stop_token stop) mutable {
      ::pthread_setname_np(::pthread_self(), "selection-loop");
      run_event_loop(std::move(stop), std::move(events));
    });
  }
  return sender_;
}

// An exception from one event is logged and the loop goes on to the next. If it left the thread
// function, it would end the program.
void SelectionToolbarController::run_event_loop(std::stop_token stop,
                                                SelectionEventReceiver events) {
  while (!stop.stop_requested()) {
    auto event = events.recv(base::sync::Wait::until_stopped(stop));
    if (!event) return;  // closed or stopped
    try {
      handle_event(*event);
    } catch (const std::exception& error) {
      base::log::error(kController, "Selection event handling failed: {}", error.what());
    } catch (...) {
      base::log::error(kController, "Selection event handling failed");
    }
  }
}

// Passing null just stops the current monitors. Because they are joined with the mutex held, a
// monitor thread must not call this method or monitors_running while it is being stopped: it would
// wait for the lock while the lock's holder waits for it.
void SelectionToolbarController::set_monitors(std::unique_ptr<SelectionMonitorHandle> monitors) {
  std::unique_ptr<SelectionMonitorHandle> old;
  std::lock_guard lock(monitors_mutex_);
  old = std::move(monitors_);
  monitors_ = std::move(monitors);
  // The old monitors stop (and are joined) while the slot is locked.
  old.reset();
}

bool SelectionToolbarController::monitors_running() {
  std::lock_guard lock(monitors_mutex_);
  return monitors_ != nullptr;
}

void SelectionToolbarController::clear_recent_selection() {
  recent_selection.with([](std::optional<RecentSelection>& slot) { slot.reset(); });
}

// ---------------------------------------------------------------- queries

bool SelectionToolbarController::toolbar_interaction_active() {
  if (interaction_locked.load()) return true;
  bool session = false;
  {
    auto lock = state.try_lock();
    // When the state is busy this does not wait but assumes a session, so the visible window alone
    // decides. It errs towards keeping the toolbar open.
    if (!lock.owns_lock()) return toolbar_window_visible(app());
    session = state.state().session.has_value();
  }
  return session && toolbar_window_visible(app());
}

ToolbarStateSnapshot SelectionToolbarController::selection_toolbar_snapshot() {
  (void)refresh_runtime_status(state);
  // The refresh takes the state lock itself, so it has to finish before the lock is taken here.
  auto lock = state.lock();
  return snapshot_toolbar_state(state.state());
}

std::optional<std::string> SelectionToolbarController::selection_text_for(
    std::string_view selection_id) {
  // An id that does not belong to the current session gives nullopt. The found input lives inside
  // the state, so its text is copied out while the lock is held.
  auto lock = state.lock();
  const SelectionObservation* input = find_session_input(state.state(), selection_id);
  if (!input) return std::nullopt;
  return input->text;
}

// ---------------------------------------------------------------- events

void SelectionToolbarController::schedule_publish(std::uint64_t generation) {
  // Each selection schedules its own task, and the generation tells them apart: if 5 and 6 arrive
  // within the delay, task 5 finds 6 current and stops, and task 6 publishes.
  if (!services_.timers) return;  // stopped
  const auto delay = std::chrono::milliseconds(SelectionDebounceState::kDefaultDelayMs);
  services_.timers->run_after(delay, [this, generation] {
    try {
      publish_debounced_selection(generation);
    } catch (const std::exception& error) {
      base::log::error(kController, "Selection publishing failed: {}", error.what());
    } catch (...) {
      base::log::error(kController, "Selection publishing failed");
    }
  });
}

// The lock is held for the whole event, which is why the branches call hide_selection_toolbar
// directly; close_selection_toolbar would take the lock a second time.
void SelectionToolbarController::handle_event(const SelectionPlatformEvent& event) {
  std::lock_guard presentation(presentation_lock);
  // Events during a capture are dropped, not queued, and the generation stays as it is. Only a
  // monitor failure is still recorded, without hiding anything.
  if (capture_active.load()) {
    base::log::debug(kController, "{}",
                     log_line("[selection-toolbar-diagnostics] selection_presentation_suppressed",
                              {{"reason", "capture_active"}}));
    if (const auto* failure = std::get_if<MonitorErrorEvent>(&event)) {
      base::log::warn(kController, "{}",
                      log_line("Selection monitor failed during screenshot capture",
                               {{"code", failure->code}, {"message", failure->message}}));
      report_toolbar_runtime_error(state, failure->code, failure->message);
    }
    return;
  }
  if (const auto* selection = std::get_if<SelectionEvent>(&event)) {
    const auto& observation = selection->observation;
    const std::uint64_t now = now_ms();
    // Remembered at once, ahead of the debounce, so the latest selection is available before it is
    // published.
    recent_selection.with([&](std::optional<RecentSelection>& slot) {
      remember_recent_selection(slot, observation, now);
    });
    // Raising the generation makes the publish tasks of earlier selections obsolete.
    const std::uint64_t current = ++generation;
    base::log::debug(kController, "{}",
                     log_line("[selection-toolbar-diagnostics] selection event received",
                              {{"generation", current},
                               {"source_app", observation.source_app},
                               {"text_len", text_length(observation.text)}}));
    debounce.with([&](SelectionDebounceState& d) { arm_debounce(d, observation, now_ms()); });
    schedule_publish(current);
  } else if (std::holds_alternative<ClearEvent>(event)) {
    base::log::debug(kController, "{}",
                     log_line("[selection-toolbar-diagnostics] clear event received",
                              {{"generation", generation.load()}}));
    // While the toolbar is in use a Clear changes nothing, and the recent selection is kept too.
    if (toolbar_interaction_active()) {
      base::log::debug(kController,
                       "Suppressing platform Clear while toolbar interaction is active");
      return;
    }
    clear_recent_selection();
    (void)hide_selection_toolbar("platform");
  } else if (std::holds_alternative<DismissEvent>(event)) {
    // Unlike a Clear, Escape also hides during toolbar interaction and over a pinned result, and
    // it leaves the recent selection in place.
    base::log::debug(kController, "{}",
                     log_line("dismiss event received", {LogField::word("reason", "Escape")}));
    (void)hide_selection_toolbar("platform");
  } else if (const auto* down = std::get_if<PointerDownEvent>(&event)) {
    // A press can hit the toolbar only while it is visible. The native window lookup is asked
    // first; the widened rectangle decides when there is no lookup or it says no.
    bool self_hit = false;
    if (toolbar_window_visible(app())) {
      if (services_.own_window_at && services_.own_window_at(down->x, down->y)) {
        base::log::debug(toolbar_log::kWindow,
                         "selection toolbar self-hit via native window/process");
        self_hit = true;
      } else if (auto rect = toolbar_outer_rect(app());
                 rect &&
                 within_margin(down->x, rect->x - kSelfHitMargin,
                               rect->x + rect->width + kSelfHitMargin) &&
                 within_margin(down->y, rect->y - kSelfHitMargin,
                               rect->y + rect->height + kSelfHitMargin)) {
        base::log::debug(toolbar_log::kWindow, "selection toolbar self-hit via geometry");
        self_hit = true;
      }
    }
    if (self_hit) {
      base::log::debug(kController, "Ignoring global pointer down over selection toolbar");
      // Makes toolbar_interaction_active true, so a Clear that follows this press does not close
      // the toolbar. Hiding it or pressing outside a pinned result releases the flag.
      interaction_locked = true;
      return;
    }
    bool pinned = false;
    // A pin counts only while the result is showing. The surface value is copied out first, so its
    // lock is not held when the state lock is taken.
    if (surface.with([](ToolbarSurface s) { return s; }) == ToolbarSurface::Result) {
      auto lock = state.lock();
      pinned = state.state().session && state.state().session->pinned;
    }
    // A press outside forgets the recent selection even when the pinned result stays open.
    clear_recent_selection();
    if (pinned) {
      interaction_locked = false;
      base::log::debug(kController, "Keeping pinned selection result open after outside click");
      return;
    }
    (void)hide_selection_toolbar("outside_click");
  } else if (const auto* failure = std::get_if<MonitorErrorEvent>(&event)) {
    // Hiding resets the session but not the runtime status, so the failure stays readable
    // afterwards.
    report_toolbar_runtime_error(state, failure->code, failure->message);
    clear_recent_selection();
    (void)hide_selection_toolbar("monitor_error");
  }
}

// ---------------------------------------------------------------- debounce

void SelectionToolbarController::publish_debounced_selection(std::uint64_t task_generation) {
  // A superseded task must stop before it touches the debounce, or it could take the item that
  // belongs to the newer event.
  const std::uint64_t current = generation.load();
  if (current != task_generation) {
    base::log::debug(kController, "{}",
                     log_line("[selection-toolbar-diagnostics] debounce_superseded",
                              {{"generation", task_generation}, {"current_generation", current}}));
    return;
  }
  PendingSelection item = debounce.with(
      [&](SelectionDebounceState& d) { return take_debounced_selection(d, now_ms()); });
  if (item.none()) {
    base::log::debug(kController, "{}",
                     log_line("[selection-toolbar-diagnostics] debounce_no_change",
                              {{"generation", task_generation}}));
    return;
  }
  if (item.kind == PendingSelection::Kind::Clear) {
    std::lock_guard lock(presentation_lock);
    // Checked again under the lock, because a new event or a capture may have come in while the
    // task waited for it.
    if (generation.load() != task_generation || capture_active.load()) return;
    if (toolbar_interaction_active()) {
      base::log::debug(kController,
                       "Suppressing selection_cleared while toolbar interaction is active");
    } else {
      (void)hide_selection_toolbar("selection_cleared");
    }
    return;
  }
  SelectionObservation& observation = item.observation;
  base::log::debug(kController, "{}",
                   log_line("[selection-toolbar-diagnostics] publishing selection",
                            {{"source_app", observation.source_app},
                             {"text_len", text_length(observation.text)}}));
  // Loaded at publish time, so a settings change made during the debounce delay already applies.
  auto settings = services_.load_settings
                      ? services_.load_settings()
                      : std::expected<core::AppSettings, std::string>(core::AppSettings{});
  if (!settings) {
    base::log::warn(kController, "{}",
                    log_line("[selection-toolbar-diagnostics] settings_read_failed",
                             {{"error", settings.error()}}));
    return;
  }
  const auto& toolbar = settings->selection_toolbar;
  if (!toolbar.enabled) {
    base::log::debug(
        kController, "{}",
        log_line("[selection-toolbar-diagnostics] selection_ignored", {{"reason", "disabled"}}));
    return;
  }
  if (toolbar.trigger_mode == core::ToolbarTriggerMode::Shortcut) {
    // Kept for the shortcut, which applies the filter when it is pressed.
    const std::uint64_t now = now_ms();
    // The stored time is that of publishing, so the selection's age counts from the end of the
    // debounce and not from the event.
    recent_selection.with([&](std::optional<RecentSelection>& slot) {
      slot = RecentSelection{observation, now};
    });
    base::log::debug(kController, "{}",
                     log_line("[selection-toolbar-diagnostics] selection cached until the "
                              "configured shortcut is pressed",
                              {{"reason", "shortcut_mode"}}));
    return;
  }
  if (!app_filter_allows(toolbar, observation.source_app)) {
    // Indexed by the numeric value of the filter mode, so the names must keep the order of its
    // enumerators.
    static constexpr std::string_view kModes[] = {"Off", "Allowlist", "Blocklist"};
    base::log::debug(
        kController, "{}",
        log_line("[selection-toolbar-diagnostics] selection ignored by app filter",
                 {{"source_app", observation.source_app},
                  LogField::word("mode", kModes[static_cast<int>(toolbar.app_filter_mode)])}));
    return;
  }
  // The observation is moved away here and must not be read afterwards. A failure is only logged,
  // as the timer task has no caller to tell.
  if (auto shown = reanchor_live_selection(*settings, std::move(observation)); !shown) {
    base::log::warn(kController, "{}",
                    log_line("[selection-toolbar-diagnostics] selection_show_failed",
                             {{"error", shown.error()}}));
  }
}

// ---------------------------------------------------------------- hiding

ToolbarOutcome SelectionToolbarController::hide_selection_toolbar(std::string_view reason) {
  // Raised before anything is cleared: if a task waits with generation 7, this makes it 8 and the
  // task gives up at its first check. Callers hold presentation_lock.
  const std::uint64_t current = ++generation;
  base::log::debug(kController, "{}",
                   log_line("[selection-toolbar-diagnostics] selection_invalidated",
                            {{"generation", current}, {"reason", reason}}));
  debounce.with([](SelectionDebounceState& d) { reset_debounce(d); });
  {
    auto lock = state.lock();
    ToolbarState& s = state.state();
    // The run is told to cancel before its record is dropped, because the flag is reached through
    // that record.
    if (s.run) s.run->cancel->store(true);
    s.session.reset();
    s.input.reset();
    s.run.reset();
    s.conversation.reset();
    s.capture_error.reset();
    s.result_size.reset();
  }
  // The state lock is already released here. The fields below return to their defaults one at a
  // time, so the next toolbar does not inherit a dragged position or placement.
  dragged = false;
  interaction_locked = false;
  last_placed_origin.with([](auto& v) { v.reset(); });
  toolbar_origin.with([](auto& v) { v.reset(); });
  placement_preference.with([](auto& v) { v = core::ToolbarPlacement::Below; });
  resolved_placement.with([](auto& v) { v = core::ToolbarPlacement::Below; });
  {
    std::lock_guard lock(pending_session.mutex);
    pending_session.session.reset();
  }
  // The session is already gone when the window fails to hide. The error goes to the caller, and
  // the hidden event is not sent, since the window may still be showing.
  if (auto failed = hide_toolbar_window(app())) return std::unexpected(std::move(*failed));
  base::log::debug(
      kController, "{}",
      log_line("[selection-toolbar-diagnostics] selection toolbar hide", {{"reason", reason}}));
  (void)emit_to_toolbar_window(app().events, kToolbarHiddenEvent,
                               [&](base::json::JsonTreeWriter& out) { out.string(reason); });
  return {};
}

// The entry for callers that do not hold presentation_lock; it waits for an event in progress to
// finish.
ToolbarOutcome SelectionToolbarController::close_selection_toolbar(std::string_view reason) {
  std::lock_guard lock(presentation_lock);
  return hide_selection_toolbar(reason);
}

void SelectionToolbarController::hide_toolbar_for_reason(std::string_view reason) {
  (void)close_selection_toolbar(reason);
}

void SelectionToolbarController::shutdown(std::string_view reason) {
  // The monitors stop while their slot stays locked, so no start can slip
  // in between.
  set_monitors(nullptr);
  // With the event sources stopped, the close below is not followed by new selections from them.
  if (services_.stop_platform) services_.stop_platform();
  (void)close_selection_toolbar(reason);
  run_tasks.stop_all();
  // Asks a waiting capture to end without a decision from the overlay. The threads are stopped
  // last, after the steps that may still depend on them.
  capture_stop.request_stop();
  stop_threads();
}

}  // namespace tarsk::app
