// The window and tray-lifecycle commands on the headless windows, called
// from the window each case names.

#include "app/window_lifecycle/tray_lifecycle_commands.hpp"

#include <gtest/gtest.h>

#include "app/testing/window_world.hpp"
#include "app/window_lifecycle/window_commands.hpp"

namespace tarsk::app {
namespace {

using platform::InvokeAnswer;
using window_testing::WindowWorld;

InvokeAnswer invoke_from(WindowWorld& w, const std::string& window, const std::string& command,
                         const std::string& payload = "{}") {
  static const auto commands = [] {
    auto all = tray_lifecycle_commands();
    for (auto& spec : window_lifecycle_commands()) all.push_back(std::move(spec));
    return all;
  }();
  for (const auto& spec : commands) {
    if (spec.name != command) continue;
    platform::Invocation invocation;
    invocation.command = command;
    invocation.payload = payload;
    invocation.window_label = window;
    return run_command(spec, invocation, w.app);
  }
  ADD_FAILURE() << "no command " << command;
  return {};
}

std::string body(const InvokeAnswer& answer) {
  return (answer.kind == InvokeAnswer::Kind::Error ? "error: " : "") + answer.body;
}

void set_tray_flags(WindowWorld& w, bool release) {
  w.state->tray_enabled.store(true);
  w.state->tray_present.store(true);
  w.state->close_to_tray.store(true);
  w.state->release_webview_on_tray.store(release);
}

TEST(TrayLifecycleCommands, MinimizeReleasesTheMainWindowOnlyWithEveryFlagSet) {
  WindowWorld w;
  ASSERT_TRUE(w.main()->show());
  set_tray_flags(w, false);
  EXPECT_EQ(body(invoke_from(w, "main", "minimize_window")), "null");
  EXPECT_TRUE(w.flag(w.main()->is_minimized()));

  set_tray_flags(w, true);
  EXPECT_EQ(body(invoke_from(w, "main", "minimize_window")), "null");
  EXPECT_EQ(w.windows.get_window("main"), nullptr);
  EXPECT_TRUE(w.state->webview_released.load());

  // Another window always just minimizes.
  platform::WindowConfig popout;
  popout.label = "conversation-popout:c1";
  ASSERT_TRUE(w.windows.build_window(popout));
  EXPECT_EQ(body(invoke_from(w, "conversation-popout:c1", "minimize_window")), "null");
  EXPECT_TRUE(w.flag(w.windows.get_window("conversation-popout:c1")->is_minimized()));
  EXPECT_EQ(body(invoke_from(w, "nobody", "minimize_window")),
            "error: the calling window `nobody` does not exist");
}

TEST(TrayLifecycleCommands, WindowOperationsActOnTheCallingWindow) {
  WindowWorld w;
  EXPECT_EQ(body(invoke_from(w, "main", "toggle_maximize_window")), "null");
  EXPECT_TRUE(w.flag(w.main()->is_maximized()));
  EXPECT_EQ(body(invoke_from(w, "main", "toggle_maximize_window")), "null");
  EXPECT_FALSE(w.flag(w.main()->is_maximized()));
  EXPECT_EQ(body(invoke_from(w, "main", "set_always_on_top", R"({"enabled":true})")), "null");
  EXPECT_TRUE(w.flag(w.main()->is_always_on_top()));
  // The state is a fixed object, whatever the window does.
  EXPECT_EQ(body(invoke_from(w, "main", "get_window_state")),
            R"({"width":1200,"height":800,"maximized":false,"visible":true})");
  w.windows.set_failure_for_testing("no display");
  EXPECT_EQ(body(invoke_from(w, "main", "toggle_maximize_window")), "error: no display");
  EXPECT_EQ(body(invoke_from(w, "main", "get_window_state")),
            R"({"width":1200,"height":800,"maximized":false,"visible":true})");
}

TEST(TrayLifecycleCommands, StartupSettingsComeFromTheMainWindowOnly) {
  WindowWorld w;
  const std::string all = R"({"alwaysOnTop":true,"closeToTray":true,"releaseWebviewOnTray":true})";
  w.state->tray_enabled.store(true);
  EXPECT_EQ(body(invoke_from(w, "conversation-popout:c1", "apply_startup_settings", all)),
            "error: Only the main window can apply application startup settings");
  EXPECT_FALSE(w.state->close_to_tray.load());
  // Without trayEnabled it stays as it was.
  EXPECT_EQ(body(invoke_from(w, "main", "apply_startup_settings", all)), "null");
  EXPECT_TRUE(w.state->tray_enabled.load());
  EXPECT_TRUE(w.state->close_to_tray.load());
  EXPECT_TRUE(w.state->release_webview_on_tray.load());
  EXPECT_TRUE(w.flag(w.main()->is_always_on_top()));
  EXPECT_EQ(body(invoke_from(w, "main", "apply_startup_settings",
                             R"({"alwaysOnTop":false,"closeToTray":false,)"
                             R"("releaseWebviewOnTray":false,"trayEnabled":false})")),
            "null");
  EXPECT_FALSE(w.state->tray_enabled.load());
  // A failed always-on-top changes no flag.
  w.windows.set_failure_for_testing("no display");
  EXPECT_EQ(body(invoke_from(w, "main", "apply_startup_settings", all)), "error: no display");
  EXPECT_FALSE(w.state->close_to_tray.load());

  EXPECT_EQ(body(invoke_from(w, "main", "set_close_to_tray", R"({"enabled":true})")), "null");
  EXPECT_TRUE(w.state->close_to_tray.load());
  EXPECT_EQ(body(invoke_from(w, "selection-toolbar", "set_release_webview_on_tray",
                             R"({"enabled":true})")),
            "null");
  EXPECT_TRUE(w.state->release_webview_on_tray.load());
}

TEST(TrayLifecycleCommands, StartupPresentationIsTheMainWindowsAlone) {
  WindowWorld w;
  EXPECT_EQ(body(invoke_from(w, "conversation-popout:c1", "present_startup_window")),
            "error: Only the main window can apply startup presentation");
  EXPECT_EQ(
      body(invoke_from(w, "selection-toolbar", "report_startup_presented", R"({"kind":"app"})")),
      "error: Only the main window can confirm startup presentation");
  EXPECT_FALSE(w.flag(w.main()->is_visible()));
}

}  // namespace
}  // namespace tarsk::app
