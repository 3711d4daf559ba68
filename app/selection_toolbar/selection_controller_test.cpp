#include "app/selection_toolbar/selection_controller.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

// A toolbar window that records its hides and can be made to fail them.
class FakeToolbarWindow final : public ToolbarWindow {
 public:
  std::optional<std::string> hide() override {
    journal->push_back("window hidden");
    if (fail) return "the window is gone";
    return std::nullopt;
  }
  bool visible() override { return shown; }
  bool own_window_at(double x, double y) override { return x == own_x && y == own_y; }
  std::optional<ScreenRect> outer_rect() override { return rect; }

  std::vector<std::string>* journal = nullptr;
  bool fail = false;
  bool shown = false;
  double own_x = -1, own_y = -1;
  std::optional<ScreenRect> rect;
};

TEST(SelectionToolbarHide, ResetsWhatIsShownThenHidesAndTellsTheToolbarPage) {
  std::vector<std::string> journal;
  auto window = std::make_shared<FakeToolbarWindow>();
  window->journal = &journal;
  platform::RecordingEventSink events;
  SelectionToolbarController controller(window, &events);
  controller.debounce.with([](SelectionDebounceState& d) {
    d.pending = PendingSelection::clear();
    d.last_published_key = "cleared";
  });
  controller.interaction_locked = true;

  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  EXPECT_FALSE(controller.hide_selection_toolbar("outside_click"));
  EXPECT_EQ(controller.generation.load(), 1u);
  EXPECT_FALSE(controller.interaction_locked.load());
  controller.debounce.with([](SelectionDebounceState& d) {
    EXPECT_TRUE(d.pending.none());
    EXPECT_FALSE(d.last_published_key);
  });
  EXPECT_EQ(
      logs.starting_with("[selection-toolbar-diagnostics] selection"),
      (std::vector<std::string>{
          "[selection-toolbar-diagnostics] selection_invalidated generation=1 "
          "reason=\"outside_click\"",
          "[selection-toolbar-diagnostics] selection toolbar hide reason=\"outside_click\""}));
  EXPECT_EQ(events.events(),
            (std::vector<platform::RecordedEvent>{
                {"selection-toolbar://hidden", "\"outside_click\"", "selection-toolbar"}}));

  // A window that cannot be hidden: its error comes back, and no event.
  window->fail = true;
  EXPECT_EQ(controller.hide_selection_toolbar("platform"), "the window is gone");
  EXPECT_EQ(controller.generation.load(), 2u) << "the selection is invalidated all the same";
  EXPECT_EQ(events.size(), 1u);
}

TEST(SelectionToolbarHide, ShutdownStopsTheMonitorsBeforeHiding) {
  std::mutex journal_mutex;
  std::vector<std::string> journal;
  auto window = std::make_shared<FakeToolbarWindow>();
  window->journal = &journal;  // written on this thread, after the joins
  platform::RecordingEventSink events;
  SelectionToolbarController controller(window, &events);
  auto [sender, receiver] = selection_event_channel();
  MonitorBody body = [&](SelectionEventSender, std::shared_ptr<MonitorStop> stop,
                         StartReport report) {
    (void)report.send(StartResult{});
    stop->wait();
    std::lock_guard lock(journal_mutex);
    journal.push_back("monitor stopped");
  };
  auto monitors = start_selection_monitors(sender, {body, body});
  ASSERT_TRUE(monitors);
  controller.set_monitors(std::move(*monitors));
  EXPECT_TRUE(controller.monitors_running());
  controller.shutdown("application_exit");
  EXPECT_FALSE(controller.monitors_running());
  std::lock_guard lock(journal_mutex);
  EXPECT_EQ(journal,
            (std::vector<std::string>{"monitor stopped", "monitor stopped", "window hidden"}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.events()[0].payload, "\"application_exit\"");
}

// A controller on a clock the test sets, and one armed selection event.
struct PublishRig {
  PublishRig() {
    window_->journal = &journal_;
    publishing_.load_settings =
        [this]() -> std::expected<core::SelectionToolbarSettings, std::string> {
      if (!load_error_.empty()) return std::unexpected(load_error_);
      return settings_;
    };
    publishing_.present = [this](
                              const SelectionObservation& o,
                              const core::SelectionToolbarSettings&) -> std::optional<std::string> {
      presented_.push_back(o.text);
      return present_error_.empty() ? std::nullopt : std::optional(present_error_);
    };
    settings_.enabled = true;
  }

  std::uint64_t arm(std::string text, std::string app = "xclip") {
    const std::uint64_t generation = ++controller_.generation;
    controller_.debounce.with([&](SelectionDebounceState& d) {
      arm_debounce(
          d, {std::move(text), std::move(app), "w", "1", {1, 1, 1, 1}, AnchorKind::Pointer}, now_);
    });
    return generation;
  }

  std::vector<std::string> journal_;
  std::shared_ptr<FakeToolbarWindow> window_ = std::make_shared<FakeToolbarWindow>();
  platform::RecordingEventSink events_;
  std::uint64_t now_ = 1000;
  SelectionToolbarController controller_{window_, &events_, [this] { return now_; }};
  core::SelectionToolbarSettings settings_;
  std::string load_error_;
  std::string present_error_;
  std::vector<std::string> presented_;
  DebouncePublishing publishing_;
};

class DebouncePublishTest : public ::testing::Test, protected PublishRig {};

TEST_F(DebouncePublishTest, OnlyTheNewestEventsTaskPublishes) {
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  std::vector<std::uint64_t> generations;
  for (int i = 0; i < 5; ++i) {
    generations.push_back(arm("text " + std::to_string(i)));
    now_ += 40;
  }
  now_ = 1160 + 200;
  for (auto generation : generations)
    publish_debounced_selection(controller_, generation, publishing_);
  EXPECT_EQ(presented_, std::vector<std::string>{"text 4"});
  EXPECT_EQ(logs.starting_with("[selection-toolbar-diagnostics] debounce_superseded").size(), 4u);
  EXPECT_EQ(
      logs.starting_with("[selection-toolbar-diagnostics] debounce_superseded")[0],
      "[selection-toolbar-diagnostics] debounce_superseded generation=1 current_generation=5");
}

TEST(DebouncePublish, SettingsDecideWhetherAnObservationIsShown) {
  struct Case {
    std::function<void(PublishRig&)> set_up;
    std::string log;  // the line that tells why nothing was shown; empty: shown
  };
  const Case cases[] = {
      {[](PublishRig&) {}, ""},
      {[](PublishRig& t) { t.settings_.enabled = false; },
       "[selection-toolbar-diagnostics] selection_ignored reason=\"disabled\""},
      {[](PublishRig& t) { t.settings_.trigger_mode = core::ToolbarTriggerMode::Shortcut; },
       "[selection-toolbar-diagnostics] selection cached until the configured shortcut is pressed "
       "reason=\"shortcut_mode\""},
      {[](PublishRig& t) {
         t.settings_.app_filter_mode = core::ToolbarAppFilterMode::Blocklist;
         t.settings_.app_filter = {{"xclip", "x"}};
       },
       "[selection-toolbar-diagnostics] selection ignored by app filter source_app=\"xclip\" "
       "mode=Blocklist"},
      {[](PublishRig& t) { t.load_error_ = "Database error: locked"; },
       "[selection-toolbar-diagnostics] settings_read_failed error=\"Database error: locked\""},
  };
  for (const auto& c : cases) {
    PublishRig t;
    c.set_up(t);
    tarsk::testing::LogCapture logs(base::log::Level::Debug);
    const auto generation = t.arm("hello");
    t.now_ += 200;
    publish_debounced_selection(t.controller_, generation, t.publishing_);
    if (c.log.empty()) {
      EXPECT_EQ(t.presented_, std::vector<std::string>{"hello"});
    } else {
      EXPECT_TRUE(t.presented_.empty()) << c.log;
      auto lines = logs.starting_with(c.log.substr(0, 40));
      ASSERT_EQ(lines.size(), 1u) << c.log;
      EXPECT_EQ(lines[0], c.log);
    }
  }
}

TEST_F(DebouncePublishTest, ABlankSelectionHidesUnlessTheToolbarIsInUse) {
  auto generation = arm(" ");
  now_ += 200;
  publish_debounced_selection(controller_, generation, publishing_);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_.events()[0].payload, "\"selection_cleared\"");

  controller_.interaction_locked = true;
  generation = arm("\u200b");
  now_ += 500;  // past the duplicate window of the first clear
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  publish_debounced_selection(controller_, generation, publishing_);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(logs.starting_with("Suppressing selection_cleared").size(), 1u);

  controller_.interaction_locked = false;
  controller_.capture_active = true;
  generation = arm("\n");
  now_ += 500;
  publish_debounced_selection(controller_, generation, publishing_);
  EXPECT_EQ(events_.size(), 1u) << "no hide while a capture runs";
}

TEST_F(DebouncePublishTest, EventsFollowTheDecisionTable) {
  window_->shown = true;
  window_->rect = ScreenRect{100, 100, 200, 50};
  window_->own_x = 5;
  window_->own_y = 5;
  const SelectionObservation seen{"hi", "xclip", "w", "1", {1, 1, 1, 1}, AnchorKind::Pointer};
  auto has_recent = [&] {
    return controller_.recent_selection.with([](auto& slot) { return slot.has_value(); });
  };
  auto hidden_reasons = [&] {
    std::vector<std::string> out;
    for (const auto& e : events_.events()) out.push_back(e.payload);
    return out;
  };
  std::vector<std::uint64_t> spawned;
  auto spawn = [&](std::uint64_t g) { spawned.push_back(g); };
  struct Case {
    SelectionPlatformEvent event;
    bool interaction_before;
    std::string hidden;  // the hide's reason as sent, empty for none
    bool recent_after;
    bool interaction_after;
  };
  const Case cases[] = {
      {ClearEvent{}, true, "", true, true},  // the toolbar is in use: kept
      {ClearEvent{}, false, "\"platform\"", false, false},
      {DismissEvent{}, false, "\"platform\"", true, false},  // nothing cleared first
      {PointerDownEvent{5, 5}, false, "", true, true},       // a window of ours
      {PointerDownEvent{96, 154}, false, "", true, true},    // on the margin
      {PointerDownEvent{95.5, 120}, false, "\"outside_click\"", false, false},
      {MonitorErrorEvent{"uia_selection_failed", "lost"}, false, "\"monitor_error\"", false, false},
  };
  for (const auto& c : cases) {
    controller_.handle_event(SelectionEvent{seen}, spawn);
    ASSERT_TRUE(has_recent());
    controller_.interaction_locked = c.interaction_before;
    events_.clear();
    controller_.handle_event(c.event, spawn);
    EXPECT_EQ(hidden_reasons(),
              c.hidden.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.hidden})
        << c.event.index();
    EXPECT_EQ(has_recent(), c.recent_after) << c.event.index();
    EXPECT_EQ(controller_.interaction_locked.load(), c.interaction_after) << c.event.index();
  }
  EXPECT_EQ(spawned.size(), std::size(cases));
  EXPECT_EQ(spawned[1], spawned[0] + 1) << "a selection spawns with its new generation";
  auto status = refresh_runtime_status(controller_.state);
  EXPECT_EQ(status.state, ToolbarRuntimeState::Error);
  EXPECT_EQ(status.last_error, (ToolbarRuntimeError{"uia_selection_failed", "lost"}));

  // While a capture runs every event is dropped; a monitor error still
  // reaches the status.
  controller_.capture_active = true;
  events_.clear();
  const auto generation = controller_.generation.load();
  controller_.handle_event(SelectionEvent{seen}, spawn);
  controller_.handle_event(DismissEvent{}, spawn);
  controller_.handle_event(MonitorErrorEvent{"uia_selection_failed", "again"}, spawn);
  EXPECT_EQ(events_.size(), 0u);
  EXPECT_EQ(controller_.generation.load(), generation);
  EXPECT_EQ(refresh_runtime_status(controller_.state).last_error->message, "again");
}

TEST_F(DebouncePublishTest, TheLoopEndsWhenTheChannelCloses) {
  auto [sender, receiver] = selection_event_channel();
  (void)sender.send(DismissEvent{});
  (void)sender.send(ClearEvent{});
  sender = {};
  selection_event_loop(controller_, std::move(receiver), {});
  EXPECT_EQ(events_.size(), 2u);
}

}  // namespace
}  // namespace tarsk::app
