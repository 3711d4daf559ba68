#include "app/selection_toolbar/toolbar_trigger.hpp"

#include <gtest/gtest.h>

namespace tarsk::app {
namespace {

TEST(SelectionForTrigger, ChecksInOrderAndHandsBackTheCachedSelection) {
  const SelectionObservation cached{"text", "xclip", "w", "1", {1, 2, 1, 1}, AnchorKind::Pointer};
  struct Case {
    bool enabled;
    core::ToolbarTriggerMode mode;
    bool has_cached;
    core::ToolbarAppFilterMode filter;
    std::string error;  // empty: the cached selection comes back
  };
  using core::ToolbarAppFilterMode;
  using core::ToolbarTriggerMode;
  const Case cases[] = {
      // Off wins over every other check.
      {false, ToolbarTriggerMode::Selection, false, ToolbarAppFilterMode::Blocklist,
       "Selection toolbar is disabled"},
      {true, ToolbarTriggerMode::Selection, true, ToolbarAppFilterMode::Off,
       "Selection toolbar shortcut trigger mode is not enabled"},
      {true, ToolbarTriggerMode::Shortcut, false, ToolbarAppFilterMode::Blocklist,
       "No active text selection is available"},
      {true, ToolbarTriggerMode::Shortcut, true, ToolbarAppFilterMode::Blocklist,
       "The active text selection is excluded by the app filter"},
      {true, ToolbarTriggerMode::Shortcut, true, ToolbarAppFilterMode::Allowlist, ""},
  };
  for (const auto& c : cases) {
    core::SelectionToolbarSettings settings;
    settings.enabled = c.enabled;
    settings.trigger_mode = c.mode;
    settings.app_filter_mode = c.filter;
    settings.app_filter = {{"xclip", "XClip"}};
    auto result =
        selection_for_trigger(settings, c.has_cached ? std::optional(cached) : std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, cached);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarsk::app
