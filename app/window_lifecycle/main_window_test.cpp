/*
 * Runs the main window's life cycle against a headless window host, with the saved state kept in a
 * temporary home directory. Tests that need a window build a WindowWorld of their own, so records
 * and flags do not carry over. Work that the code posts to the main loop takes effect when the
 * test drains the loop, and rebuilds on their own thread are awaited with wait_for_rebuild.
 * Wrappers around the window and the host inject failures or hold a build at a gate, which makes
 * error paths and overlapping restores repeatable.
 */
#include "app/window_lifecycle/main_window.hpp"

#include <gtest/gtest.h>

#include "app/testing/window_world.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

using tarsk::testing::LogCapture;
using window_testing::FailingWindow;
using window_testing::GatedWindowHost;
using window_testing::WindowWorld;
using Mode = MainWindowStartMode;
using State = PersistedWindowState;

// The near misses fix the rule: the match is case-sensitive, "main" must be the whole label, and
// the popout prefix needs its colon but nothing after it.
TEST(MainWindow, AppWindowLabels) {
  static const struct {
    const char* label;
    bool expected;
  } cases[] = {
      {"main", true},
      {"conversation-popout:", true},
      {"conversation-popout:7f3c-42", true},
      {"main2", false},
      {"mainwindow", false},
      {"Main", false},
      {"conversation-popout", false},
      {"selection-toolbar", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_window_label(c.label), c.expected) << c.label;
}

// With nothing saved, configuring returns before it touches size, position or the start-up record,
// hence no pending state either.
TEST(MainWindow, ConfiguringWithoutASavedStateKeepsTheConfigurationPlacement) {
  WindowWorld w;
  auto main = w.main();
  const auto size = *main->inner_size();
  const auto position = *main->outer_position();
  ASSERT_TRUE(setup_main_window(w.app).has_value());
  EXPECT_EQ(*main->inner_size(), size);
  EXPECT_EQ(*main->outer_position(), position);
  EXPECT_FALSE(w.startup->has_pending_state());
}

// In the clamped case width 3000 comes down to 1728, nine tenths of 1920, and height 100 goes up
// to 480; x 5000 becomes 1820, 100 pixels short of the right edge, and y -5 becomes 0.
TEST(MainWindow, ConfiguringPlacesTheSavedGeometryAndDefersTheFlags) {
  static const struct {
    const char* name;
    platform::MonitorInfo monitor;
    State saved;
    platform::PhysicalSize size;
    std::optional<platform::PhysicalPosition> position;  // none: centred
  } cases[] = {
      {"as saved",
       {"m", {1920, 1080}, {0, 0}, 1.0, std::nullopt},
       {1200, 800, true, false, 100.0, 50.0},
       {1200, 800},
       platform::PhysicalPosition{100, 50}},
      {"clamped",
       {"m", {1920, 1080}, {0, 0}, 1.0, std::nullopt},
       {3000, 100, false, false, 5000.0, -5.0},
       {1728, 480},
       platform::PhysicalPosition{1820, 0}},
      {"scale 2",
       {"m", {3840, 2160}, {0, 0}, 2.0, std::nullopt},
       {1000, 700, false, false, 10.0, 20.0},
       {2000, 1400},
       platform::PhysicalPosition{20, 40}},
      // A monitor to the right of the primary one: bounds still start at
      // the virtual screen's origin.
      {"second monitor",
       {"m", {1920, 1080}, {1920, 0}, 1.0, std::nullopt},
       {1000, 700, false, false, 2500.0, 100.0},
       {1000, 700},
       platform::PhysicalPosition{1820, 100}},
      {"only x: centred",
       {"m", {1920, 1080}, {0, 0}, 1.0, std::nullopt},
       {1000, 700, false, false, 10.0, {}},
       {1000, 700},
       std::nullopt},
  };
  for (const auto& c : cases) {
    WindowWorld w;
    w.windows.set_monitor(c.monitor);
    // Must be written before the set-up, which reads it through the writer.
    ASSERT_TRUE(save_persisted_window_state(w.home.path(), c.saved).has_value());
    auto main = w.main();
    ASSERT_TRUE(setup_main_window(w.app).has_value()) << c.name;
    EXPECT_EQ(*main->inner_size(), c.size) << c.name;
    if (c.position) {
      EXPECT_EQ(*main->outer_position(), *c.position) << c.name;
    } else {
      // For 1000 wide on a 1920 monitor at 0 this gives (1920 - 1000) / 2 = 460. The casts keep
      // the subtraction signed, so a window wider than its monitor would give a negative offset.
      const auto expected_x =
          c.monitor.position.x +
          (static_cast<int>(c.monitor.size.width) - static_cast<int>(c.size.width)) / 2;
      EXPECT_EQ(main->outer_position()->x, expected_x) << c.name;
    }
    // The flags wait for the presentation.
    EXPECT_FALSE(w.flag(main->is_maximized()));
    // True for the cases without flags as well, because the whole saved state is parked, not just
    // the flags.
    EXPECT_TRUE(w.startup->has_pending_state());
  }
}

TEST(MainWindow, ConfiguringIgnoresSetterFailures) {
  WindowWorld w;
  ASSERT_TRUE(save_persisted_window_state(w.home.path(), State{1000, 700, false, false, {}, {}})
                  .has_value());
  FailingWindow main(w.main(), {"set_decorations", "set_size", "center", "current_monitor"});
  EXPECT_TRUE(configure_main_window(w.app, main).has_value());
  // The list shows that a failing setter does not stop the next one. The state has no coordinates,
  // so the window is centred and set_position does not appear; with the monitor query failing, the
  // scale is not asked for.
  EXPECT_EQ(main.calls(),
            (std::vector<std::string>{"set_decorations", "set_minimizable", "set_maximizable",
                                      "current_monitor", "set_size", "center"}));
}

TEST(MainWindow, RestoreBringsAHiddenWindowBack) {
  WindowWorld w(Mode::Hidden);
  auto main = w.main();
  // A Hidden presentation does not take the pending state, so the maximized flag is still there
  // for the restore to apply.
  w.startup->set_pending_state(State{1000, 700, true, false, {}, {}});
  w.loop.run([&] { ASSERT_TRUE(apply_startup_presentation(w.app, *main, false).has_value()); });
  ASSERT_TRUE(main->minimize().has_value());
  w.state->webview_released.store(true);

  on_second_instance(w.app, {"tarsk", "tarsk://open"}, "/");
  // Checked before the drain: the flag is cleared by the call itself, while the window changes
  // wait for the loop.
  EXPECT_FALSE(w.state->webview_released.load());
  w.loop.drain();
  EXPECT_TRUE(w.flag(main->is_visible()));
  EXPECT_FALSE(w.flag(main->is_minimized()));
  EXPECT_FALSE(w.flag(main->is_skip_taskbar()));
  EXPECT_TRUE(w.flag(main->is_focused()));
  EXPECT_TRUE(w.flag(main->is_maximized()));
  // The forced presentation resets the record, so the mode is no longer the Hidden one the world
  // started with.
  EXPECT_EQ(w.startup->current_start_mode(), Mode::Visible);
}

TEST(MainWindow, ReleasedWindowIsRebuiltOnceAndPresentedWhenAsked) {
  WindowWorld w(Mode::Visible);
  // With the tray switches on, release_webview_on_tray decides whether hiding destroys the window
  // or only hides it.
  w.state->tray_enabled = w.state->tray_present = w.state->close_to_tray = true;
  w.state->release_webview_on_tray = true;
  ASSERT_TRUE(save_persisted_window_state(w.home.path(), State{1000, 700, true, false, 30.0, 40.0})
                  .has_value());
  ASSERT_TRUE(setup_main_window(w.app).has_value());
  w.loop.run([&] { ASSERT_TRUE(apply_startup_presentation(w.app, *w.main(), false).has_value()); });

  w.loop.run([&] { ASSERT_TRUE(hide_main_window_to_tray(w.app, *w.main()).has_value()); });
  EXPECT_EQ(w.main(), nullptr);
  EXPECT_TRUE(w.state->webview_released.load());
  EXPECT_TRUE(w.phase->state->with([](StartupState& s) { return s.monitoring_cancelled; }));

  // Build through a gate, so the second and third restores surely come
  // while the first rebuild runs.
  GatedWindowHost gated(w.windows);
  // Only the host pointer of the copy is replaced; the records are still those of the world, so
  // its flags show what the restores did.
  AppHandle app = w.app;
  app.windows = &gated;
  // Compared as a difference, so windows built earlier in the test do not count.
  const auto built = w.windows.built_count();
  w.loop.run([&] {
    restore_main_window(app);
    restore_main_window(app);
    restore_main_window(app);
  });
  // The build is held at the gate, so the first restore still owns the flag and the other two have
  // been turned away.
  EXPECT_TRUE(w.state->main_window_rebuilding.load());
  gated.open();
  w.wait_for_rebuild();
  EXPECT_EQ(gated.builds_started(), 1);
  EXPECT_EQ(w.windows.built_count(), built + 1);
  EXPECT_FALSE(w.state->webview_released.load());

  // Placed like the first one, still invisible until the interface asks.
  auto rebuilt = w.main();
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(*rebuilt->inner_size(), (platform::PhysicalSize{1000, 700}));
  EXPECT_EQ(*rebuilt->outer_position(), (platform::PhysicalPosition{30, 40}));
  EXPECT_FALSE(w.flag(rebuilt->is_visible()));
  // The finishing step applies the flag only after a Visible presentation. The restore cleared the
  // applied mark, so maximized is still pending here.
  EXPECT_FALSE(w.flag(rebuilt->is_maximized()));

  // This unforced call has an effect only because the restore reset the record; the mark from the
  // first presentation would have made it return early.
  w.loop.run([&] { EXPECT_EQ(apply_startup_presentation(w.app, *rebuilt, false), Mode::Visible); });
  EXPECT_TRUE(w.flag(rebuilt->is_visible()));
  EXPECT_TRUE(w.flag(rebuilt->is_maximized()));
}

TEST(MainWindow, ARebuiltWindowGetsItsStateWhenAlreadyPresented) {
  WindowWorld w(Mode::Visible);
  ASSERT_TRUE(save_persisted_window_state(w.home.path(), State{1000, 700, false, true, {}, {}})
                  .has_value());
  ASSERT_TRUE(w.main()->destroy().has_value());
  // The interface of the old window asked for its presentation after the
  // restore reset it, before the rebuilt window was finished.
  w.startup->reset_startup_presentation();
  (void)w.startup->claim();
  // The build is called directly on the test's thread, so the flag that a restore would have taken
  // is set by hand.
  w.state->main_window_rebuilding = true;
  build_main_window_from_config(w.app);
  // Runs the posted finishing step. Nothing presents the new window in this test, so fullscreen
  // can come only from that step.
  w.loop.drain();
  ASSERT_NE(w.main(), nullptr);
  EXPECT_TRUE(w.flag(w.main()->is_fullscreen()));
  EXPECT_FALSE(w.startup->has_pending_state());
}

TEST(MainWindow, RebuildWithoutAConfigurationEntryIsTriedAgainLater) {
  // The empty list leaves the host without a configuration entry, so there is neither a first
  // window nor anything to rebuild from.
  WindowWorld w(Mode::Visible, {});
  ASSERT_EQ(w.main(), nullptr);
  w.state->webview_released = true;
  LogCapture logs(base::log::Level::Warn);
  restore_main_window(w.app);
  w.wait_for_rebuild();
  auto warned = logs.lines_starting_with("Failed to restore main window: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "Failed to restore main window: main window config not found");
  EXPECT_EQ(warned[0].target, "tarsk_lib::window_lifecycle");
  // A failed rebuild leaves the window released, and the presentation stays reset for the next
  // attempt.
  EXPECT_TRUE(w.state->webview_released.load());
  EXPECT_EQ(w.startup->current_start_mode(), Mode::Visible);
  EXPECT_FALSE(w.startup->applied());

  restore_main_window(w.app);
  w.wait_for_rebuild();
  // The second warning proves that the failure cleared main_window_rebuilding; had it stayed set,
  // the second restore would have returned silently and the count would be one.
  EXPECT_EQ(logs.lines_starting_with("Failed to restore main window: ").size(), 2u);
}

TEST(MainWindow, HidingToTheTray) {
  static const struct {
    bool release;
    bool fail;
    bool exists_after;
    bool released_after;
  } cases[] = {
      {false, false, true, false},
      {true, false, false, true},
      {false, true, true, false},
      {true, true, true, false},  // destroying failed: the flag is cleared again
  };
  for (const auto& c : cases) {
    WindowWorld w(Mode::Visible);
    w.state->tray_enabled = w.state->tray_present = w.state->close_to_tray = true;
    w.state->release_webview_on_tray = c.release;
    auto main = w.main();
    ASSERT_TRUE(main->show().has_value());
    // A case calls either hide or destroy, depending on release, so failing both lets one set
    // serve both branches.
    FailingWindow window(
        main, c.fail ? std::set<std::string>{"hide", "destroy"} : std::set<std::string>{});
    platform::HostResult<void> result;
    w.loop.run([&] { result = hide_main_window_to_tray(w.app, window); });
    EXPECT_EQ(result.has_value(), !c.fail);
    EXPECT_EQ(w.main() != nullptr, c.exists_after);
    EXPECT_EQ(w.state->webview_released.load(), c.released_after);
    if (!c.release && !c.fail) {
      EXPECT_FALSE(w.flag(main->is_visible()));
      EXPECT_TRUE(w.flag(main->is_skip_taskbar()));
    }
    // Start-up monitoring ends only when the window really went away.
    EXPECT_EQ(w.phase->state->with([](StartupState& s) { return s.monitoring_cancelled; }),
              !c.fail);
  }
}

TEST(MainWindow, GeometryIsCoalescedEvenWhenStartUpRegisteredNoWriter) {
  WindowWorld w(Mode::Visible, {platform::HeadlessWindowHost::main_window_config()},
                /*register_writer=*/false);
  w.loop.run([&] { ASSERT_TRUE(apply_startup_presentation(w.app, *w.main(), false).has_value()); });
  w.fire("main", platform::WindowEvent::moved({70, 80}));
  auto writer = w.states.get<WindowStateWriter>();
  // The move event alone must have registered the writer, through the lookup that creates it on
  // first use.
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->writes_for_testing(), 0u);  // waiting for the drag to pause
  // Forces out the waiting geometry without waiting for the timer; until then the writer has
  // written nothing.
  flush_window_state(w.app);
  EXPECT_EQ(load_persisted_window_state(w.home.path())->x, 70.0);
}

}  // namespace
}  // namespace tarsk::app
