#include "app/selection_toolbar/selection_controller.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "app/testing/toolbar_world.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

using toolbar_testing::ToolbarWorld;

TEST(SelectionToolbarHide, ResetsEverythingShownThenHidesAndTellsTheToolbarPage) {
  ToolbarWorld world;
  world.controller->report_frontend_ready();
  const std::string id = world.show(ToolbarWorld::text("hello"));
  auto& c = *world.controller;
  {
    auto lock = c.state.lock();
    auto& s = c.state.state();
    s.run = ToolbarRun{};
    s.run->request_id = "req-1";
    s.run->selection_id = id;
    s.conversation = ToolbarConversation{};
    s.capture_error = CaptureErrorPayload{"capture_failed", "no", "en", "light"};
    s.result_size = std::pair(500.0, 400.0);
  }
  auto cancel = [&] {
    auto lock = c.state.lock();
    return c.state.state().run->cancel;
  }();
  c.debounce.with([](SelectionDebounceState& d) {
    d.pending = PendingSelection::clear();
    d.last_published_key = "cleared";
  });
  c.interaction_locked = true;
  c.dragged = true;
  c.resolved_placement.with([](auto& p) { p = core::ToolbarPlacement::Above; });
  const auto before = c.generation.load();
  world.events.clear();

  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  EXPECT_TRUE(c.close_selection_toolbar("outside_click"));
  EXPECT_EQ(c.generation.load(), before + 1);
  EXPECT_TRUE(cancel->load()) << "the streaming run is cancelled";
  {
    auto lock = c.state.lock();
    const auto& s = c.state.state();
    EXPECT_FALSE(s.session || s.input || s.run || s.conversation || s.capture_error ||
                 s.result_size);
  }
  EXPECT_FALSE(c.interaction_locked.load() || c.dragged.load());
  EXPECT_FALSE(c.last_placed_origin.with([](auto& v) { return v.has_value(); }));
  EXPECT_FALSE(c.toolbar_origin.with([](auto& v) { return v.has_value(); }));
  EXPECT_EQ(c.resolved_placement.with([](auto& p) { return p; }), core::ToolbarPlacement::Below);
  c.debounce.with([](SelectionDebounceState& d) {
    EXPECT_TRUE(d.pending.none());
    EXPECT_FALSE(d.last_published_key);
  });
  EXPECT_EQ(world.toolbar_window()->is_visible().value(), false);
  EXPECT_EQ(
      logs.starting_with("[selection-toolbar-diagnostics] selection"),
      (std::vector<std::string>{
          "[selection-toolbar-diagnostics] selection_invalidated generation=" +
              std::to_string(before + 1) + " reason=\"outside_click\"",
          "[selection-toolbar-diagnostics] selection toolbar hide reason=\"outside_click\""}));
  EXPECT_EQ(world.events.events(),
            (std::vector<platform::RecordedEvent>{
                {"selection-toolbar://hidden", "\"outside_click\"", "selection-toolbar"}}));

  // A window that cannot be hidden: its error comes back, and no event.
  world.windows.set_failure_for_testing("the window is gone");
  EXPECT_EQ(c.close_selection_toolbar("platform"),
            std::unexpected(std::string("the window is gone")));
  EXPECT_EQ(c.generation.load(), before + 2) << "the selection is invalidated all the same";
  EXPECT_EQ(world.events.size(), 1u);
}

TEST(SelectionToolbarHide, WithoutAWindowStillStepsAndEmits) {
  ToolbarWorld world;
  EXPECT_TRUE(world.controller->close_selection_toolbar("platform"));
  EXPECT_TRUE(world.controller->close_selection_toolbar("platform"));
  EXPECT_EQ(world.controller->generation.load(), 2u);
  EXPECT_EQ(world.payloads("selection-toolbar://hidden"),
            (std::vector<std::string>{"\"platform\"", "\"platform\""}));
}

TEST(SelectionToolbarHide, ShutdownStopsTheMonitorsBeforeHiding) {
  ToolbarWorld world;
  std::mutex journal_mutex;
  std::vector<std::string> journal;
  MonitorBody body = [&](SelectionEventSender, std::shared_ptr<MonitorStop> stop,
                         StartReport report) {
    (void)report.send(StartResult{});
    stop->wait();
    std::lock_guard lock(journal_mutex);
    journal.push_back("monitor stopped");
  };
  world.start_monitors = [&](const SelectionEventSender& sender) {
    return start_selection_monitors(sender, {body, body});
  };
  world.controller->apply_selection_toolbar_settings(world.settings);
  ASSERT_TRUE(world.controller->monitors_running());
  world.show(ToolbarWorld::text("pinned result"));
  ASSERT_TRUE(world.controller->set_pinned(world.session()->selection_id, true));
  world.controller->shutdown("application_exit");
  EXPECT_FALSE(world.controller->monitors_running());
  {
    std::lock_guard lock(journal_mutex);
    EXPECT_EQ(journal, (std::vector<std::string>{"monitor stopped", "monitor stopped"}));
  }
  EXPECT_EQ(world.payloads("selection-toolbar://hidden"),
            std::vector<std::string>{"\"application_exit\""})
      << "a pinned result is hidden at exit too";
  EXPECT_FALSE(world.session());
}

class DebouncePublishTest : public ::testing::Test {
 protected:
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const auto& payload : world_.payloads("selection-toolbar://session"))
      out.push_back(payload);
    return out;
  }
  bool has_session() { return world_.session().has_value(); }

  ToolbarWorld world_;
};

TEST_F(DebouncePublishTest, OnlyTheNewestOfABurstPublishes) {
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  for (int i = 0; i < 5; ++i) {
    world_.controller->handle_event(
        SelectionEvent{ToolbarWorld::text("text " + std::to_string(i))});
    world_.advance(40);
  }
  world_.advance(200);
  ASSERT_TRUE(has_session());
  auto lock = world_.controller->state.lock();
  const auto* input = std::get_if<SelectionObservation>(&*world_.controller->state.state().input);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->text, "text 4");
  lock.unlock();
  const auto superseded = logs.starting_with("[selection-toolbar-diagnostics] debounce_superseded");
  ASSERT_EQ(superseded.size(), 4u);
  EXPECT_EQ(
      superseded[0],
      "[selection-toolbar-diagnostics] debounce_superseded generation=1 current_generation=5");
}

TEST_F(DebouncePublishTest, RepeatsWithinFourHundredMillisecondsAreDuplicates) {
  const auto seen = ToolbarWorld::text("same");
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  world_.publish(seen);
  world_.publish(seen);  // 200 ms after the first publication
  EXPECT_EQ(logs.starting_with("[selection-toolbar-diagnostics] debounce_ignored"),
            std::vector<std::string>{
                "[selection-toolbar-diagnostics] debounce_ignored reason=\"duplicate\""});
  world_.advance(250);
  world_.publish(seen);  // 650 ms after: published again (and ignored by the open toolbar)
  EXPECT_EQ(logs.starting_with("[selection-toolbar-diagnostics] publishing selection").size(), 2u);
  // The same text elsewhere on the screen is another selection.
  auto moved = seen;
  moved.anchor.x += 30;
  world_.publish(moved);
  EXPECT_EQ(logs.starting_with("[selection-toolbar-diagnostics] publishing selection").size(), 3u);
}

TEST_F(DebouncePublishTest, SettingsDecideWhetherAnObservationIsShown) {
  struct Case {
    std::function<void(ToolbarWorld&)> set_up;
    std::string log;  // the line that tells why nothing was shown; empty: shown
  };
  const Case cases[] = {
      {[](ToolbarWorld&) {}, ""},
      {[](ToolbarWorld& w) { w.settings.selection_toolbar.enabled = false; },
       "[selection-toolbar-diagnostics] selection_ignored reason=\"disabled\""},
      {[](ToolbarWorld& w) {
         w.settings.selection_toolbar.trigger_mode = core::ToolbarTriggerMode::Shortcut;
       },
       "[selection-toolbar-diagnostics] selection cached until the configured shortcut is pressed "
       "reason=\"shortcut_mode\""},
      {[](ToolbarWorld& w) {
         w.settings.selection_toolbar.app_filter_mode = core::ToolbarAppFilterMode::Blocklist;
         w.settings.selection_toolbar.app_filter = {{"xclip", "x"}};
       },
       "[selection-toolbar-diagnostics] selection ignored by app filter source_app=\"xclip\" "
       "mode=Blocklist"},
      {[](ToolbarWorld& w) { w.load_error = "Database error: locked"; },
       "[selection-toolbar-diagnostics] settings_read_failed error=\"Database error: locked\""},
  };
  for (const auto& c : cases) {
    ToolbarWorld world;
    c.set_up(world);
    tarsk::testing::LogCapture logs(base::log::Level::Debug);
    world.publish(ToolbarWorld::text("hello"));
    EXPECT_EQ(world.session().has_value(), c.log.empty()) << c.log;
    if (c.log.empty()) continue;
    auto lines = logs.starting_with(c.log);
    ASSERT_EQ(lines.size(), 1u) << c.log;
    EXPECT_EQ(lines[0], c.log);
  }
}

TEST_F(DebouncePublishTest, ShortcutModeKeepsTheSelectionForTheTrigger) {
  world_.settings.selection_toolbar.trigger_mode = core::ToolbarTriggerMode::Shortcut;
  // Blank text empties the cache; the published one fills it, unfiltered.
  world_.settings.selection_toolbar.app_filter_mode = core::ToolbarAppFilterMode::Allowlist;
  world_.publish(ToolbarWorld::text("cached", "blocked-app"));
  auto cached = world_.controller->recent_selection.with([](auto& slot) { return slot; });
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->observation.text, "cached");
  EXPECT_FALSE(has_session());
}

TEST_F(DebouncePublishTest, ABlankSelectionHidesUnlessTheToolbarIsInUse) {
  world_.publish(ToolbarWorld::text(" "));
  EXPECT_EQ(world_.payloads("selection-toolbar://hidden"),
            std::vector<std::string>{"\"selection_cleared\""});

  world_.controller->interaction_locked = true;
  world_.advance(500);  // past the duplicate window of the first clear
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  world_.publish(ToolbarWorld::text("\u200b"));
  EXPECT_EQ(world_.events.named("selection-toolbar://hidden").size(), 1u);
  EXPECT_EQ(logs.starting_with("Suppressing selection_cleared").size(), 1u);

  world_.controller->interaction_locked = false;
  world_.controller->capture_active = true;
  world_.advance(500);
  world_.controller->capture_active = false;  // the event itself must go through
  world_.controller->handle_event(SelectionEvent{ToolbarWorld::text("\n")});
  world_.controller->capture_active = true;
  world_.advance(200);
  EXPECT_EQ(world_.events.named("selection-toolbar://hidden").size(), 1u)
      << "no hide while a capture runs";
}

TEST(SelectionEventLoop, EventsFollowTheDecisionTable) {
  ToolbarWorld world;
  world.controller->report_frontend_ready();
  world.own_window_at = [](double x, double y) { return x == 5 && y == 5; };
  const auto seen = ToolbarWorld::text("hi");
  auto& c = *world.controller;
  auto has_recent = [&] {
    return c.recent_selection.with([](auto& slot) { return slot.has_value(); });
  };
  struct Case {
    SelectionPlatformEvent event;
    bool interaction_before;
    bool pinned_result;
    bool window_hidden;  // the window hidden behind the controller's back
    std::string hidden;  // the hide's reason as sent, empty for none
    bool recent_after;
    bool interaction_after;
  };
  // The bar shows at (x, y) with size (w, 36) once the selection is shown.
  const Case cases[] = {
      {ClearEvent{}, true, false, false, "", true, true},    // in use: kept
      {ClearEvent{}, false, false, false, "", true, false},  // a session shows: kept
      {ClearEvent{}, false, false, true, "\"platform\"", false, false},
      {DismissEvent{}, false, false, false, "\"platform\"", true, false},  // nothing cleared
      {DismissEvent{}, false, true, false, "\"platform\"", true, false},   // pinned too
      {PointerDownEvent{5, 5}, false, false, false, "", true, true},       // a window of ours
      {PointerDownEvent{-3, 0}, false, false, false, "", true, true},      // 3 px off: the margin
      {PointerDownEvent{-5, 0}, false, false, false, "\"outside_click\"", false, false},
      {PointerDownEvent{-500, 0}, true, true, false, "", false, false},  // pinned: kept
      {PointerDownEvent{5, 5}, false, false, true, "\"outside_click\"", false, false},  // hidden
      {MonitorErrorEvent{"uia_selection_failed", "lost"}, false, false, false, "\"monitor_error\"",
       false, false},
  };
  for (const auto& c2 : cases) {
    c.handle_event(SelectionEvent{seen});
    world.show(seen);
    const auto origin = world.toolbar_position();
    if (c2.pinned_result) {
      ASSERT_TRUE(c.set_pinned(world.session()->selection_id, true));
      c.surface.with([](auto& s) { s = ToolbarSurface::Result; });
    } else {
      c.surface.with([](auto& s) { s = ToolbarSurface::Toolbar; });
    }
    ASSERT_TRUE(has_recent());
    c.interaction_locked = c2.interaction_before;
    if (c2.window_hidden) (void)world.toolbar_window()->hide();
    world.events.clear();
    SelectionPlatformEvent event = c2.event;
    if (auto* down = std::get_if<PointerDownEvent>(&event); down && down->x != 5) {
      down->x += origin.x;  // relative to the bar's left edge
      down->y += origin.y;
    }
    c.handle_event(event);
    std::vector<std::string> hidden;
    for (const auto& e : world.events.named("selection-toolbar://hidden"))
      hidden.push_back(e.payload);
    EXPECT_EQ(hidden,
              c2.hidden.empty() ? std::vector<std::string>{} : std::vector<std::string>{c2.hidden})
        << c2.event.index();
    EXPECT_EQ(has_recent(), c2.recent_after) << c2.event.index();
    EXPECT_EQ(c.interaction_locked.load(), c2.interaction_after) << c2.event.index();
  }
  auto status = refresh_runtime_status(c.state);
  EXPECT_EQ(status.state, ToolbarRuntimeState::Error);
  EXPECT_EQ(status.last_error, (ToolbarRuntimeError{"uia_selection_failed", "lost"}));
}

TEST(SelectionEventLoop, ACaptureSuppressesEveryEventButAMonitorErrorsStatus) {
  ToolbarWorld world;
  auto& c = *world.controller;
  c.capture_active = true;
  const auto generation = c.generation.load();
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  c.handle_event(SelectionEvent{ToolbarWorld::text("hi")});
  c.handle_event(DismissEvent{});
  c.handle_event(PointerDownEvent{1, 1});
  c.handle_event(MonitorErrorEvent{"uia_selection_failed", "again"});
  EXPECT_EQ(world.events.size(), 0u);
  EXPECT_EQ(c.generation.load(), generation);
  EXPECT_EQ(logs.starting_with("[selection-toolbar-diagnostics] selection_presentation_suppressed")
                .size(),
            4u);
  EXPECT_EQ(logs.starting_with("Selection monitor failed during screenshot capture"),
            std::vector<std::string>{"Selection monitor failed during screenshot capture "
                                     "code=\"uia_selection_failed\" message=\"again\""});
  EXPECT_EQ(refresh_runtime_status(c.state).last_error->message, "again");
}

TEST(SelectionEventLoop, SelectionsWithinTwoHundredMillisecondsAreArbitrated) {
  ToolbarWorld world;
  auto& c = *world.controller;
  auto pointer = ToolbarWorld::text("same", "code", {10, 10, 1, 1}, AnchorKind::Pointer);
  auto rect = ToolbarWorld::text("same", "code", {0, 0, 80, 20}, AnchorKind::SelectionRect);
  auto recent = [&] { return c.recent_selection.with([](auto& slot) { return slot; }); };
  const auto g0 = c.generation.load();
  c.handle_event(SelectionEvent{pointer});
  const auto first_time = recent()->observed_at_ms;
  world.advance(150);
  c.handle_event(SelectionEvent{rect});
  EXPECT_EQ(recent()->observation, pointer) << "the pointer anchor is kept";
  EXPECT_EQ(recent()->observed_at_ms, first_time);
  EXPECT_EQ(c.generation.load(), g0 + 2);
  world.advance(250);
  c.handle_event(SelectionEvent{rect});
  EXPECT_EQ(recent()->observation, rect) << "too late for arbitration";
  // Only blank and zero-width text: the slot empties, the debounce arms a clear.
  c.handle_event(SelectionEvent{ToolbarWorld::text(" \u200b ")});
  EXPECT_FALSE(recent());
  EXPECT_EQ(c.debounce.with([](auto& d) { return d.pending.kind; }), PendingSelection::Kind::Clear);
}

TEST(SelectionEventLoop, InteractionCountsWhileTheStateIsBusyOrASessionShows) {
  ToolbarWorld world;
  auto& c = *world.controller;
  EXPECT_FALSE(c.toolbar_interaction_active());
  world.show(ToolbarWorld::text("hi"));
  EXPECT_TRUE(c.toolbar_interaction_active()) << "a session on a visible window";
  {
    // The state lock is only tried: busy, the window decides.
    auto lock = c.state.lock();
    EXPECT_TRUE(c.toolbar_interaction_active());
    (void)world.toolbar_window()->hide();
    EXPECT_FALSE(c.toolbar_interaction_active());
  }
  c.interaction_locked = true;
  EXPECT_TRUE(c.toolbar_interaction_active());
}

TEST(SelectionEventLoop, TheLoopHandlesTheChannelOnItsThread) {
  ToolbarWorld world;
  auto sender = world.controller->event_sender();
  (void)sender.send(DismissEvent{});
  (void)sender.send(ClearEvent{});
  // Events are handled in order on the loop thread.
  for (int i = 0; i < 500 && world.events.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(world.payloads("selection-toolbar://hidden"),
            (std::vector<std::string>{"\"platform\"", "\"platform\""}));
}

TEST(SelectionToolbarQueries, SnapshotAndSelectionTextFollowTheSession) {
  ToolbarWorld world;
  const std::string id = world.show(ToolbarWorld::text("the text"));
  EXPECT_EQ(world.controller->selection_text_for(id), "the text");
  EXPECT_FALSE(world.controller->selection_text_for("another"));
  auto snapshot = world.controller->selection_toolbar_snapshot();
  ASSERT_TRUE(snapshot.session);
  EXPECT_EQ(snapshot.session->selection_id, id);
  EXPECT_FALSE(snapshot.screenshot_input);
}

}  // namespace
}  // namespace tarsk::app
