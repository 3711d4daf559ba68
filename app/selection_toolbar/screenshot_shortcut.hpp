#pragma once

// The screenshot shortcut: `selection_toolbar_register_screenshot_shortcut`
// registers the accelerator the main window names with the desktop's
// global-shortcut facility; each press (not the release) starts one capture
// lifecycle on the worker pool, whose failure is logged as "Screenshot
// shortcut failed". The command only registers; a registration lasts until
// the facility releases it or the program ends.

#include <memory>
#include <string>

#include "app/dispatch/dispatcher.hpp"
#include "platform/global_shortcuts.hpp"

namespace tarsk::app {

// The program's global-shortcut facility, a state record; without one
// (no display) registrations fail with `unavailable`.
struct GlobalShortcutFacility {
  std::shared_ptr<platform::GlobalShortcuts> shortcuts;
  std::string unavailable = "global shortcuts are unavailable";
};

// The X11 facility when `DISPLAY` opens, else a record saying why not.
std::shared_ptr<GlobalShortcutFacility> make_program_global_shortcuts();

CommandResult register_screenshot_shortcut_command(CommandContext& ctx);

}  // namespace tarsk::app
