#include "app/window_lifecycle/startup_presentation.hpp"

#include <gtest/gtest.h>

#include "app/testing/window_world.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

using tarsk::testing::LogCapture;
using window_testing::FailingWindow;
using window_testing::WindowWorld;
using Mode = MainWindowStartMode;

TEST(StartupPresentation, StartModeTable) {
  static const struct {
    bool show_on_start;
    bool start_minimized;
    bool tray_present;
    Mode decided;
    Mode after_tray;
  } cases[] = {
      {true, false, true, Mode::Visible, Mode::Visible},
      {true, false, false, Mode::Visible, Mode::Visible},
      {true, true, true, Mode::Minimized, Mode::Minimized},
      {true, true, false, Mode::Minimized, Mode::Minimized},
      {false, false, true, Mode::Hidden, Mode::Hidden},
      {false, true, true, Mode::Hidden, Mode::Hidden},
      // Hidden without a tray icon could never be brought back.
      {false, false, false, Mode::Hidden, Mode::Minimized},
      {false, true, false, Mode::Hidden, Mode::Minimized},
  };
  for (const auto& c : cases) {
    const Mode decided = decide_start_mode(c.show_on_start, c.start_minimized);
    EXPECT_EQ(decided, c.decided) << c.show_on_start << c.start_minimized;
    EXPECT_EQ(start_mode_after_tray_check(decided, /*applied=*/false, c.tray_present), c.after_tray)
        << c.show_on_start << c.start_minimized << c.tray_present;
  }
  // Once applied, the mode is no longer corrected.
  EXPECT_EQ(start_mode_after_tray_check(Mode::Hidden, true, false), Mode::Hidden);
  EXPECT_EQ(start_mode_text(Mode::Minimized), "minimized");
  EXPECT_EQ(start_mode_name(Mode::Minimized), "Minimized");
}

TEST(StartupPresentation, TrayCorrectionWarnsAndKeepsTheWindowHiddenFlag) {
  WindowWorld w(Mode::Hidden);
  EXPECT_TRUE(w.phase->startup_window_hidden->load());
  LogCapture logs(base::log::Level::Debug);
  reconcile_startup_window_with_tray(w.app, /*tray_present=*/false);
  EXPECT_EQ(w.startup->current_start_mode(), Mode::Minimized);
  auto warned = logs.lines_starting_with(
      "System tray unavailable; starting Tarsk minimized instead of hidden");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::Level::Warn);
  EXPECT_EQ(warned[0].target, "tarsk_lib::window_lifecycle::startup");

  // The window shows minimized, in the taskbar.
  auto main = w.main();
  w.loop.run([&] { EXPECT_EQ(apply_startup_presentation(w.app, *main, false), Mode::Minimized); });
  EXPECT_TRUE(w.flag(main->is_visible()));
  EXPECT_TRUE(w.flag(main->is_minimized()));
  EXPECT_FALSE(w.flag(main->is_skip_taskbar()));
}

TEST(StartupPresentation, AppliesEachStartMode) {
  static const struct {
    Mode mode;
    bool visible, minimized, skip_taskbar, focused, window_hidden;
  } cases[] = {
      {Mode::Visible, true, false, false, true, false},
      {Mode::Hidden, false, false, true, false, true},
      {Mode::Minimized, true, true, false, false, true},
  };
  for (const auto& c : cases) {
    WindowWorld w(c.mode);
    auto main = w.main();
    // A Visible presentation also brings a minimized window back.
    if (c.mode == Mode::Visible) {
      ASSERT_TRUE(main->minimize().has_value());
    }
    LogCapture logs(base::log::Level::Info);
    w.loop.run([&] { EXPECT_EQ(apply_startup_presentation(w.app, *main, false), c.mode); });
    EXPECT_EQ(w.flag(main->is_visible()), c.visible);
    EXPECT_EQ(w.flag(main->is_minimized()), c.minimized);
    EXPECT_EQ(w.flag(main->is_skip_taskbar()), c.skip_taskbar);
    EXPECT_EQ(w.flag(main->is_focused()), c.focused);
    EXPECT_EQ(w.phase->startup_window_hidden->load(), c.window_hidden);
    auto applied = logs.lines_starting_with("Applied Tarsk main window startup presentation");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].message, "Applied Tarsk main window startup presentation mode=\"" +
                                      std::string(start_mode_name(c.mode)) + "\"");
  }
}

TEST(StartupPresentation, AppliesOnceUnlessForcedVisible) {
  WindowWorld w(Mode::Hidden);
  auto main = w.main();
  w.loop.run([&] { EXPECT_EQ(apply_startup_presentation(w.app, *main, false), Mode::Hidden); });
  // The interface reloads and asks again: the window is left alone.
  ASSERT_TRUE(main->show().has_value());
  w.loop.run([&] { EXPECT_EQ(apply_startup_presentation(w.app, *main, false), Mode::Hidden); });
  EXPECT_TRUE(w.flag(main->is_visible()));
  ASSERT_TRUE(main->hide().has_value());
  // Forced: shown even though the start mode was Hidden.
  w.loop.run([&] { EXPECT_EQ(apply_startup_presentation(w.app, *main, true), Mode::Visible); });
  EXPECT_TRUE(w.flag(main->is_visible()));
  EXPECT_FALSE(w.flag(main->is_skip_taskbar()));
  EXPECT_FALSE(w.phase->startup_window_hidden->load());
}

TEST(StartupPresentation, PendingStateWaitsForTheFirstVisiblePresentation) {
  static const struct {
    bool maximized, fullscreen;
    bool expect_maximized, expect_fullscreen;
  } cases[] = {
      {true, false, true, false},
      {false, true, false, true},
      {true, true, false, true},  // fullscreen wins; not maximized as well
      {false, false, false, false},
  };
  for (const auto& c : cases) {
    WindowWorld w(Mode::Hidden);
    auto main = w.main();
    w.startup->set_pending_state(
        PersistedWindowState{1000, 700, c.maximized, c.fullscreen, 10.0, 10.0});
    w.loop.run([&] { ASSERT_TRUE(apply_startup_presentation(w.app, *main, false).has_value()); });
    // Hidden start: nothing applied yet.
    EXPECT_FALSE(w.flag(main->is_maximized()));
    EXPECT_FALSE(w.flag(main->is_fullscreen()));
    EXPECT_TRUE(w.startup->has_pending_state());

    w.loop.run([&] { ASSERT_TRUE(apply_startup_presentation(w.app, *main, true).has_value()); });
    EXPECT_EQ(w.flag(main->is_maximized()), c.expect_maximized);
    EXPECT_EQ(w.flag(main->is_fullscreen()), c.expect_fullscreen);
    EXPECT_FALSE(w.startup->has_pending_state());
  }
}

TEST(StartupPresentation, WindowFailures) {
  static const struct {
    const char* failing;
    bool ok;
    std::string error;
  } cases[] = {
      // Focus and taskbar failures are warnings only.
      {"set_focus", true, ""},
      {"set_skip_taskbar", true, ""},
      {"unminimize", false, "unminimize failed"},
      {"show", false, "show failed"},
      {"maximize", false, "maximize failed"},
  };
  for (const auto& c : cases) {
    WindowWorld w(Mode::Visible);
    w.startup->set_pending_state(PersistedWindowState{1000, 700, true, false, {}, {}});
    FailingWindow main(w.main(), {c.failing});
    LogCapture logs(base::log::Level::Info);
    platform::HostResult<Mode> result;
    w.loop.run([&] { result = apply_startup_presentation(w.app, main, false); });
    EXPECT_EQ(result.has_value(), c.ok) << c.failing;
    if (c.ok) {
      EXPECT_EQ(*result, Mode::Visible);
      EXPECT_EQ(logs.lines_starting_with("Applied Tarsk main window startup presentation").size(),
                1u);
    } else {
      EXPECT_EQ(result.error(), c.error);
      EXPECT_TRUE(logs.lines_starting_with("Applied Tarsk").empty());
    }
    if (std::string_view(c.failing) == "set_focus") {
      EXPECT_EQ(logs.lines_starting_with("Could not focus Tarsk main window")[0].message,
                "Could not focus Tarsk main window error=\"set_focus failed\"");
    }
    if (std::string_view(c.failing) == "set_skip_taskbar") {
      EXPECT_EQ(logs.lines_starting_with("Failed to update taskbar visibility")[0].message,
                "Failed to update taskbar visibility for tray lifecycle skip=false "
                "error=\"set_skip_taskbar failed\"");
    }
    // Applied either way: a later call without force does not retry.
    const auto calls = main.calls().size();
    w.loop.run([&] { EXPECT_EQ(apply_startup_presentation(w.app, main, false), Mode::Visible); });
    EXPECT_EQ(main.calls().size(), calls);
  }
}

TEST(StartupPresentation, VerifiesThePresentedWindow) {
  static const struct {
    Mode mode;
    bool visible, minimized;
    std::optional<std::string> failure;
  } cases[] = {
      {Mode::Visible, true, false, std::nullopt},
      {Mode::Visible, false, false,
       "Tarsk main window does not match Visible startup presentation: visible=false, "
       "minimized=false"},
      {Mode::Hidden, false, false, std::nullopt},
      {Mode::Hidden, true, false,
       "Tarsk main window does not match Hidden startup presentation: visible=true, "
       "minimized=false"},
      {Mode::Minimized, true, true, std::nullopt},
      {Mode::Minimized, true, false,
       "Tarsk main window does not match Minimized startup presentation: visible=true, "
       "minimized=false"},
      {Mode::Minimized, false, true,
       "Tarsk main window does not match Minimized startup presentation: visible=false, "
       "minimized=true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(presentation_mismatch(c.mode, c.visible, c.minimized), c.failure);

    WindowWorld w(c.mode);
    auto main = w.main();
    if (c.visible) {
      ASSERT_TRUE(main->show().has_value());
    }
    if (c.minimized) {
      ASSERT_TRUE(main->minimize().has_value());
    }
    LogCapture logs(base::log::Level::Info);
    platform::HostResult<void> result;
    w.loop.run([&] { result = verify_main_window_visibility(w.app, StartupSurface::App); });
    EXPECT_EQ(startup_phase_text(*w.phase->state), "frontend.verify_visibility");
    const bool finished = w.phase->state->with([](StartupState& s) { return s.finished; });
    EXPECT_TRUE(finished);
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.failure);
      auto reported = logs.lines_starting_with("Tarsk startup failure reported");
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_NE(reported[0].message.find(*c.failure), std::string::npos);
    } else {
      EXPECT_TRUE(result.has_value());
      auto presented = logs.lines_starting_with("Tarsk startup surface presented");
      ASSERT_EQ(presented.size(), 1u);
      EXPECT_EQ(presented[0].target, "tarsk_lib::startup_diagnostics::state");
      EXPECT_TRUE(presented[0].message.starts_with(
          "Tarsk startup surface presented window=\"main\" surface=\"app\" visible=" +
          std::string(c.visible ? "true" : "false") +
          " startup_phase=\"frontend.verify_visibility\" elapsed_ms="))
          << presented[0].message;
    }
  }
}

TEST(StartupPresentation, VerificationQueryFailures) {
  WindowWorld w(Mode::Minimized);
  auto main = w.main();
  // The fixture's host fails every query once told to.
  w.windows.set_failure_for_testing("no display");
  platform::HostResult<void> result;
  w.loop.run([&] { result = verify_main_window_visibility(w.app, StartupSurface::App); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Could not verify Tarsk main window visibility: no display");
}

TEST(StartupPresentation, ReportsAfterTheFirstAreSilentExceptAnErrorScreen) {
  WindowWorld w(Mode::Visible);
  ASSERT_TRUE(w.main()->show().has_value());
  LogCapture logs(base::log::Level::Info);
  auto verify = [&](StartupSurface surface) {
    w.loop.run([&] { EXPECT_TRUE(verify_main_window_visibility(w.app, surface).has_value()); });
  };
  verify(StartupSurface::App);
  verify(StartupSurface::App);  // silent
  verify(StartupSurface::Error);
  verify(StartupSurface::Error);  // silent: the error screen was recorded
  auto presented = logs.lines_starting_with("Tarsk startup surface presented");
  ASSERT_EQ(presented.size(), 2u);
  EXPECT_NE(presented[0].message.find("surface=\"app\""), std::string::npos);
  EXPECT_NE(presented[1].message.find("surface=\"error\""), std::string::npos);
}

TEST(StartupPresentation, CancelledMonitoringSkipsTheCheck) {
  WindowWorld w(Mode::Visible);  // the window stays invisible: would not match
  cancel_startup_monitoring(*w.phase->state);
  LogCapture logs(base::log::Level::Info);
  w.loop.run(
      [&] { EXPECT_TRUE(verify_main_window_visibility(w.app, StartupSurface::App).has_value()); });
  EXPECT_TRUE(logs.lines_starting_with("Tarsk startup failure reported").empty());
  EXPECT_TRUE(logs.lines_starting_with("Tarsk startup surface presented").empty());
}

}  // namespace
}  // namespace tarsk::app
