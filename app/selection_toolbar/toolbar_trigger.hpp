#pragma once

// The checks of the shortcut trigger: in the shortcut trigger mode the
// toolbar opens only when the interface asks, for the selection cached by
// the controller. The settings are read fresh for every press, so the mode
// and the filter apply when the shortcut is pressed, not when the selection
// was cached.

#include <expected>
#include <optional>
#include <string>

#include "app/selection_toolbar/selection_debounce.hpp"
#include "core/types/settings/selection_toolbar.hpp"

namespace tarsk::app {

// The cached selection to present, or why not, checked in this order: the
// toolbar is off, not in shortcut mode, nothing is cached, the application
// filter excludes the selection's source.
std::expected<SelectionObservation, std::string> selection_for_trigger(
    const core::SelectionToolbarSettings& settings,
    const std::optional<SelectionObservation>& cached);

}  // namespace tarsk::app
