/*
 * Registers the screenshot shortcut for the main window and starts a capture when it is pressed.
 * The command checks caller, settings, accelerator and facility in that order, then leaves a
 * handler with the facility. On a press the handler passes the capture to the worker pool, where
 * the controller is looked up again and a failure is logged.
 */
#include "app/selection_toolbar/screenshot_shortcut.hpp"

#include <nlohmann/json.hpp>

#include "app/selection_toolbar/capture_session.hpp"
#include "app/selection_toolbar/selection_controller.hpp"
#include "app/selection_toolbar/toolbar_log.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"
#include "platform/worker_pool.hpp"
#include "platform/x11/x11_global_keys.hpp"

namespace tarsk::app {

namespace {

constexpr std::string_view kMainWindowOnly = "Only the main window can register shortcuts";
constexpr std::string_view kShortcutDisabled = "Screenshot shortcut is disabled";

// The controller may be gone by the time the task runs, and then the press does nothing. Otherwise
// the locked pointer keeps it alive until the capture has ended. No caller waits for the result,
// so a failure can only be logged.
void run_screenshot_shortcut(const std::weak_ptr<SelectionToolbarController>& weak) {
  auto controller = weak.lock();
  if (!controller) return;
  auto done = begin_screenshot_capture(*controller);
  if (!done) {
    base::log::error(toolbar_log::kController, "{}",
                     base::log::log_line("Screenshot shortcut failed", {{"error", done.error()}}));
  }
}

}  // namespace

std::shared_ptr<GlobalShortcutFacility> make_program_global_shortcuts() {
  auto facility = std::make_shared<GlobalShortcutFacility>();
  auto keys = platform::x11::X11GlobalKeys::open();
  if (keys) {
    facility->shortcuts = std::move(*keys);
  } else {
    // The record is returned even without a display; its reason becomes the error of later
    // registrations.
    facility->unavailable = "global shortcuts are unavailable: " + keys.error();
  }
  return facility;
}

CommandResult register_screenshot_shortcut_command(CommandContext& ctx) {
  const std::string shortcut = TRY(ctx.string("shortcut"));
  if (ctx.window_label() != "main")
    return std::unexpected(CommandError(std::string(kMainWindowOnly)));
  auto controller = TRY(ctx.state<SelectionToolbarController>("controller"));
  auto facility = TRY(ctx.state<GlobalShortcutFacility>("shortcuts"));
  auto settings = controller->load_settings();
  if (!settings) return std::unexpected(CommandError(std::move(settings).error()));
  if (!settings->global_shortcuts_enabled || !settings->selection_toolbar.enabled ||
      base::unicode::trim_white_space(settings->selection_toolbar.screenshot_shortcut).empty()) {
    return std::unexpected(CommandError(std::string(kShortcutDisabled)));
  }
  // Parsed before the facility is checked, so a malformed shortcut is reported as such even
  // without a display.
  auto accelerator = platform::parse_accelerator(shortcut);
  if (!accelerator) return std::unexpected(CommandError(std::move(accelerator).error()));
  if (!facility->shortcuts) return std::unexpected(CommandError(facility->unavailable));
  const AppHandle app = ctx.app();
  // The facility keeps the handler as long as the registration lasts; a shared pointer in it would
  // keep the controller alive just as long.
  std::weak_ptr<SelectionToolbarController> weak = controller;
  auto registered = facility->shortcuts->register_shortcut(
      *accelerator, [app, weak](const platform::Accelerator&, platform::ShortcutState state) {
        if (state != platform::ShortcutState::Pressed) return;
        auto task = [weak] { run_screenshot_shortcut(weak); };
        // Without a pool the capture runs on the notifying thread and blocks it until the capture
        // ends.
        if (!app.workers) return task();
        (void)app.workers->spawn(task);  // refused only while the program ends
      });
  if (!registered) return std::unexpected(CommandError(std::move(registered).error()));
  return Json(nullptr);
}

}  // namespace tarsk::app
