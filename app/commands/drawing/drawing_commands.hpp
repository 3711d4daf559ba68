#pragma once

// The drawing commands: image jobs and their history, reference uploads and
// the models offered for drawing.
//
//   list_drawing_targets -> {targets, unavailable_reasons} (drawing_targets.hpp)

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> drawing_commands();

}  // namespace tarsk::app
