#pragma once

// The selection toolbar as the program runs it: the controller over the
// database's settings and the X11 monitors, the settings save's step that
// reaches it, and the task that applies the settings loaded at start-up.

#include <memory>

#include "app/commands/settings/settings_follow_ups.hpp"
#include "app/dispatch/app_handle.hpp"
#include "app/selection_toolbar/selection_controller.hpp"
#include "core/db.hpp"
#include "core/types/settings/app_settings.hpp"

namespace tarsk::app {

// The settings save's toolbar step: the controller's settings application.
class ControllerToolbarControl final : public SelectionToolbarControl {
 public:
  explicit ControllerToolbarControl(std::shared_ptr<SelectionToolbarController> controller)
      : controller_(std::move(controller)) {}
  void apply_selection_toolbar_settings(const core::AppSettings& settings) override;

 private:
  std::shared_ptr<SelectionToolbarController> controller_;
};

// The program's controller: settings read from `db`, monitors over X11
// (without a display their start fails and the status says why), the
// native self-hit test asking X which client shows a window at the point.
std::shared_ptr<SelectionToolbarController> make_program_selection_toolbar(const AppHandle& app,
                                                                           core::DbPool db);

// Applies the settings loaded at start-up once, on a worker; the outcome
// shows in the status and the log only.
void spawn_selection_toolbar_start(const AppHandle& app,
                                   std::shared_ptr<SelectionToolbarController> controller,
                                   core::AppSettings settings);

}  // namespace tarsk::app
