#pragma once

// The commands through which the interface presents the main window:
//   present_startup_window {forceVisible?}  -> "visible" | "hidden" | "minimized"
//   report_startup_presented {kind: "app" | "error"} -> null
// Both run their window work on the main loop and wait for its answer.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> window_lifecycle_commands();

}  // namespace tarsk::app
