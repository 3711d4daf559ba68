/*
 * Drives a SelectionToolbarController inside a ToolbarWorld, whose monitor, theme, window failures
 * and monitor start can be set by the test, then checks the resulting window geometry, emitted
 * events, runtime status and log lines. A show places the window and publishes a session, which
 * goes out as an event once the frontend has reported ready. Later selections pass through
 * reanchor_live_selection, which moves the open bar, leaves it alone or starts a new session.
 * Surface changes and settings changes work on that same live session, and the origin of the last
 * placement is what tells a hand-moved bar from a placed one.
 */
#include <gtest/gtest.h>

#include "app/selection_toolbar/selection_controller.hpp"
#include "app/selection_toolbar/toolbar_window.hpp"
#include "app/testing/toolbar_world.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

using core::SelectionToolbarTool;
using core::ToolbarPlacement;
using toolbar_testing::ToolbarWorld;

platform::MonitorInfo screen(double scale = 1.0) {
  platform::MonitorInfo m;
  m.name = "screen";
  m.size = {1920, 1080};
  m.scale_factor = scale;
  return m;
}

// Keeps the first `n` tools of the defaults enabled.
void enable_tools(core::SelectionToolbarSettings& toolbar, std::size_t n) {
  // Every tool is written, not only those beyond `n`, so a later call with a larger `n` turns
  // tools back on. With 0 all are off; with `n` at or above the list size all are on. The visit is
  // needed because each tool is a variant and `enabled` belongs to the alternative it holds.
  for (std::size_t i = 0; i < toolbar.tools.size(); ++i) {
    std::visit([&](auto& tool) { tool.enabled = i < n; }, toolbar.tools[i].value);
  }
}

TEST(ShowSelectionToolbar, PlacesTheWindowAndDeliversTheSessionWhenThePageIsReady) {
  ToolbarWorld world;
  world.settings.language = "de";
  world.settings.selection_toolbar.translate_target_language = "fr";
  world.settings.selection_toolbar.result_pinned_by_default = true;
  // Created before the first show, because the entries read with [0] further down belong to sel-1.
  // A capture started later would begin with sel-2 and the frontend_ready=false line would not
  // match.
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  const std::string first = world.show(ToolbarWorld::text("one"));
  const std::string second = world.show(ToolbarWorld::text("two"));
  EXPECT_EQ(first, "sel-1");
  EXPECT_EQ(second, "sel-2");
  EXPECT_TRUE(world.payloads("selection-toolbar://session").empty()) << "held until ready";

  auto record = world.windows.window_record("selection-toolbar");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->config.title, "Tarsk Selection Toolbar");
  EXPECT_TRUE(record->config.transparent && record->config.accept_first_mouse);
  EXPECT_FALSE(record->config.shadow || record->config.decorations || record->config.focus);
  EXPECT_TRUE(record->skip_taskbar);
  EXPECT_FALSE(record->resizable || record->focusable);
  // Two shows make two calls each, off and then on. The last one has to be on, or the bar would be
  // left without its topmost state.
  EXPECT_EQ(record->always_on_top_calls.back(), true);
  EXPECT_EQ(record->always_on_top_calls.size(), 4u) << "toggled off and on at each placement";
  // Six tools in compact mode: 230 px, 18 px below the pointer at (500, 400).
  EXPECT_EQ(world.toolbar_size(), (platform::PhysicalSize{230, 36}));
  // The bar is centred on the one-pixel anchor: 500 + 0.5 - 230 / 2 = 385.5, and 400 + 1 + 18 =
  // 419 vertically. The window holds whole pixels, so 385.5 becomes 386, while last_placed_origin
  // keeps the fraction. Code that compares the two must allow for that half pixel.
  EXPECT_EQ(world.toolbar_position(), (platform::PhysicalPosition{386, 419}));
  EXPECT_EQ(world.toolbar_window()->is_visible().value(), true);
  EXPECT_EQ(world.controller->last_placed_origin.with([](auto& v) { return v; }),
            (platform::ScreenPoint{385.5, 419}));

  // The ready report releases the held session. sel-1 was replaced by sel-2 while waiting, so one
  // event goes out instead of two. A second report finds nothing held and sends nothing, and from
  // then on a show emits directly.
  world.controller->report_frontend_ready();
  auto sessions = world.payloads("selection-toolbar://session");
  ASSERT_EQ(sessions.size(), 1u) << "only the newest, once";
  EXPECT_NE(sessions[0].find(R"("selection_id":"sel-2")"), std::string::npos);
  // The match is on one unbroken piece of JSON, so the order of these fields is checked along with
  // their values. Language, target language and pinned come from the settings changed at the top
  // of the test, and "below" is the side chosen by the placement.
  EXPECT_NE(sessions[0].find(R"("language":"de","display_mode":"compact",)"
                             R"("translate_target_language":"fr","resolved_placement":"below",)"
                             R"("pinned":true})"),
            std::string::npos)
      << sessions[0];
  EXPECT_EQ(world.events.named("selection-toolbar://session")[0].window, "selection-toolbar");
  world.controller->report_frontend_ready();
  EXPECT_EQ(world.payloads("selection-toolbar://session").size(), 1u);
  world.show(ToolbarWorld::text("three"));
  EXPECT_EQ(world.payloads("selection-toolbar://session").size(), 2u) << "ready: at once";

  EXPECT_EQ(logs.starting_with("[selection-toolbar-diagnostics] selection toolbar placement")[0],
            "[selection-toolbar-diagnostics] selection toolbar placement resolved "
            "anchor_kind=Pointer anchor_x=500 anchor_y=400 anchor_width=1 anchor_height=1 "
            "position_x=385.5 position_y=419 resolved_placement=Below arbitration=\"publish_new\"");
  EXPECT_EQ(logs.starting_with("[selection-toolbar-diagnostics] selection toolbar show")[0],
            "[selection-toolbar-diagnostics] selection toolbar show selection_id=\"sel-1\" "
            "frontend_ready=false");
  EXPECT_EQ(logs.starting_with("selection toolbar window shown")[0],
            "selection toolbar window shown position_x=385.5 position_y=419");
}

TEST(ShowSelectionToolbar, EachKindOfShowMakesItsOwnStalenessChecks) {
  ToolbarWorld world;
  auto& c = *world.controller;
  ScreenshotInput shot{std::make_shared<const std::string>("png"), 800, 600, 10, 10};
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  // A screenshot of an older capture: ignored, even with the toolbar on.
  c.publish_settings(world.settings.selection_toolbar);
  // The last argument of the show is the capture generation that the screenshot belongs to. With 3
  // current, a screenshot carrying 2 is out of date. The call still returns success, since being
  // overtaken is not an error, so the missing session and the log line are the only signs of it.
  c.capture_generation = 3;
  EXPECT_TRUE(c.show_selection_toolbar(world.settings, shot, 2));
  EXPECT_FALSE(world.session());
  // The toolbar published as off: ignored too.
  auto off = world.settings.selection_toolbar;
  off.enabled = false;
  c.publish_settings(off);
  // The generation matches this time and world.settings still says enabled, so what stops the show
  // is the published copy. The controller goes by the settings last published, not just by those
  // passed in with the call.
  EXPECT_TRUE(c.show_selection_toolbar(world.settings, shot, 3));
  EXPECT_EQ(logs.starting_with("[selection-toolbar-diagnostics] show_input_ignored"),
            std::vector<std::string>(2,
                                     "[selection-toolbar-diagnostics] show_input_ignored "
                                     "reason=\"stale_capture_or_disabled\""));
  c.publish_settings(world.settings.selection_toolbar);
  ASSERT_TRUE(c.show_selection_toolbar(world.settings, shot, 3));
  ASSERT_TRUE(world.session());
  EXPECT_TRUE(world.session()->screenshot);
  EXPECT_EQ(world.session()->tools.size(), 4u) << "no built-in actions for a screenshot";
  // A text show while the screenshot session is up: ignored, the screenshot stays.
  EXPECT_TRUE(c.show_selection_toolbar(world.settings, ToolbarWorld::text("t"), std::nullopt));
  EXPECT_TRUE(world.session()->screenshot);
  EXPECT_EQ(logs.starting_with("[selection-toolbar-diagnostics] show_input_ignored").back(),
            "[selection-toolbar-diagnostics] show_input_ignored "
            "reason=\"screenshot_session_or_capture\"");
  // Only built-in actions: a screenshot has no tool, a text has two.
  enable_tools(world.settings.selection_toolbar, 0);
  std::get<SelectionToolbarTool::BuiltinAction>(world.settings.selection_toolbar.tools[4].value)
      .enabled = true;
  // Generation 3 is current and the toolbar is published as on, so the staleness checks pass and
  // the tool filter decides. Built-in actions are dropped for a screenshot; with only such an
  // action enabled the list ends up empty, and that is reported as an error, unlike the ignored
  // shows above.
  EXPECT_EQ(c.show_selection_toolbar(world.settings, shot, 3),
            std::unexpected(std::string("Selection toolbar has no enabled tools")));
  (void)c.close_selection_toolbar("platform");
  // Closing first matters: with a screenshot session still up, a text show is ignored yet returns
  // success, and this assertion alone would not notice. The width check that follows shows that
  // the bar was really placed.
  ASSERT_TRUE(c.show_selection_toolbar(world.settings, ToolbarWorld::text("t"), std::nullopt));
  EXPECT_EQ(world.toolbar_size().width, 82u) << "one tool";
}

TEST(ShowSelectionToolbar, AFailedPlacementIsAWindowShowError) {
  ToolbarWorld world;
  // With no monitor there is nothing to place the bar on. The failure has to appear in three
  // places: the returned error, the runtime status with its code, and the absence of a session, so
  // that no session exists without a window showing it.
  world.windows.set_monitor(std::nullopt);
  EXPECT_EQ(world.controller->show_selection_toolbar(world.settings, ToolbarWorld::text("t"),
                                                     std::nullopt),
            std::unexpected(std::string("No display is available for the selection toolbar")));
  auto status = refresh_runtime_status(world.controller->state);
  EXPECT_EQ(status.state, ToolbarRuntimeState::Error);
  EXPECT_EQ(status.last_error->code, "window_show_failed");
  EXPECT_FALSE(world.session());
}

TEST(ResolveToolbarTheme, FollowsTheSettingOrTheMainWindow) {
  ToolbarWorld world;
  struct Case {
    bool follow;
    std::string mode;
    std::string main_theme;
    std::string theme;
  };
  // With follow off the mode decides: "dark" and "light" stand for themselves, "system" takes the
  // main window's theme, and an unknown mode such as "sepia" gives light even beside a dark main
  // window. With follow on the main window's theme wins whatever the mode says.
  const Case cases[] = {
      {false, "dark", "light", "dark"},  {false, "light", "dark", "light"},
      {false, "system", "dark", "dark"}, {false, "sepia", "dark", "light"},
      {true, "light", "dark", "dark"},   {true, "dark", "light", "light"},
  };
  for (const auto& c : cases) {
    world.settings.selection_toolbar.theme_follow = c.follow;
    world.settings.theme_mode = c.mode;
    world.windows.set_theme(c.main_theme);
    EXPECT_EQ(world.controller->resolve_toolbar_theme(world.settings), c.theme)
        << c.follow << " " << c.mode;
  }
  (void)world.windows.get_window("main")->destroy();
  world.settings.selection_toolbar.theme_follow = true;
  // theme_mode is still "dark" from the last case, so "light" cannot come from the setting. It is
  // the fallback when the main window to follow is gone.
  EXPECT_EQ(world.controller->resolve_toolbar_theme(world.settings), "light");
}

class ReanchorTest : public ::testing::Test {
 protected:
  // The open bar anchored to a text rectangle.
  void SetUp() override {
    // Ready is reported before the show so that the session is emitted at once instead of being
    // held. Clearing the events afterwards means that a test counts only what its own re-anchoring
    // emits.
    world_.controller->report_frontend_ready();
    id_ = world_.show(rect_);
    world_.events.clear();
  }
  ToolbarOutcome publish(const SelectionObservation& incoming) {
    return world_.controller->reanchor_live_selection(world_.settings, incoming);
  }

  ToolbarWorld world_;
  SelectionObservation rect_ =
      ToolbarWorld::text("same", "code", {600, 300, 120, 20}, AnchorKind::SelectionRect);
  // Text and application equal those of rect_; only the rectangle and the anchor kind differ. That
  // makes it a duplicate of the open selection and not a new one.
  SelectionObservation pointer_ =
      ToolbarWorld::text("same", "code", {900, 700, 1, 1}, AnchorKind::Pointer);
  std::string id_;
};

TEST_F(ReanchorTest, TheSameTextAtThePointerMovesTheOpenBar) {
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  ASSERT_TRUE(publish(pointer_));
  auto session = world_.session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->selection_id, id_) << "the session is kept";
  // The same arithmetic as for a fresh show: 900 + 0.5 - 115 = 785.5, rounded to 786, and 700 + 1
  // + 18 = 719. The session is emitted once more under its old id, so the frontend gets the new
  // placement without starting over.
  EXPECT_EQ(world_.toolbar_position(), (platform::PhysicalPosition{786, 719}));
  ASSERT_EQ(world_.payloads("selection-toolbar://session").size(), 1u);
  EXPECT_EQ(logs.starting_with("live selection toolbar reanchored")[0],
            "live selection toolbar reanchored selection_id=\"sel-1\" source_app=\"code\" "
            "text_len=4 anchor_kind=Pointer anchor_x=900 anchor_y=700 position_x=785.5 "
            "position_y=719 resolved_placement=Below");
  EXPECT_NE(logs.starting_with("[selection-toolbar-diagnostics] selection observation "
                               "arbitration")[0]
                .find("arbitration=ReanchorLive { selection_id: \"sel-1\" }"),
            std::string::npos);
}

TEST_F(ReanchorTest, TheDecisionTable) {
  struct Case {
    std::string what;
    SelectionObservation incoming;
    std::function<void(SelectionToolbarController&)> set_up;
    bool new_session;  // else the session stays and nothing moves
  };
  auto other = ToolbarWorld::text("other", "code", {100, 100, 1, 1});
  auto other_app = ToolbarWorld::text("same", "kate", {100, 100, 1, 1});
  // Text and source application together decide what counts as the same selection. A duplicate
  // does not move the bar while the user is interacting, has dragged it or has the overflow open.
  // Another text replaces the session even after a drag or with the overflow open, but not during
  // an interaction or while a result is showing.
  const Case cases[] = {
      {"same text, rectangle again", rect_, [](auto&) {}, false},
      {"same text, interaction", pointer_, [](auto& c) { c.interaction_locked = true; }, false},
      {"same text, dragged", pointer_, [](auto& c) { c.dragged = true; }, false},
      {"same text, overflow open", pointer_,
       [](auto& c) { c.surface.with([](auto& s) { s = ToolbarSurface::Overflow; }); }, false},
      {"other text, result open", other,
       [](auto& c) { c.surface.with([](auto& s) { s = ToolbarSurface::Result; }); }, false},
      {"other text, interaction", other, [](auto& c) { c.interaction_locked = true; }, false},
      {"other text, dragged", other, [](auto& c) { c.dragged = true; }, true},
      {"other text, overflow open", other,
       [](auto& c) { c.surface.with([](auto& s) { s = ToolbarSurface::Overflow; }); }, true},
      {"same text from another application", other_app, [](auto&) {}, true},
  };
  for (const auto& c : cases) {
    // Each case gets its own world, because the flags and surfaces set by set_up would otherwise
    // carry over into the next case. From the fixture only the two observations are used.
    ToolbarWorld world;
    const std::string id = world.show(rect_);
    const auto before = world.toolbar_position();
    c.set_up(*world.controller);
    ASSERT_TRUE(world.controller->reanchor_live_selection(world.settings, c.incoming)) << c.what;
    EXPECT_EQ(world.session()->selection_id != id, c.new_session) << c.what;
    if (!c.new_session) {
      EXPECT_EQ(world.toolbar_position(), before) << c.what;
    }
  }
}

TEST_F(ReanchorTest, AManualMoveIsMoreThanTwoPixels) {
  auto window = world_.toolbar_window();
  const auto at = world_.toolbar_position();
  // Exactly 2 px on both axes: not moved, the duplicate still re-anchors.
  (void)window->set_physical_position({at.x + 2, at.y - 2});
  ASSERT_TRUE(publish(pointer_));
  EXPECT_FALSE(world_.controller->dragged.load());
  // The re-anchored origin is 785.5: a window at 788 is 2.5 px away, moved.
  const auto placed = world_.controller->last_placed_origin.with([](auto& v) { return *v; });
  ASSERT_EQ(placed.x, 785.5);
  (void)window->set_physical_position({787, 719});
  world_.controller->detect_manual_movement();
  EXPECT_FALSE(world_.controller->dragged.load()) << "1.5 px";
  (void)window->set_physical_position({788, 719});
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  world_.controller->detect_manual_movement();
  EXPECT_TRUE(world_.controller->dragged.load());
  EXPECT_EQ(logs.starting_with("selection toolbar manual movement detected"),
            std::vector<std::string>{"selection toolbar manual movement detected current_x=788 "
                                     "current_y=719 previous_x=785.5 previous_y=719"});
}

TEST_F(ReanchorTest, APlacementFailureIsAReanchorError) {
  world_.windows.set_failure_for_testing("the window is gone");
  EXPECT_EQ(publish(pointer_), std::unexpected(std::string("the window is gone")));
  world_.windows.set_failure_for_testing("");
  EXPECT_EQ(refresh_runtime_status(world_.controller->state).last_error->code,
            "window_reanchor_failed");
  // The state is read under its lock. Finding rect_ here, and not pointer_, shows that a failed
  // placement does not leave the new observation in the session, which would then describe an
  // anchor the bar never reached.
  auto lock = world_.controller->state.lock();
  EXPECT_EQ(std::get<SelectionObservation>(*world_.controller->state.state().input), rect_)
      << "the session keeps its observation";
}

TEST_F(ReanchorTest, APublishedSelectionBringsTheStatusBackToRunning) {
  report_toolbar_runtime_error(world_.controller->state, "window_show_failed", "x");
  // A text that differs from the open one takes the new-session path. Its success clears the
  // earlier error, so one failed show does not mark the toolbar as broken for good.
  ASSERT_TRUE(publish(ToolbarWorld::text("new")));
  EXPECT_EQ(refresh_runtime_status(world_.controller->state).state, ToolbarRuntimeState::Running);
}

// ---------------------------------------------------------------- surfaces

class SurfaceTest : public ::testing::Test {
 protected:
  // The result has two layers. The outer one holds an error if the surface could not be presented;
  // the inner optional holds the side that was chosen, or nothing when no placement took place.
  // Asserting on the call itself therefore tests only the outer layer.
  std::expected<std::optional<ToolbarPlacement>, std::string> present(
      ToolbarSurface surface, std::optional<double> height = std::nullopt) {
    return world_.controller->present_toolbar_surface(surface, height);
  }
  ToolbarWorld world_;
};

TEST_F(SurfaceTest, AResultPanelOpensAwayFromTheBarAndReopensAtTheUsersSize) {
  // A text near the bottom: the bar goes above it, so the panel does too.
  world_.show(ToolbarWorld::text("t", "code", {800, 1000, 200, 20}, AnchorKind::SelectionRect));
  const auto bar = world_.toolbar_position();
  ASSERT_TRUE(present(ToolbarSurface::Result));
  EXPECT_EQ(world_.toolbar_size(), (platform::PhysicalSize{400, 364}));
  // The panel keeps the 8 px gap above the text and grows away from it: its top is at 1000 - 8 -
  // 364 = 628 and its bottom edge at 992.
  EXPECT_EQ(world_.toolbar_position().y, 1000 - 8 - 364);
  auto record = world_.windows.window_record("selection-toolbar");
  EXPECT_TRUE(record->resizable && record->focusable);
  // The minimum equals the size the panel opens with, so the user can enlarge it but not shrink it
  // below its first layout.
  EXPECT_EQ(record->min_size, std::pair(400.0, 364.0));
  EXPECT_EQ(world_.toolbar_window()->is_focused().value(), true);
  // The user makes the panel larger; back to the bar, then the panel again.
  (void)world_.toolbar_window()->set_physical_size({500, 420});
  ASSERT_TRUE(present(ToolbarSurface::Toolbar));
  EXPECT_EQ(world_.toolbar_size().height, 36u);
  // Only the size was changed by hand, not the position, and that is enough to set the flag. The
  // enlarged size is also remembered apart from the bar's own size, which is why the bar returns
  // to a height of 36 and the next panel opens at 500 by 420.
  EXPECT_TRUE(world_.controller->dragged.load()) << "a resized panel";
  ASSERT_TRUE(present(ToolbarSurface::Result));
  EXPECT_EQ(world_.toolbar_size(), (platform::PhysicalSize{500, 420}));
  (void)bar;
}

TEST_F(SurfaceTest, AskingForTheResultWhileItShowsOnlyRefocuses) {
  world_.show(ToolbarWorld::text("t"));
  ASSERT_TRUE(present(ToolbarSurface::Result));
  (void)world_.toolbar_window()->set_focus();
  const auto size = world_.toolbar_size();
  const auto position = world_.toolbar_position();
  auto again = present(ToolbarSurface::Result);
  ASSERT_TRUE(again);
  // The inner optional is empty because the surface is already up and nothing is placed again.
  // Placing it afresh could undo a size or position the user has chosen.
  EXPECT_FALSE(*again);
  EXPECT_EQ(world_.toolbar_size(), size);
  EXPECT_EQ(world_.toolbar_position(), position);
}

TEST_F(SurfaceTest, AnOverflowMenuGrowsUpwardsWhenThereIsNoRoomBelow) {
  platform::MonitorInfo m = screen();
  m.size = {1920, 600};
  world_.windows.set_monitor(m);
  world_.show(ToolbarWorld::text("t"));
  // Put the bar 100 px above the bottom and 500 below the top.
  auto at =
      place_toolbar_at_point(world_.app, 300, 500, ToolbarSurface::Toolbar, 230, std::nullopt);
  ASSERT_TRUE(at) << at.error();
  // Both origins are set to the point just placed. If last_placed_origin still held the position
  // from the show, the difference would be taken for a move by the user when the next surface is
  // presented.
  world_.controller->last_placed_origin.with([&](auto& v) { v = *at; });
  world_.controller->toolbar_origin.with([&](auto& v) { v = *at; });
  auto side = present(ToolbarSurface::Overflow);
  ASSERT_TRUE(side) << side.error();
  EXPECT_EQ(*side, ToolbarPlacement::Above);
  // Opening downwards would need 500 + 214 = 714 on a screen 600 high. The menu adds 178 to the
  // bar's 36, so the window's top goes up to 322 and its bottom edge stays at 536, where the bar's
  // was. The window moves, yet toolbar_origin stays at 500 so that the bar can return there.
  EXPECT_EQ(world_.toolbar_position().y, 500 - 178);
  EXPECT_EQ(world_.toolbar_size().height, 214u);
  EXPECT_EQ(world_.controller->toolbar_origin.with([](auto& v) { return v->y; }), 500)
      << "the bar keeps its place";
}

TEST_F(SurfaceTest, DuringACaptureARequestIsOnlyRecorded) {
  world_.show(ToolbarWorld::text("t"));
  const auto size = world_.toolbar_size();
  world_.controller->capture_active = true;
  auto side = present(ToolbarSurface::Result);
  ASSERT_TRUE(side);
  EXPECT_FALSE(*side);
  EXPECT_EQ(world_.toolbar_size(), size);
  // The surface is stored although the window was not touched, so the request is not lost while
  // the capture runs.
  EXPECT_EQ(world_.controller->surface.with([](auto s) { return s; }), ToolbarSurface::Result);
}

TEST_F(SurfaceTest, AMoveOfTheBarIsFollowedByTheNextSurface) {
  world_.show(ToolbarWorld::text("t"));
  const auto at = world_.toolbar_position();
  (void)world_.toolbar_window()->set_physical_position({at.x - 100, at.y - 50});
  // The explicit height takes the place of the computed one. Presenting a surface first looks for
  // a manual move: the window is 100 px left of its placed origin, so the bar counts as dragged
  // and the menu opens where the user put it.
  ASSERT_TRUE(present(ToolbarSurface::Overflow, 100));
  EXPECT_TRUE(world_.controller->dragged.load());
  EXPECT_EQ(world_.toolbar_position().x, at.x - 100);
  EXPECT_EQ(world_.toolbar_size().height, 100u);
}

// ---------------------------------------------------------------- settings

TEST(ApplyToolbarSettings, StartsStopsAndReportsTheMonitors) {
  ToolbarWorld world;
  auto& c = *world.controller;
  c.apply_selection_toolbar_settings(world.settings);
  EXPECT_TRUE(c.monitors_running());
  auto status = refresh_runtime_status(c.state);
  EXPECT_EQ(status.state, ToolbarRuntimeState::Running);
  EXPECT_TRUE(world.toolbar_window()) << "precreated";
  EXPECT_EQ(world.toolbar_window()->is_visible().value(), false);
  // Applying again while they run does not restart them.
  c.apply_selection_toolbar_settings(world.settings);
  // The second apply finds the monitors running and leaves them alone, so the count stays at one.
  // A restart on every settings change would interrupt selection tracking.
  EXPECT_EQ(world.monitor_starts, 1);

  world.show(ToolbarWorld::text("t"));
  world.settings.selection_toolbar.enabled = false;
  c.apply_selection_toolbar_settings(world.settings);
  EXPECT_FALSE(c.monitors_running());
  EXPECT_EQ(refresh_runtime_status(c.state).state, ToolbarRuntimeState::Disabled);
  EXPECT_EQ(world.payloads("selection-toolbar://hidden").back(), "\"disabled\"");

  world.settings.selection_toolbar.enabled = true;
  world.start_monitors = [](const SelectionEventSender&) -> MonitorStartResult {
    return std::unexpected(MonitorStartError{"uia_unavailable", "cannot open display \"\"",
                                             ToolbarPermission::NotRequired});
  };
  // The monitors were stopped by the disabling above, so this apply has to start them and meets
  // the failing hook. A failed start is reported as Unavailable with the hook's code and message,
  // which keeps it apart from Error, used for rejected settings and failed placements.
  c.apply_selection_toolbar_settings(world.settings);
  status = refresh_runtime_status(c.state);
  EXPECT_EQ(status.state, ToolbarRuntimeState::Unavailable);
  EXPECT_EQ(status.last_error,
            (ToolbarRuntimeError{"uia_unavailable", "cannot open display \"\""}));

  // Settings that fail validation change nothing but the status.
  world.start_monitors = nullptr;
  c.apply_selection_toolbar_settings(world.settings);
  ASSERT_TRUE(c.monitors_running());
  auto invalid = world.settings;
  invalid.selection_toolbar.search_url = "ftp://x/%s";
  // Turning the toolbar off in the same rejected settings makes a partial apply visible: had any
  // of it been taken over, the monitors would have stopped or the published copy would read
  // disabled.
  invalid.selection_toolbar.enabled = false;
  c.apply_selection_toolbar_settings(invalid);
  EXPECT_TRUE(c.monitors_running());
  EXPECT_TRUE(c.published_settings().enabled);
  status = refresh_runtime_status(c.state);
  EXPECT_EQ(status.state, ToolbarRuntimeState::Error);
  EXPECT_EQ(status.last_error->code, "invalid_settings");
}

TEST(ApplyToolbarSettings, HidesForTheTriggerModeAndForNoTools) {
  ToolbarWorld world;
  auto& c = *world.controller;
  c.apply_selection_toolbar_settings(world.settings);
  world.show(ToolbarWorld::text("t"));
  world.settings.selection_toolbar.trigger_mode = core::ToolbarTriggerMode::Shortcut;
  c.apply_selection_toolbar_settings(world.settings);
  EXPECT_EQ(world.payloads("selection-toolbar://hidden").back(), "\"trigger_mode_changed\"");
  world.settings.selection_toolbar.trigger_mode = core::ToolbarTriggerMode::Selection;
  world.show(ToolbarWorld::text("t"));
  // The last apply carried Shortcut, so this one changes the mode back with a session open.
  // Leaving selection mode hides the bar; returning to it must not.
  c.apply_selection_toolbar_settings(world.settings);
  EXPECT_TRUE(world.session()) << "back to selection mode hides nothing";
  enable_tools(world.settings.selection_toolbar, 0);
  c.apply_selection_toolbar_settings(world.settings);
  EXPECT_EQ(world.payloads("selection-toolbar://hidden").back(), "\"no_enabled_tools\"");
}

TEST(ApplyToolbarSettings, MoreToolsWidenTheOpenBarAboutItsCentreAtAnyScale) {
  for (double scale : {1.0, 1.5, 2.0}) {
    ToolbarWorld world;
    world.windows.set_monitor(screen(scale));
    auto& c = *world.controller;
    enable_tools(world.settings.selection_toolbar, 3);
    c.apply_selection_toolbar_settings(world.settings);
    // Without the ready report the sessions would be held, and the event counts below would stay
    // at zero.
    c.report_frontend_ready();
    world.show(ToolbarWorld::text("t"));
    const auto before = world.toolbar_position();
    world.events.clear();
    enable_tools(world.settings.selection_toolbar, 6);
    c.apply_selection_toolbar_settings(world.settings);
    EXPECT_EQ(c.bar_width.with([](double w) { return w; }), 230) << scale;
    // The shift is measured in physical pixels and is 44 at each of the three scales. bar_width
    // stays at 230 logical pixels, while the window's physical width follows the scale: 230, 345
    // and 460.
    EXPECT_EQ(world.toolbar_position().x, before.x - 44) << "44 px whatever the scale " << scale;
    EXPECT_EQ(world.toolbar_size().width, static_cast<std::uint32_t>(std::round(230 * scale)));
    EXPECT_EQ(world.session()->tools.size(), 6u);
    EXPECT_EQ(world.payloads("selection-toolbar://session").size(), 1u) << "re-emitted";
    // Only the theme changes: re-emitted, not moved.
    const auto placed = world.toolbar_position();
    world.settings.theme_mode = "dark";
    c.apply_selection_toolbar_settings(world.settings);
    EXPECT_EQ(world.toolbar_position(), placed);
    EXPECT_EQ(world.session()->theme, "dark");
    EXPECT_EQ(world.payloads("selection-toolbar://session").size(), 2u);
  }
}

TEST(RetryMonitoring, RestartsTheMonitorsAndAnswersTheFreshStatus) {
  ToolbarWorld world;
  auto& c = *world.controller;
  c.apply_selection_toolbar_settings(world.settings);
  // Unlike a repeated apply, a retry stops running monitors and starts them again, which brings
  // the count to two. It takes no settings from the caller but loads them itself, so a failed load
  // comes back as the error of the retry.
  auto retried = c.retry_monitoring();
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->state, ToolbarRuntimeState::Running);
  EXPECT_EQ(world.monitor_starts, 2) << "stopped and started again";
  world.load_error = "Database error: locked";
  EXPECT_EQ(c.retry_monitoring(), std::unexpected(std::string("Database error: locked")));
}

}  // namespace
}  // namespace tarsk::app
