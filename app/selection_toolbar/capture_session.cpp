/*
 * Runs one screenshot request from its gates to its end event. begin_screenshot_capture claims
 * capture_active, advances the controller's generation and hides the toolbar; grab_and_await then
 * copies the monitor, fills the session slot and blocks on a one-shot receiver until an outcome is
 * sent. start_screenshot_capture turns that outcome into a new toolbar, a restore or an error
 * report. The generation ties these steps together: once it has moved on, they leave the toolbar
 * alone. Scope guards clean up flags, session and overlay on early returns, so their declaration
 * order matters.
 */
#include "app/selection_toolbar/capture_session.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "app/selection_toolbar/selection_controller.hpp"
#include "app/selection_toolbar/toolbar_log.hpp"
#include "app/selection_toolbar/toolbar_run.hpp"
#include "app/selection_toolbar/toolbar_window.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "core/error.hpp"

namespace tarsk::app {

namespace {

using base::log::log_line;
using platform::HostResult;

constexpr std::string_view kCaptureTarget = toolbar_log::kController;
constexpr std::string_view kCaptureDisabled = "Screenshot capture is disabled";
constexpr std::string_view kNoScreenshotTools = "No enabled AI tools can accept a screenshot";
constexpr std::string_view kNoMonitorAtCursor = "No monitor contains the cursor";
constexpr std::string_view kAlreadyInProgress = "A screenshot is already in progress";
constexpr std::string_view kAlreadyAwaiting = "A screenshot is already awaiting selection";
constexpr std::string_view kChannelClosed = "channel closed";
constexpr std::string_view kRestorePositionUnavailable =
    "The previous toolbar position is unavailable";

CaptureError capture_error_of(std::string_view code, std::string_view message) {
  return CaptureError{std::string(code), std::string(message)};
}

// What the lifecycle remembers of the toolbar before hiding it.
struct ToolbarRestorePoint {
  // Empty when the window gave no position; a restore then fails with kRestorePositionUnavailable.
  std::optional<platform::ScreenPoint> position;
  // The value this capture itself set, not the one before it; a different current value means
  // something newer owns the toolbar.
  std::uint64_t generation = 0;
  bool visible = false;
};

// The capture id the overlay window's event reaction keeps.
struct AttachedOverlay {
  std::mutex mutex;
  std::optional<std::string> capture_id;
};
AttachedOverlay& attached_overlay() {
  static auto* attached = new AttachedOverlay();  // never freed: any thread may still call
  return *attached;
}

// Converting a double outside the int32 range is undefined behaviour, so the limits are handled
// before the cast: 3e9 becomes 2,147,483,647 and NaN becomes 0. Values in range are cut toward
// zero, so 12.9 gives 12 and -0.5 gives 0.
std::int32_t saturate_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

CaptureMonitor capture_monitor_of(const platform::MonitorInfo& info) {
  CaptureMonitor monitor;
  // An empty name leaves the field at its default. Both sides of a later same_monitor comparison
  // pass through this function, so unnamed monitors still compare equal by name.
  if (!info.name.empty()) monitor.name = info.name;
  monitor.scale_factor = info.scale_factor;
  monitor.left = info.position.x;
  monitor.top = info.position.y;
  monitor.width = info.size.width;
  monitor.height = info.size.height;
  return monitor;
}

bool same_monitor(const CaptureMonitor& a, const CaptureMonitor& b) {
  // Exact comparison of the scale factor is intended to hold: both values are copied from the
  // window system's listing without arithmetic, so no rounding creeps in.
  return a.name == b.name && a.left == b.left && a.top == b.top && a.width == b.width &&
         a.height == b.height && a.scale_factor == b.scale_factor;
}

// The monitor that holds the pointer, without a fallback to the nearest.
std::expected<CaptureMonitor, CaptureError> monitor_under_pointer(const AppHandle& app) {
  auto found = on_main_loop<std::optional<platform::MonitorInfo>>(
      app, [&]() -> HostResult<std::optional<platform::MonitorInfo>> {
        if (!app.windows) return std::unexpected(std::string("no window host"));
        auto pointer = app.windows->cursor_position();
        if (!pointer) return std::unexpected(std::move(pointer).error());
        const std::int64_t x = saturate_i32(pointer->x), y = saturate_i32(pointer->y);
        auto monitors = app.windows->available_monitors();
        // A listing that fails ends up as kNoMonitorAtCursor, while a missing window host or
        // unreadable pointer becomes capture_failed with its own text.
        if (!monitors) return std::nullopt;
        for (const auto& m : *monitors) {
          // Each monitor covers its left and top edge but not its right and bottom one: with two
          // 1920-wide monitors side by side, x = 1919 is on the first and x = 1920 on the second.
          // The sums are 64-bit so that a position near the int32 limit cannot overflow.
          if (x >= m.position.x && x < std::int64_t{m.position.x} + m.size.width &&
              y >= m.position.y && y < std::int64_t{m.position.y} + m.size.height) {
            return m;
          }
        }
        return std::nullopt;
      });
  // Two layers to unpack: the outer error is a failed query, the empty inner optional a query that
  // worked but matched no monitor.
  if (!found) return std::unexpected(capture_failed_from(std::move(found).error()));
  if (!*found) return std::unexpected(capture_error_of("capture_unavailable", kNoMonitorAtCursor));
  return capture_monitor_of(**found);
}

platform::WindowConfig overlay_window_config() {
  platform::WindowConfig config;
  config.label = std::string(kCaptureOverlayLabel);
  config.title = "Tarsk";
  config.url = "index.html";
  config.create = false;
  // Built hidden, so that the window is moved, sized and made full screen before
  // open_capture_overlay_window shows it.
  config.visible = false;
  config.decorations = false;
  config.resizable = false;
  config.skip_taskbar = true;
  config.shadow = false;
  config.always_on_top = true;
  config.background_color = std::array<std::uint8_t, 4>{16, 16, 16, 255};
  return config;
}

// Replaces the id of the previous capture. The id is not cleared when a capture ends; a late event
// then carries an id the slot no longer holds and is answered with capture_expired.
void attach_overlay_capture(std::string capture_id) {
  auto& attached = attached_overlay();
  std::lock_guard lock(attached.mutex);
  attached.capture_id = std::move(capture_id);
}

// Builds, places, sizes, switches to full screen, attaches, shows and
// focuses the overlay window; the first failing step ends the opening.
std::expected<void, CaptureError> open_capture_overlay_window(const AppHandle& app,
                                                              const CaptureMonitor& monitor,
                                                              const std::string& capture_id) {
  auto opened = on_main_loop<void>(app, [&]() -> HostResult<void> {
    if (!app.windows) return std::unexpected(std::string("no window host"));
    auto built = app.windows->build_window(overlay_window_config());
    if (!built) return std::unexpected(std::move(built).error());
    platform::Window& window = **built;
    if (auto done = window.set_physical_position({monitor.left, monitor.top}); !done) return done;
    if (auto done = window.set_physical_size({monitor.width, monitor.height}); !done) return done;
    if (auto done = window.set_fullscreen(true); !done) return done;
    // Attached before show(), so a close request on the visible window already finds the id of its
    // session.
    attach_overlay_capture(capture_id);
    if (auto done = window.show(); !done) return done;
    return window.set_focus();
  });
  // A window built before the failing step is not destroyed here; the caller's teardown does that,
  // so it must already be armed when this function is called.
  if (!opened) return std::unexpected(capture_failed_from(std::move(opened).error()));
  return {};
}

void announce_capture_end(SelectionToolbarController& controller) {
  // Cleared before the event goes out, so a new request made in answer to the event passes the
  // capture_active gate. A failed send is only logged, as the flag is already free by then.
  controller.capture_active.store(false);
  const bool sent = emit_to_toolbar_window(controller.app().events, kCaptureEndEvent,
                                           [](base::json::JsonTreeWriter& out) { out.null(); });
  if (!sent) {
    base::log::warn(kCaptureTarget, "Could not announce screenshot completion");
  }
}

// Clears the capture-in-progress flag when it leaves scope.
struct InProgressRelease {
  ~InProgressRelease() { capture_in_progress().store(false); }
};

// Phase 1: grab the monitor, open the session and its overlay, wait for
// the one outcome; none when the program stops the wait (at exit).
std::optional<CaptureOutcome> grab_and_await(SelectionToolbarController& controller) {
  const AppHandle& app = controller.app();
  bool idle = false;
  // The swap succeeds for one caller at a time. The loser returns before release_flag exists, so
  // it cannot clear the flag that the running capture holds.
  if (!capture_in_progress().compare_exchange_strong(idle, true)) {
    return CaptureOutcome::failed(capture_error_of("capture_busy", kAlreadyInProgress));
  }
  InProgressRelease release_flag;
  auto monitor = monitor_under_pointer(app);
  if (!monitor) return CaptureOutcome::failed(std::move(monitor).error());
  // Checked before the screen is copied, so a monitor with refused dimensions costs no grab.
  if (auto fits = check_capture_dimensions(monitor->width, monitor->height); !fits) {
    return CaptureOutcome::failed(fits.error());
  }
  auto screen = capture_screen(*monitor);
  if (!screen) return CaptureOutcome::failed(std::move(screen).error());
  // The copy takes time, and the display may be rearranged meanwhile. Checking the listing again
  // ensures that the frame still belongs to a monitor with the recorded position, size and scale
  // before the overlay is placed by them.
  if (auto same = find_captured_monitor(app, *monitor); !same) {
    return CaptureOutcome::failed(same.error());
  }
  auto settings = controller.load_settings();
  if (!settings) return CaptureOutcome::failed(capture_failed_from(std::move(settings).error()));
  const std::string capture_id = core::new_uuid();
  auto [sender, receiver] = base::sync::oneshot<CaptureOutcome>();
  {
    auto& slot = capture_session_slot();
    std::lock_guard lock(slot.mutex);
    // An occupied slot belongs to another capture. Returning here, ahead of the teardown guard,
    // leaves that session and its overlay window untouched.
    if (slot.session) {
      return CaptureOutcome::failed(capture_error_of("capture_busy", kAlreadyAwaiting));
    }
    // The sender moves into the session, so whoever takes the session out of the slot also holds
    // the only means to complete the wait below.
    slot.session = ScreenshotSession{
        capture_id, std::move(screen->frame), std::move(screen->preview_png), settings->language,
        *monitor,   std::move(sender)};
  }
  // From here the teardown runs on every path.
  struct Teardown {
    // The references stay valid because both objects outlive the guard. Being declared after
    // release_flag, the guard is destroyed first: the slot is emptied and the overlay destroyed
    // before capture_in_progress lets another grab begin.
    const AppHandle& app;
    const std::string& id;
    ~Teardown() { release_capture_overlay(app, id); }
  } teardown{app, capture_id};
  if (auto opened = open_capture_overlay_window(app, *monitor, capture_id); !opened) {
    return CaptureOutcome::failed(opened.error());
  }
  auto outcome =
      receiver.recv(base::sync::Wait::until_stopped(controller.capture_stop.get_token()));
  // A stop request gives no outcome at all, so the caller neither restores nor reports. Another
  // failed wait, such as a sender dropped without sending, becomes a capture_failed outcome that
  // the user gets to see.
  if (!outcome && outcome.error() == base::sync::WaitEnd::Stopped) return std::nullopt;
  if (!outcome) return CaptureOutcome::failed(capture_failed_from(std::string(kChannelClosed)));
  return std::move(*outcome);
}

// Phase 3: put the toolbar back where it was when it showed before the
// capture, then report the failure (if any).
std::expected<void, std::string> restore_and_report(SelectionToolbarController& controller,
                                                    const ToolbarRestorePoint& restore,
                                                    const core::AppSettings& settings,
                                                    std::optional<CaptureError> failure) {
  const AppHandle& app = controller.app();
  std::optional<std::string> restore_error;
  {
    std::lock_guard presentation(controller.presentation_lock);
    // Checked under the presentation lock, so work that also takes that lock cannot slip in
    // between the check and the placement. A toolbar that was hidden before the capture skips the
    // restore but still goes on to the failure report.
    if (restore.visible && controller.generation.load() == restore.generation) {
      restore_error = [&]() -> std::optional<std::string> {
        if (!restore.position) return std::string(kRestorePositionUnavailable);
        const ToolbarSurface surface = controller.surface.with([](auto& s) { return s; });
        const double width = controller.bar_width.with([](auto& w) { return w; });
        std::optional<std::pair<double, double>> result_size;
        {
          // The state lock is held just for this copy and is released before any window work
          // starts.
          auto lock = controller.state.lock();
          result_size = controller.state.state().result_size;
        }
        auto placed = place_toolbar_at_point(app, restore.position->x, restore.position->y, surface,
                                             width, result_size);
        if (!placed) return std::move(placed).error();
        // Stores the origin that placement returned, which may differ from the requested point;
        // report_capture_failure uses it as its anchor.
        controller.last_placed_origin.with([&](auto& origin) { origin = *placed; });
        if (surface == ToolbarSurface::Result) {
          if (auto synced = controller.sync_result_geometry(); !synced) return synced.error();
          if (auto focused = focus_toolbar_window(app); !focused) return focused.error();
        }
        return std::nullopt;
      }();
    }
  }
  // A restore error takes precedence: it goes back to the caller as text, and the capture failure,
  // if there is one, is not shown.
  if (restore_error) return std::unexpected(std::move(*restore_error));
  // Must stay outside the block above: report_capture_failure locks presentation_lock itself, and
  // a std::mutex cannot be locked twice by one thread. Passing the generation drops the report if
  // something newer has taken over since.
  if (failure) return report_capture_failure(controller, *failure, restore.generation, settings);
  return {};
}

// Phases 1 to 3 once the toolbar is hidden.
std::expected<void, std::string> start_screenshot_capture(SelectionToolbarController& controller,
                                                          const core::AppSettings& settings,
                                                          const ToolbarRestorePoint& restore) {
  std::optional<CaptureOutcome> awaited = grab_and_await(controller);
  // Abandoned at exit, or something newer took the toolbar over.
  if (!awaited || controller.generation.load() != restore.generation) return {};
  CaptureOutcome& outcome = *awaited;
  std::optional<CaptureError> failure;
  switch (outcome.kind) {
    case CaptureOutcome::Kind::Screenshot: {
      // Loaded again because the overlay may have been open for long. If the toolbar was disabled
      // meanwhile, the screenshot is dropped and the request ends as a success without a restore.
      auto now = controller.load_settings();
      if (!now) {
        failure = capture_failed_from(std::move(now).error());
        break;
      }
      if (!now->selection_toolbar.enabled) return {};
      auto& shot = outcome.screenshot;
      ScreenshotInput input;
      input.png = std::make_shared<const std::string>(shot.png.begin(), shot.png.end());
      shot.png = {};
      input.anchor_x = shot.anchor_x;
      input.anchor_y = shot.anchor_y;
      input.width = shot.width;
      input.height = shot.height;
      // Hands over the capture's own generation as the expected one. If showing fails, control
      // falls through to the restore with the error as a capture_failed failure.
      auto shown = controller.show_selection_toolbar(*now, std::move(input), restore.generation);
      if (shown) return {};
      failure = capture_failed_from(std::move(shown).error());
      break;
    }
    case CaptureOutcome::Kind::Cancelled:
      // With no failure set, the restore below is all that a cancelled capture does.
      break;
    case CaptureOutcome::Kind::Failed:
      failure = std::move(outcome.error);
      break;
  }
  return restore_and_report(controller, restore, settings, std::move(failure));
}

}  // namespace

CaptureSessionSlot& capture_session_slot() {
  static auto* slot = new CaptureSessionSlot();  // never freed: any thread may still call
  return *slot;
}

std::atomic<bool>& capture_in_progress() {
  static std::atomic<bool> flag{false};
  return flag;
}

CaptureError capture_failed_from(std::string text) {
  return CaptureError{"capture_failed", std::move(text)};
}

CaptureError capture_expired() { return capture_error_of("capture_expired", kCaptureExpired); }

std::expected<void, CaptureError> find_captured_monitor(const AppHandle& app,
                                                        const CaptureMonitor& monitor) {
  // The main loop only fetches the list; the comparison runs on the calling thread over the
  // returned copy.
  auto monitors = on_main_loop<std::vector<platform::MonitorInfo>>(
      app, [&]() -> HostResult<std::vector<platform::MonitorInfo>> {
        if (!app.windows) return std::unexpected(std::string("no window host"));
        return app.windows->available_monitors();
      });
  if (!monitors) return std::unexpected(capture_failed_from(std::move(monitors).error()));
  for (const auto& listed : *monitors) {
    if (same_monitor(capture_monitor_of(listed), monitor)) return {};
  }
  return std::unexpected(capture_error_of("capture_unavailable", kDisplayChanged));
}

std::expected<void, std::string> begin_screenshot_capture(SelectionToolbarController& controller) {
  auto settings = controller.load_settings();
  if (!settings) return std::unexpected(std::move(settings).error());
  // Both settings are required. This gate comes before the flag and the guard, so a refused
  // request sends no end event and changes no controller state.
  if (!settings->selection_toolbar.enabled || !settings->global_shortcuts_enabled) {
    return std::unexpected(std::string(kCaptureDisabled));
  }
  const AppHandle& app = controller.app();
  std::unique_lock presentation(controller.presentation_lock);
  bool inactive = false;
  // A repeat counts as success and returns before EndAnnouncement is built; otherwise its
  // destructor would clear capture_active and announce an end while the first capture is still
  // running.
  if (!controller.capture_active.compare_exchange_strong(inactive, true)) {
    base::log::debug(kCaptureTarget, "Ignoring repeated screenshot shortcut during capture");
    return {};
  }
  // Whatever ends the lifecycle, the end is announced last, with the
  // presentation lock released.
  struct EndAnnouncement {
    SelectionToolbarController& controller;
    std::unique_lock<std::mutex>& presentation;
    ~EndAnnouncement() {
      // Early returns arrive here with the lock held, the normal path without it; unlocking an
      // unowned unique_lock would throw, hence the test. The guard is declared after the lock and
      // so is destroyed while the lock object still exists.
      if (presentation.owns_lock()) presentation.unlock();
      announce_capture_end(controller);
    }
  } end{controller, presentation};

  if (build_session_tools(settings->selection_toolbar, true).empty()) {
    // Released first because report_capture_failure takes the same mutex. No generation is passed,
    // since this request has not advanced it yet, so the report is shown unconditionally.
    presentation.unlock();
    return report_capture_failure(controller,
                                  capture_error_of("capture_unavailable", kNoScreenshotTools),
                                  std::nullopt, *settings);
  }
  ToolbarRestorePoint restore;
  restore.visible = toolbar_window_visible(app);
  if (restore.visible &&
      controller.surface.with([](auto& s) { return s; }) == ToolbarSurface::Result) {
    // Done while the result is still on screen. A failure ends the request with the toolbar still
    // visible and the generation unchanged.
    if (auto synced = controller.sync_result_geometry(); !synced) {
      return std::unexpected(synced.error());
    }
  }
  // fetch_add returns the old value, hence the + 1: from 7 the counter goes to 8 and the restore
  // point keeps 8. If something later makes it 9, the comparisons against 8 fail and this capture
  // leaves the toolbar alone.
  restore.generation = controller.generation.fetch_add(1) + 1;
  controller.capture_generation.store(restore.generation);
  // Read before hiding, while the window is still where the user left it.
  restore.position = toolbar_window_position(app);
  controller.debounce.with([](SelectionDebounceState& d) { reset_debounce(d); });
  {
    auto lock = controller.state.lock();
    // Drops the error of an earlier capture, so it does not linger in the state during this one.
    controller.state.state().capture_error.reset();
  }
  if (!emit_to_toolbar_window(app.events, kCaptureStartEvent,
                              [](base::json::JsonTreeWriter& out) { out.null(); })) {
    return std::unexpected(std::string("the selection toolbar window cannot be reached"));
  }
  // The result has the opposite sense to the std::expected calls around it: a value is the error
  // text, an empty optional means the toolbar is hidden.
  if (auto hidden = hide_toolbar_window(app)) return std::unexpected(std::move(*hidden));
  // The wait for the user has no time limit, and both the restore and the report lock this mutex
  // again; holding it further would deadlock them and block other toolbar work.
  presentation.unlock();
  return start_screenshot_capture(controller, *settings, restore);
}

std::expected<void, std::string> report_capture_failure(
    SelectionToolbarController& controller, const CaptureError& error,
    std::optional<std::uint64_t> expected_generation, const core::AppSettings& settings) {
  const AppHandle& app = controller.app();
  std::lock_guard presentation(controller.presentation_lock);
  // Without an expected generation the check is skipped. With one that no longer matches, the
  // error is neither logged nor stored, and the call still succeeds.
  if (expected_generation && controller.generation.load() != *expected_generation) return {};
  base::log::warn(
      kCaptureTarget, "{}",
      log_line("Screenshot capture failed", {{"code", error.code}, {"detail", error.message}}));
  CaptureErrorPayload payload{error.code, error.message, settings.language,
                              controller.resolve_toolbar_theme(settings)};
  {
    auto lock = controller.state.lock();
    // Stored before any window work, so the error remains in the state even if placing, focusing
    // or the event fails.
    controller.state.state().capture_error = payload;
  }
  // The toolbar's last origin is preferred, so the error appears where the user last saw it. The
  // pointer is asked only when nothing has been placed yet, and failing to read it ends the
  // report.
  std::optional<platform::ScreenPoint> anchor =
      controller.last_placed_origin.with([](auto& origin) { return origin; });
  if (!anchor) {
    auto pointer =
        on_main_loop<platform::ScreenPoint>(app, [&]() -> HostResult<platform::ScreenPoint> {
          if (!app.windows) return std::unexpected(std::string("no window host"));
          return app.windows->cursor_position();
        });
    if (!pointer) return std::unexpected(std::move(pointer).error());
    anchor = *pointer;
  }
  const double width = controller.bar_width.with([](auto& w) { return w; });
  std::optional<std::pair<double, double>> result_size;
  {
    auto lock = controller.state.lock();
    result_size = controller.state.state().result_size;
  }
  auto placed =
      place_toolbar_at_point(app, anchor->x, anchor->y, ToolbarSurface::Result, width, result_size);
  if (!placed) return std::unexpected(std::move(placed).error());
  // Surface and origin change only after placement succeeded, so a failed one leaves the old
  // values. Both are set before sync_result_geometry, which works on the controller rather than on
  // arguments given here.
  controller.surface.with([](auto& s) { s = ToolbarSurface::Result; });
  controller.last_placed_origin.with([&](auto& origin) { origin = *placed; });
  if (auto synced = controller.sync_result_geometry(); !synced) {
    return std::unexpected(synced.error());
  }
  if (auto focused = focus_toolbar_window(app); !focused) {
    return std::unexpected(std::move(focused).error());
  }
  (void)emit_to_toolbar_window(app.events, kCaptureErrorEvent,
                               [&](base::json::JsonTreeWriter& out) {
                                 // This event is best effort: its send result is discarded, and
                                 // the same payload is already in the controller's state.
                                 out.begin_object();
                                 out.key("code");
                                 out.string(payload.code);
                                 out.key("detail");
                                 out.string(payload.detail);
                                 out.key("language");
                                 out.string(payload.language);
                                 out.key("theme");
                                 out.string(payload.theme);
                                 out.end_object();
                               });
  return {};
}

std::expected<void, CaptureError> overlay_window_event(const platform::WindowEvent& event,
                                                       std::string_view capture_id) {
  auto& slot = capture_session_slot();
  std::optional<ScreenshotSession> ended;
  {
    std::lock_guard lock(slot.mutex);
    // The id is compared before the event's kind, so a window of an ended capture gets
    // capture_expired for events of every kind, and cannot cancel a newer session.
    if (!slot.session || slot.session->capture_id != capture_id) {
      return std::unexpected(capture_expired());
    }
    const auto kind = event.kind();
    if (kind != platform::WindowEventKind::CloseRequested &&
        kind != platform::WindowEventKind::Destroyed) {
      return {};
    }
    // Taking the session out under the lock makes the first closing event the one that completes
    // it: after CloseRequested, a following Destroyed finds the slot empty and reports expiry. The
    // variable lives outside the block, so the large frame is freed after the lock is released.
    ended = std::move(slot.session);
    slot.session.reset();
    (void)ended->completion.send(CaptureOutcome::cancelled());
  }
  return {};
}

void handle_capture_overlay_window_event(const platform::WindowEvent& event) {
  std::optional<std::string> capture_id;
  {
    auto& attached = attached_overlay();
    std::lock_guard lock(attached.mutex);
    // Copied out so that this lock is not held while overlay_window_event takes the slot's lock.
    capture_id = attached.capture_id;
  }
  if (!capture_id) return;
  auto handled = overlay_window_event(event, *capture_id);
  // Expiry is normal here: the teardown empties the slot before it destroys the window, so the
  // resulting event finds no session. Logging it would report an error for ordinary captures.
  if (!handled && handled.error().code != "capture_expired") {
    base::log::error(kCaptureTarget, "{}",
                     log_line("Failed to handle screenshot overlay lifecycle",
                              {{"error", handled.error().message}}));
  }
}

void release_capture_overlay(const AppHandle& app, std::string_view capture_id) {
  std::optional<ScreenshotSession> released;
  {
    auto& slot = capture_session_slot();
    std::lock_guard lock(slot.mutex);
    // An overlay event may already have taken the session, or the slot may hold another capture's;
    // in both cases nothing is removed, and the window step still runs.
    if (slot.session && slot.session->capture_id == capture_id) {
      released = std::move(slot.session);
      slot.session.reset();
    }
  }
  released.reset();  // the frame goes outside the lock
  auto destroyed = on_main_loop<void>(app, [&]() -> HostResult<void> {
    auto window = app.windows ? app.windows->get_window(kCaptureOverlayLabel) : nullptr;
    // A window that is already gone, or a missing host, counts as done, so the call can be
    // repeated.
    if (!window) return {};
    return window->destroy();
  });
  // Only logged: the function runs from a destructor in grab_and_await, where there is no result
  // to return and the capture's outcome is already decided.
  if (!destroyed) {
    base::log::error(
        kCaptureTarget, "{}",
        log_line("Failed to destroy screenshot overlay", {{"error", destroyed.error()}}));
  }
}

}  // namespace tarsk::app
