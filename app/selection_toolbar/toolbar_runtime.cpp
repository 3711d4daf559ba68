/*
 * Wires the selection toolbar controller to the settings database and the X11 desktop through a
 * set of closures. Settings then reach it by two routes: a direct call when they are saved, and a
 * worker task at start-up. The closures share ownership of the X11 objects, which therefore
 * outlive the factory function.
 */
#include "app/selection_toolbar/toolbar_runtime.hpp"

#include <unistd.h>

#include "app/selection_toolbar/x11_monitors.hpp"
#include "base/log.hpp"
#include "core/repo/settings_store.hpp"
#include "platform/worker_pool.hpp"
#include "platform/x11/x11_desktop.hpp"

namespace tarsk::app {

void ControllerToolbarControl::apply_selection_toolbar_settings(const core::AppSettings& settings) {
  controller_->apply_selection_toolbar_settings(settings);
}

std::shared_ptr<SelectionToolbarController> make_program_selection_toolbar(const AppHandle& app,
                                                                           core::DbPool db) {
  auto x11 = std::make_shared<X11ToolbarPlatform>();
  x11->desktop = std::make_shared<platform::x11::X11Desktop>();
  x11->clipboard = app.clipboard;
  ToolbarServices services;
  services.app = app;
  // Holds its own copy of the pool, so each call can load the settings again later. A failure is
  // reduced to its display text.
  services.load_settings = [db]() -> std::expected<core::AppSettings, std::string> {
    auto settings = core::load_settings(db);
    if (!settings) return std::unexpected(settings.error().display());
    return std::move(*settings);
  };
  services.start_monitors = [x11](const SelectionEventSender& events) {
    return start_selection_monitors(events, x11->bodies());
  };
  services.stop_platform = [x11] { x11->reads->stop_all(); };
  services.own_window_at = [desktop = x11->desktop](double x, double y) {
    auto pid = desktop->window_process_at(x, y);
    // A point with no known window process counts as not ours.
    return pid && *pid == ::getpid();
  };
  return SelectionToolbarController::create(std::move(services));
}

void spawn_selection_toolbar_start(const AppHandle& app,
                                   std::shared_ptr<SelectionToolbarController> controller,
                                   core::AppSettings settings) {
  auto start = [controller = std::move(controller), settings = std::move(settings)] {
    controller->apply_selection_toolbar_settings(settings);
  };
  // Without a worker pool, or when it refuses the task, the settings are not applied here and only
  // the warning tells of it.
  if (!app.workers || !app.workers->spawn(start)) {
    base::log::warn("tarsk_lib", "Selection toolbar start task could not be started");
  }
}

}  // namespace tarsk::app
