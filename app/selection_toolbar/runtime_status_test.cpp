/*
 * Checks the JSON form of the runtime status and the operations that change it inside a
 * ToolbarStateCell. The first test serializes plain values; the second damages a stored status and
 * reads it back after an error report and a refresh.
 */
#include "app/selection_toolbar/runtime_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/selection_toolbar/toolbar_state.hpp"

namespace tarsk::app {
namespace {

// Compares the compact text and not parsed values, so a changed key order fails too.
TEST(ToolbarRuntimeStatus, JsonKeepsKeyOrderAndNullError) {
  SelectionToolbarRuntimeStatus status;
  EXPECT_EQ(base::json::compact(serialize_runtime_status(status)),
            R"({"state":"disabled","platform":"linux","permission":"not_required",)"
            R"("last_error":null,"global_dismissal_supported":true})");
  status.state = ToolbarRuntimeState::PermissionRequired;
  status.permission = ToolbarPermission::Unknown;
  status.last_error = ToolbarRuntimeError{"uia_unavailable", "no display"};
  EXPECT_EQ(base::json::compact(serialize_runtime_status(status)),
            R"({"state":"permission_required","platform":"linux","permission":"unknown",)"
            R"("last_error":{"code":"uia_unavailable","message":"no display"},)"
            R"("global_dismissal_supported":true})");
}

TEST(ToolbarRuntimeStatus, ReportedErrorKeepsPlatformAndRefreshesPermission) {
  ToolbarStateCell cell;
  // Starts from values that differ from the expected ones, so the test notices if state or
  // permission is left alone.
  set_runtime_status(cell, std::nullopt, ToolbarPermission::Unknown, ToolbarRuntimeState::Starting);
  {
    // The lock is held only in this block, because the operations below take it themselves.
    auto lock = cell.lock();
    // Whatever was there, the operations put the platform's own values back.
    cell.state().runtime_status.platform = ToolbarPlatform::Unsupported;
    cell.state().runtime_status.global_dismissal_supported = false;
  }
  report_toolbar_runtime_error(cell, "window_show_failed", "the window is gone");
  // The refresh corrects the permission but must keep the Error state and the error just reported.
  auto status = refresh_runtime_status(cell);
  EXPECT_EQ(status.state, ToolbarRuntimeState::Error);
  EXPECT_EQ(status.platform, ToolbarPlatform::Linux);
  EXPECT_EQ(status.permission, ToolbarPermission::NotRequired);
  EXPECT_TRUE(status.global_dismissal_supported);
  EXPECT_EQ(status.last_error, (ToolbarRuntimeError{"window_show_failed", "the window is gone"}));
}

}  // namespace
}  // namespace tarsk::app
