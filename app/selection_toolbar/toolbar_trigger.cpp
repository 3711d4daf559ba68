#include "app/selection_toolbar/toolbar_trigger.hpp"

#include "app/selection_toolbar/app_filter.hpp"

namespace tarsk::app {

std::expected<SelectionObservation, std::string> selection_for_trigger(
    const core::SelectionToolbarSettings& settings,
    const std::optional<SelectionObservation>& cached) {
  if (!settings.enabled) return std::unexpected(std::string("Selection toolbar is disabled"));
  if (settings.trigger_mode != core::ToolbarTriggerMode::Shortcut) {
    return std::unexpected(std::string("Selection toolbar shortcut trigger mode is not enabled"));
  }
  if (!cached) return std::unexpected(std::string("No active text selection is available"));
  if (!app_filter_allows(settings, cached->source_app)) {
    return std::unexpected(std::string("The active text selection is excluded by the app filter"));
  }
  return *cached;
}

}  // namespace tarsk::app
