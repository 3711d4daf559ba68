/*
 * Starts a screenshot capture and lets the overlay page read, cancel or confirm it. The pending
 * session sits in one shared slot guarded by a mutex, and every overlay command checks the calling
 * window and then the session before touching it. Cancel and confirm end a session by moving it
 * out of the slot, so only one of them can settle it, and they report the outcome through its
 * completion. Slow work such as checking the display, cropping and encoding runs without the lock,
 * so confirm checks the session again whenever it takes the lock back.
 */
#include "app/selection_toolbar/capture_commands.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "app/selection_toolbar/capture_region.hpp"
#include "app/selection_toolbar/capture_session.hpp"
#include "app/selection_toolbar/screenshot_shortcut.hpp"
#include "app/selection_toolbar/selection_controller.hpp"
#include "app/selection_toolbar/toolbar_window.hpp"

namespace tarsk::app {

namespace {

constexpr std::string_view kCaptureUnavailableToWindow =
    "Screenshot capture is unavailable to this window";
constexpr std::string_view kOverlayOnly =
    "Screenshot commands are restricted to the capture overlay";
constexpr std::string_view kOverlayMoved =
    "The capture overlay no longer matches the captured display";

// Carries the error twice: as the JSON object with code and detail, and as plain text such as
// "capture_unavailable: Screenshot commands are restricted to the capture overlay".
CommandResult capture_failure(const CaptureError& error) {
  Json body = Json::object();
  body["code"] = error.code;
  body["detail"] = error.message;
  return std::unexpected(CommandError::json(body, error.code + ": " + error.message));
}

CommandResult capture_screenshot_command(CommandContext& ctx) {
  auto controller = TRY(ctx.state<SelectionToolbarController>("controller"));
  // The label is checked before anything starts, so a refused window causes no capture. Failures
  // of this command are plain messages, not the JSON object the overlay commands answer with.
  if (ctx.window_label() != "main" && ctx.window_label() != kToolbarWindowLabel) {
    return std::unexpected(CommandError(std::string(kCaptureUnavailableToWindow)));
  }
  if (auto done = begin_screenshot_capture(*controller); !done) {
    return std::unexpected(CommandError(std::move(done).error()));
  }
  return Json(nullptr);
}

// Under the slot's lock (held by the caller): a session, with this id
// when one is given.
std::expected<void, CaptureError> check_session(const CaptureSessionSlot& slot,
                                                std::optional<std::string_view> capture_id) {
  // The slot must be tested for a session before its id is read. An empty slot and an id from an
  // earlier capture give the same error, so a page left over from an old capture cannot act on a
  // newer one.
  if (!slot.session || (capture_id && slot.session->capture_id != *capture_id)) {
    return std::unexpected(capture_expired());
  }
  return {};
}

std::expected<void, CaptureError> check_overlay_window(const CommandContext& ctx) {
  if (ctx.window_label() != kCaptureOverlayLabel) {
    return std::unexpected(CaptureError{"capture_unavailable", std::string(kOverlayOnly)});
  }
  return {};
}

// Takes no capture id, because its answer is where the page gets the one the other overlay
// commands ask for. Width and height are those of the full frame, the same bounds a confirmed
// region is tested against, and not those of the preview.
CommandResult overlay_snapshot_command(CommandContext& ctx) {
  if (auto own = check_overlay_window(ctx); !own) return capture_failure(own.error());
  auto& slot = capture_session_slot();
  std::lock_guard lock(slot.mutex);
  if (auto checked = check_session(slot, std::nullopt); !checked) {
    return capture_failure(checked.error());
  }
  // This reference is good only while the lock is held; a confirm or cancel would move the session
  // away.
  const ScreenshotSession& session = *slot.session;
  Json answer = Json::object();
  answer["capture_id"] = session.capture_id;
  answer["width"] = session.frame.width;
  answer["height"] = session.frame.height;
  answer["language"] = session.language;
  return answer;
}

CommandResult overlay_image_command(CommandContext& ctx) {
  const std::string capture_id = TRY(ctx.string("captureId"));
  if (auto own = check_overlay_window(ctx); !own) return capture_failure(own.error());
  std::string png;
  {
    auto& slot = capture_session_slot();
    std::lock_guard lock(slot.mutex);
    if (auto checked = check_session(slot, capture_id); !checked) {
      return capture_failure(checked.error());
    }
    // The bytes are copied out under the lock, so the answer no longer depends on the session
    // staying in the slot.
    png.assign(slot.session->frame_png.begin(), slot.session->frame_png.end());
  }
  return CommandOutput::bytes(std::move(png));
}

CommandResult overlay_cancel_command(CommandContext& ctx) {
  const std::string capture_id = TRY(ctx.string("captureId"));
  if (auto own = check_overlay_window(ctx); !own) return capture_failure(own.error());
  // Declared outside the locked block, so the session and its pixels are destroyed after the mutex
  // is released.
  std::optional<ScreenshotSession> ended;
  bool delivered = false;
  {
    auto& slot = capture_session_slot();
    std::lock_guard lock(slot.mutex);
    if (auto checked = check_session(slot, capture_id); !checked) {
      return capture_failure(checked.error());
    }
    ended = std::move(slot.session);
    // A moved-from optional still counts as holding a value. Without the reset, check_session
    // would go on finding a session here.
    slot.session.reset();
    delivered = ended->completion.send(CaptureOutcome::cancelled()).has_value();
  }
  if (!delivered) return capture_failure(capture_expired());
  return Json(nullptr);
}

// The overlay window's placement against the captured monitor.
std::expected<void, CaptureError> verify_overlay_display(const AppHandle& app,
                                                         const CaptureMonitor& monitor) {
  // The captured monitor must still be found before the window is compared with it. Position, size
  // and scale must then all be equal, the scale exactly, and one difference is enough to refuse.
  if (auto same = find_captured_monitor(app, monitor); !same) return same;
  auto placement =
      read_window_frame(app, kCaptureOverlayLabel, "the capture overlay window does not exist");
  if (!placement) return std::unexpected(capture_failed_from(std::move(placement).error()));
  if (placement->position != platform::PhysicalPosition{monitor.left, monitor.top} ||
      placement->size != platform::PhysicalSize{monitor.width, monitor.height} ||
      placement->scale != monitor.scale_factor) {
    return std::unexpected(CaptureError{"capture_unavailable", std::string(kOverlayMoved)});
  }
  return {};
}

CommandResult overlay_confirm_command(CommandContext& ctx) {
  const std::string capture_id = TRY(ctx.string("captureId"));
  const CaptureRegion region = TRY(ctx.read("region", read_capture_region));
  if (auto own = check_overlay_window(ctx); !own) return capture_failure(own.error());
  auto& slot = capture_session_slot();
  CaptureMonitor monitor;
  {
    std::lock_guard lock(slot.mutex);
    if (auto checked = check_session(slot, capture_id); !checked) {
      return capture_failure(checked.error());
    }
    // A copy, because the display check below runs unlocked and the session may be gone by then.
    monitor = slot.session->monitor;
  }
  if (auto display = verify_overlay_display(ctx.app(), monitor); !display) {
    // Declared before the lock guard, so it is destroyed after it and the frame is freed with the
    // mutex released.
    std::optional<ScreenshotSession> ended;
    std::lock_guard lock(slot.mutex);
    // While the lock was free, a cancel may have ended this session or another may have taken its
    // place; only the one with this id may be failed.
    if (auto checked = check_session(slot, capture_id); !checked) {
      return capture_failure(checked.error());
    }
    ended = std::move(slot.session);
    slot.session.reset();
    (void)ended->completion.send(CaptureOutcome::failed(display.error()));
    return capture_failure(display.error());
  }
  std::optional<ScreenshotSession> decided;
  {
    std::lock_guard lock(slot.mutex);
    if (auto checked = check_session(slot, capture_id); !checked) {
      return capture_failure(checked.error());
    }
    // A region that does not fit leaves the session in the slot, so the page can confirm again
    // with another one.
    if (!capture_region_fits(region, slot.session->frame.width, slot.session->frame.height)) {
      return capture_failure(
          CaptureError{"capture_invalid_region", std::string(kRegionOutsideScreenshot)});
    }
    decided = std::move(slot.session);
    slot.session.reset();
  }
  // The session now belongs to this call alone. A second confirm or cancel finds the slot without
  // it and gets the expired error.
  auto cropped = crop_capture_region(decided->frame, decided->monitor, region);
  // The crop has its own pixels by now, so the full frame is emptied before the outcome goes out;
  // this cannot move above the crop.
  decided->frame = {};
  decided->frame_png = {};
  const bool sent = (cropped ? decided->completion.send(CaptureOutcome::shot(std::move(*cropped)))
                             : decided->completion.send(CaptureOutcome::failed(cropped.error())))
                        .has_value();
  // An outcome that could not be delivered is reported first, even when the crop failed too.
  // Moving the picture out above leaves `cropped` still in its success state, so the next test
  // stays valid.
  if (!sent) return capture_failure(capture_expired());
  if (!cropped) return capture_failure(cropped.error());
  return Json(nullptr);
}

}  // namespace

// Snapshot and cancel do only short work under the lock and are registered as sync commands; the
// image copy, the confirm with its crop and the capture itself are tasks.
std::vector<CommandSpec> capture_commands() {
  return {
      task_command("selection_toolbar_capture_screenshot", capture_screenshot_command),
      task_command("selection_toolbar_register_screenshot_shortcut",
                   register_screenshot_shortcut_command),
      sync_command("capture_overlay_snapshot", overlay_snapshot_command),
      task_command("capture_overlay_image", overlay_image_command),
      task_command("capture_overlay_confirm", overlay_confirm_command),
      sync_command("capture_overlay_cancel", overlay_cancel_command),
  };
}

}  // namespace tarsk::app
