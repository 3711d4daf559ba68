#pragma once

// The screenshot capture's commands: `selection_toolbar_capture_screenshot`
// (from the main or the toolbar window; answers once its capture has
// ended), the capture overlay page's four commands (`capture_overlay_
// snapshot`, `_image`, `_confirm`, `_cancel`), whose failures are the JSON
// object {"code", "detail"}, and `selection_toolbar_register_screenshot_
// shortcut`.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> capture_commands();

}  // namespace tarsk::app
