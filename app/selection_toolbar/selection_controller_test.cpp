#include "app/selection_toolbar/selection_controller.hpp"

#include <gtest/gtest.h>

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
  bool visible() override { return false; }

  std::vector<std::string>* journal = nullptr;
  bool fail = false;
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

}  // namespace
}  // namespace tarsk::app
