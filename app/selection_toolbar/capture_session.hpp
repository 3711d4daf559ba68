#pragma once

// A screenshot capture's lifecycle: the gates, the toolbar hidden and put
// back, the grab of the monitor under the pointer, the one pending
// `ScreenshotSession` the overlay window works on, the wait for its outcome
// and what the outcome becomes (the toolbar shown with the screenshot, the
// toolbar restored, or the toolbar shown with the error), with the three
// capture events.
//
// Locks: the presentation lock is held from the `capture_active` check
// until the toolbar is hidden, during the restore and during a failure
// report, never while the overlay is open. The session slot's lock is held
// only for short copies and moves, never while a window is asked anything
// or an outcome is awaited. Window work runs on the main loop; the screen
// copy, the PNG encoding and the crop run on the calling worker.

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_handle.hpp"
#include "app/selection_toolbar/capture_image.hpp"
#include "base/sync/oneshot.hpp"
#include "core/types/settings/app_settings.hpp"
#include "platform/host.hpp"

namespace tarsk::app {

class SelectionToolbarController;

inline constexpr std::string_view kCaptureOverlayLabel = "capture-overlay";
inline constexpr std::string_view kCaptureStartEvent = "selection-toolbar://capture-start";
inline constexpr std::string_view kCaptureEndEvent = "selection-toolbar://capture-end";
inline constexpr std::string_view kCaptureErrorEvent = "selection-toolbar://capture-error";

inline constexpr std::string_view kCaptureExpired = "The screenshot session is no longer active";
inline constexpr std::string_view kDisplayChanged =
    "The display configuration changed during capture";

// What the waiting capture receives, once.
struct CaptureOutcome {
  enum class Kind { Cancelled, Screenshot, Failed };
  Kind kind = Kind::Cancelled;
  RegionCapture screenshot;  // Screenshot
  CaptureError error;        // Failed

  static CaptureOutcome cancelled() { return {}; }
  static CaptureOutcome shot(RegionCapture capture) {
    return {Kind::Screenshot, std::move(capture), {}};
  }
  static CaptureOutcome failed(CaptureError error) { return {Kind::Failed, {}, std::move(error)}; }
};

// The one pending capture: the frozen frame and what the overlay shows of
// it, the monitor it was taken from, and the sender of its one outcome.
struct ScreenshotSession {
  std::string capture_id;  // a version-4 UUID
  CapturedFrame frame;
  std::vector<std::uint8_t> frame_png;
  std::string language;
  CaptureMonitor monitor;
  base::sync::OneShotSender<CaptureOutcome> completion;
};

// The process-wide slot: nothing or one session. Removing the session
// releases its frame and PNG.
struct CaptureSessionSlot {
  std::mutex mutex;
  std::optional<ScreenshotSession> session;
};
CaptureSessionSlot& capture_session_slot();

// Set from the grab of the monitor until the session's outcome is in.
std::atomic<bool>& capture_in_progress();

CaptureError capture_failed_from(std::string text);
CaptureError capture_expired();

// The monitor as the window system lists it now, compared exactly (name,
// position, size, scale factor): capture_unavailable when none matches,
// capture_failed when the list cannot be read.
std::expected<void, CaptureError> find_captured_monitor(const AppHandle& app,
                                                        const CaptureMonitor& monitor);

// The whole lifecycle of one request, from the gates to the end
// announcement. Success, or the text the caller reports (a failed capture
// itself is shown in the toolbar and counts as success).
std::expected<void, std::string> begin_screenshot_capture(SelectionToolbarController& controller);

// Shows the failure on the toolbar's result surface and emits
// "selection-toolbar://capture-error", unless `expected_generation` is given
// and the selection generation moved on.
std::expected<void, std::string> report_capture_failure(
    SelectionToolbarController& controller, const CaptureError& error,
    std::optional<std::uint64_t> expected_generation, const core::AppSettings& settings);

// The overlay window's events while `capture_id` is attached: a close
// request or the window's destruction ends the session as Cancelled.
std::expected<void, CaptureError> overlay_window_event(const platform::WindowEvent& event,
                                                       std::string_view capture_id);
// What the program's window-event handler calls for the overlay window.
void handle_capture_overlay_window_event(const platform::WindowEvent& event);

// The teardown: the session of `capture_id` taken out of the slot (another
// capture's left alone) and the overlay window destroyed.
void release_capture_overlay(const AppHandle& app, std::string_view capture_id);

}  // namespace tarsk::app
