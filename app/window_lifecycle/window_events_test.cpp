/*
 * Checks the window and tray handlers at two levels: the pure decisions through tables, and the
 * full path by firing events at headless hosts in a WindowWorld. Actions such as a restore are
 * queued on the main loop, and geometry writes wait on a timer. The tests therefore drain the
 * loop, advance the timers or flush the writer before they look at the result.
 */
#include "app/window_lifecycle/window_events.hpp"

#include <gtest/gtest.h>

#include "app/testing/window_world.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;
using platform::MouseButton;
using platform::MouseButtonState;
using platform::TrayEventKind;
using platform::TrayIconEvent;
using platform::WindowEvent;
using tarsk::testing::LogCapture;
using window_testing::WindowWorld;
using Mode = MainWindowStartMode;
using State = PersistedWindowState;

// The popout copies the main window's configuration and differs in its label, so a difference in
// treatment can come only from the label.
std::vector<platform::WindowConfig> main_and_popout() {
  auto popout = platform::HeadlessWindowHost::main_window_config();
  popout.label = "conversation-popout:c1";
  return {platform::HeadlessWindowHost::main_window_config(), popout};
}

// A world whose main window has been presented Visible.
void present(WindowWorld& w) {
  // Passes false for the force flag, so the world's start mode decides the outcome: a Minimized
  // world ends up minimized. The ASSERT inside the lambda ends the lambda alone, not the calling
  // test.
  w.loop.run([&] { ASSERT_TRUE(apply_startup_presentation(w.app, *w.main(), false).has_value()); });
}

TEST(WindowEvents, CloseAndFocusDecisions) {
  // Walks all eight combinations of the three flags. Bit 0 is enabled, bit 1 present and bit 2
  // to_tray, so 7 is the one value with all three set.
  for (int bits = 0; bits < 8; ++bits) {
    const bool enabled = bits & 1, present = bits & 2, to_tray = bits & 4;
    EXPECT_EQ(decide_close_action(enabled, present, to_tray),
              bits == 7 ? CloseAction::HideToTray : CloseAction::AskInterface)
        << bits;
  }
  // The rows for Hidden and Minimized differ from a restoring row in one flag each, which shows
  // that both flags count.
  static const struct {
    Mode mode;
    bool visible, minimized, restore;
  } focus[] = {
      {Mode::Visible, true, false, false},    {Mode::Visible, false, false, false},
      {Mode::Hidden, true, false, true},      {Mode::Hidden, false, false, false},
      {Mode::Minimized, true, false, true},   {Mode::Minimized, true, true, false},
      {Mode::Minimized, false, false, false},
  };
  for (const auto& c : focus) {
    EXPECT_EQ(should_restore_on_focus(c.mode, c.visible, c.minimized), c.restore)
        << start_mode_name(c.mode) << c.visible << c.minimized;
  }
}

TEST(WindowEvents, CloseRequestTable) {
  static const struct {
    bool enabled, present, to_tray;
    bool hidden;
  } cases[] = {
      {true, true, true, true},   {true, true, false, false},
      {true, false, true, false},  // the tray icon could not be created
      {false, true, true, false}, {false, false, false, false},
  };
  // Each row gets a new world, because a hidden window or a recorded event would carry over into
  // the next row.
  for (const auto& c : cases) {
    WindowWorld w;
    present(w);
    w.state->tray_enabled = c.enabled;
    w.state->tray_present = c.present;
    w.state->close_to_tray = c.to_tray;
    w.fire("main", WindowEvent::close_requested());
    // Never closed by the host.
    ASSERT_NE(w.main(), nullptr);
    EXPECT_EQ(w.flag(w.main()->is_visible()), !c.hidden);
    // Hiding and asking exclude each other: a hidden window emits nothing, and a window left
    // visible emits exactly one request.
    EXPECT_EQ(w.events.named(kAppCloseRequestedEvent).size(), c.hidden ? 0u : 1u);
    if (!c.hidden) {
      EXPECT_EQ(w.events.events()[0], (platform::RecordedEvent{"app-close-requested", "null"}));
    }
  }
}

TEST(WindowEvents, CloseWithReleaseDestroysTheWindowAndATrayClickRebuildsIt) {
  WindowWorld w;
  present(w);
  w.state->tray_enabled = w.state->tray_present = w.state->close_to_tray = true;
  // With this flag set, going to the tray destroys the window instead of hiding it, so the lookup
  // below finds none.
  w.state->release_webview_on_tray = true;
  w.fire("main", WindowEvent::close_requested());
  EXPECT_EQ(w.main(), nullptr);
  EXPECT_TRUE(w.state->webview_released.load());
  EXPECT_TRUE(w.events.events().empty());

  // A default TrayIconEvent passes as a left-button release; otherwise the click would be ignored
  // and nothing rebuilt.
  w.tray.click(TrayIconEvent{});
  w.loop.drain();
  // Draining alone is not relied on for the new window, so the test waits for the rebuild before
  // looking it up.
  w.wait_for_rebuild();
  ASSERT_NE(w.main(), nullptr);
  EXPECT_FALSE(w.state->webview_released.load());
}

TEST(WindowEvents, PopoutEventsAreIgnored) {
  WindowWorld w(Mode::Visible, main_and_popout());
  present(w);
  auto popout = w.windows.get_window("conversation-popout:c1");
  // The popout is shown first, so that being hidden cannot be the reason why its geometry is not
  // saved.
  ASSERT_TRUE(popout->show().has_value());
  w.fire("conversation-popout:c1", WindowEvent::moved({10, 10}));
  w.fire("conversation-popout:c1", WindowEvent::resized({900, 700}));
  w.fire("conversation-popout:c1", WindowEvent::close_requested());
  // Flushing pushes out any write still waiting on the timer, so the missing file proves that none
  // was queued.
  w.writer->flush();
  EXPECT_EQ(load_persisted_window_state(w.home.path()), std::nullopt);
  EXPECT_TRUE(w.events.events().empty());
  EXPECT_EQ(w.windows.get_window("conversation-popout:c1"), nullptr);  // the host closed it
}

// Goes through each reason to skip a save first, then through normal, maximized and restored
// geometry. The order matters: the maximized step needs the normal size saved before it.
TEST(WindowEvents, GeometryIsSavedOnlyForThePresentedVisibleWindow) {
  WindowWorld w;
  auto main = w.main();
  // Not yet visible.
  w.fire("main", WindowEvent::moved({10, 20}));
  // Visible, but a saved state still waits to be applied.
  ASSERT_TRUE(main->show().has_value());
  // While this state waits, the window still has its default placement, and saving that would
  // overwrite what is about to be applied.
  w.startup->set_pending_state(State{1000, 700, true, false, {}, {}});
  w.fire("main", WindowEvent::moved({11, 21}));
  (void)w.startup->take_pending_state();
  // Minimized.
  ASSERT_TRUE(main->minimize().has_value());
  w.fire("main", WindowEvent::moved({12, 22}));
  w.writer->flush();
  // Counts writes rather than reading the file, so the three moves above are shown to have caused
  // none at all.
  EXPECT_EQ(w.writer->writes_for_testing(), 0u);

  ASSERT_TRUE(main->unminimize().has_value());
  w.fire("main", WindowEvent::resized({1100, 750}));
  w.fire("main", WindowEvent::moved({13, 23}));
  // Moves the fake clock past the writer's delay, with no real waiting.
  w.timers->advance(1s);
  EXPECT_EQ(w.writer->writes_for_testing(), 1u);  // the two events make one write
  EXPECT_EQ(load_persisted_window_state(w.home.path()),
            (State{1100, 750, false, false, 13.0, 23.0}));

  // Maximized: the normal geometry stays, the flag is recorded.
  ASSERT_TRUE(main->maximize().has_value());
  // The maximized size of 1920 by 1040 must not reach the file: 1100 by 750 is kept from the
  // earlier save so that unmaximizing has a size to return to.
  w.fire("main", WindowEvent::resized({1920, 1040}));
  w.timers->advance(1s);
  EXPECT_EQ(load_persisted_window_state(w.home.path()),
            (State{1100, 750, true, false, 13.0, 23.0}));

  // Back to normal: the new normal geometry, flag cleared.
  ASSERT_TRUE(main->unmaximize().has_value());
  // The size alone changes here; the position stays at 13, 23 from the last move event.
  w.fire("main", WindowEvent::resized({1000, 600}));
  w.timers->advance(1s);
  EXPECT_EQ(load_persisted_window_state(w.home.path()),
            (State{1000, 600, false, false, 13.0, 23.0}));
}

TEST(WindowEvents, MaximizingBeforeAnySaveWritesNothing) {
  WindowWorld w;
  present(w);
  ASSERT_TRUE(w.main()->maximize().has_value());
  // With no earlier normal geometry there is nothing to attach the maximized flag to, so the save
  // is dropped.
  w.fire("main", WindowEvent::resized({1920, 1040}));
  w.writer->flush();
  EXPECT_EQ(load_persisted_window_state(w.home.path()), std::nullopt);
}

TEST(WindowEvents, InspectionFailureIsLogged) {
  WindowWorld w;
  present(w);
  LogCapture logs(base::log::Level::Error);
  // The failure is set after the window is presented and cleared right after the event, so it hits
  // the inspection and nothing else.
  w.windows.set_failure_for_testing("lost");
  w.fire("main", WindowEvent::moved({1, 2}));
  w.windows.set_failure_for_testing("");
  auto lines = logs.lines_starting_with("Could not inspect Tarsk window before saving geometry");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "Could not inspect Tarsk window before saving geometry error=\"lost\"");
  EXPECT_EQ(lines[0].target, "tarsk_lib");
}

TEST(WindowEvents, FocusRestoresAWindowStartedMinimized) {
  WindowWorld w(Mode::Minimized);
  // Must be saved before setup_main_window, which picks the stored state up for the later
  // presentation.
  ASSERT_TRUE(save_persisted_window_state(w.home.path(), State{1000, 700, true, false, 5.0, 5.0})
                  .has_value());
  ASSERT_TRUE(setup_main_window(w.app).has_value());
  present(w);
  auto main = w.main();
  EXPECT_TRUE(w.flag(main->is_minimized()));
  // The stored maximized flag is held back while the window starts minimized and is applied by the
  // restore further down.
  EXPECT_FALSE(w.flag(main->is_maximized()));

  // Focus while still minimized does nothing.
  w.fire("main", WindowEvent::focus(true));
  EXPECT_EQ(w.startup->current_start_mode(), Mode::Minimized);

  // Opened from the taskbar.
  ASSERT_TRUE(main->unminimize().has_value());
  w.fire("main", WindowEvent::focus(true));
  w.loop.drain();  // the restore runs in a later closure
  // The restore switches the mode to Visible, so a later focus event no longer restores, and it
  // consumes the pending state, which opens the way for geometry saves.
  EXPECT_EQ(w.startup->current_start_mode(), Mode::Visible);
  EXPECT_TRUE(w.flag(main->is_maximized()));
  EXPECT_FALSE(w.startup->has_pending_state());

  // From now on moves are saved.
  w.fire("main", WindowEvent::moved({40, 50}));
  w.writer->flush();
  EXPECT_EQ(w.writer->writes_for_testing(), 1u);
}

TEST(WindowEvents, FocusOfAVisibleStartOrLostFocusDoesNothing) {
  WindowWorld w(Mode::Visible);
  ASSERT_TRUE(w.main()->show().has_value());
  w.fire("main", WindowEvent::focus(true));
  w.fire("main", WindowEvent::focus(false));
  w.loop.drain();
  // The window was shown directly, without a presentation, so applied would turn true only if one
  // of the focus events had triggered one.
  EXPECT_FALSE(w.startup->applied());
}

// Runs one table twice: first against the pure decision, then the ignored rows against a live tray
// icon.
TEST(WindowEvents, TrayClickTable) {
  auto event = [](TrayEventKind kind, MouseButton button, MouseButtonState state) {
    TrayIconEvent e;
    e.kind = kind;
    e.button = button;
    e.button_state = state;
    return e;
  };
  const auto left_up = event(TrayEventKind::Click, MouseButton::Left, MouseButtonState::Up);
  static const struct {
    TrayEventKind kind;
    MouseButton button;
    MouseButtonState state;
    bool exists;
    std::optional<bool> visible;
    TrayClickAction expected;
  } cases[] = {
      {TrayEventKind::Click, MouseButton::Left, MouseButtonState::Down, true, true,
       TrayClickAction::None},
      {TrayEventKind::Click, MouseButton::Right, MouseButtonState::Up, true, true,
       TrayClickAction::None},
      {TrayEventKind::Click, MouseButton::Middle, MouseButtonState::Up, true, true,
       TrayClickAction::None},
      {TrayEventKind::DoubleClick, MouseButton::Left, MouseButtonState::Up, true, true,
       TrayClickAction::None},
      {TrayEventKind::Enter, MouseButton::Left, MouseButtonState::Up, true, true,
       TrayClickAction::None},
      {TrayEventKind::Move, MouseButton::Left, MouseButtonState::Up, true, true,
       TrayClickAction::None},
      {TrayEventKind::Leave, MouseButton::Left, MouseButtonState::Up, true, true,
       TrayClickAction::None},
      {TrayEventKind::Click, MouseButton::Left, MouseButtonState::Up, true, true,
       TrayClickAction::Hide},
      {TrayEventKind::Click, MouseButton::Left, MouseButtonState::Up, true, false,
       TrayClickAction::Restore},
      {TrayEventKind::Click, MouseButton::Left, MouseButtonState::Up, true, std::nullopt,
       TrayClickAction::Restore},  // the visibility query failed
      {TrayEventKind::Click, MouseButton::Left, MouseButtonState::Up, false, std::nullopt,
       TrayClickAction::Restore},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_tray_click(event(c.kind, c.button, c.state), c.exists, c.visible), c.expected);
  }

  // Through the hosts: ignored events leave the window alone; left clicks
  // alternate.
  WindowWorld w;
  present(w);
  auto main = w.main();
  for (const auto& c : cases) {
    if (c.expected != TrayClickAction::None) continue;
    // These rows are sent to a visible window, where a wrongly accepted click would hide it and
    // fail the check below.
    w.tray.click(event(c.kind, c.button, c.state));
  }
  w.loop.drain();
  EXPECT_TRUE(w.flag(main->is_visible()));
  w.tray.click(left_up);
  w.loop.drain();
  EXPECT_FALSE(w.flag(main->is_visible()));
  // Hiding to the tray also takes the window out of the taskbar, and the restore has to undo both.
  EXPECT_TRUE(w.flag(main->is_skip_taskbar()));
  w.tray.click(left_up);
  // The first drain runs the click handler, which queues the restore; the second runs the restore
  // itself.
  w.loop.drain();
  w.loop.drain();  // the restore's closure
  EXPECT_TRUE(w.flag(main->is_visible()));
  EXPECT_FALSE(w.flag(main->is_skip_taskbar()));
  EXPECT_TRUE(w.flag(main->is_focused()));
}

}  // namespace
}  // namespace tarsk::app
