// Conversation pop-outs on the headless windows: a new window waits for its
// page's ready report (or gives up after the wait, leaving the window), an
// open one comes forward at once, a second opener releases the first, ids
// are checked, and the size follows the main window.

#include "app/window_lifecycle/conversation_popout.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "app/testing/window_world.hpp"

namespace tarsk::app {
namespace {

using platform::InvokeAnswer;
using window_testing::WindowWorld;

// Runs a command the way a page would, with the id as JSON payload, and blocks until it answers.
// An unknown command name fails the test and gives an empty answer.
InvokeAnswer call(WindowWorld& w, const std::string& command, const std::string& id,
                  const std::string& window = "main") {
  static const auto commands = conversation_popout_commands();
  for (const auto& spec : commands) {
    if (spec.name != command) continue;
    platform::Invocation invocation;
    invocation.command = command;
    invocation.payload = nlohmann::ordered_json{{"conversationId", id}}.dump();
    invocation.window_label = window;
    return run_command(spec, invocation, w.app);
  }
  ADD_FAILURE() << "no command " << command;
  return {};
}

// Puts success and failure into one string, so a single comparison checks both the kind and the
// body.
std::string popout_body(const InvokeAnswer& answer) {
  return (answer.kind == InvokeAnswer::Kind::Error ? "error: " : "") + answer.body;
}

class PopoutTest : public ::testing::Test {
 protected:
  // The override is global to the process and would otherwise shorten the wait of later tests.
  void TearDown() override { set_popout_ready_wait_for_testing(std::nullopt); }
  WindowWorld w_;
};

TEST_F(PopoutTest, ANewWindowWaitsForItsPageToReportReady) {
  // `std::launch::async` is essential: a deferred call would not start before `get()`, and the
  // window polled for below would never appear.
  auto opening =
      std::async(std::launch::async, [&] { return call(w_, "open_conversation_popout", "c-1"); });
  // The window exists while the opener still waits.
  for (int i = 0; i < 500 && !w_.windows.get_window("conversation-popout:c-1"); ++i) {
    // Polls for up to 500 * 10 ms = 5 s, because the window is built on the other thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto window = w_.windows.get_window("conversation-popout:c-1");
  ASSERT_TRUE(window);
  // 100 ms is far below the default 8 s, so a timeout here means the opener is still held by the
  // missing report.
  EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(
      popout_body(call(w_, "report_conversation_popout_ready", "c-1", "conversation-popout:c-1")),
      "null");
  EXPECT_EQ(popout_body(opening.get()), "null");
  EXPECT_TRUE(w_.flag(window->is_visible()));
  EXPECT_FALSE(w_.flag(window->is_decorated()));
  // A report nobody waits for is no error.
  EXPECT_EQ(popout_body(call(w_, "report_conversation_popout_ready", "c-1")), "null");
  EXPECT_EQ(popout_body(call(w_, "report_conversation_popout_ready", "not valid!")), "null");
}

TEST_F(PopoutTest, APageThatNeverReportsLeavesItsWindowOpen) {
  // No report is sent, so the answer can only come from this wait running out; the short value
  // keeps the test quick.
  set_popout_ready_wait_for_testing(std::chrono::milliseconds(200));
  EXPECT_EQ(popout_body(call(w_, "open_conversation_popout", "quiet")), "null");
  EXPECT_TRUE(w_.windows.get_window("conversation-popout:quiet"));
}

TEST_F(PopoutTest, AnOpenPopoutComesForwardAtOnce) {
  set_popout_ready_wait_for_testing(std::chrono::milliseconds(100));
  ASSERT_EQ(popout_body(call(w_, "open_conversation_popout", "c2")), "null");
  auto window = w_.windows.get_window("conversation-popout:c2");
  // Minimized and hidden first, so that the second open has both to undo.
  ASSERT_TRUE(window->minimize());
  ASSERT_TRUE(window->hide());
  // Long enough that an opener which wrongly waited would break the 30 s limit below.
  set_popout_ready_wait_for_testing(std::chrono::seconds(60));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(popout_body(call(w_, "open_conversation_popout", "c2")), "null");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(w_.flag(window->is_visible()));
  EXPECT_FALSE(w_.flag(window->is_minimized()));
  EXPECT_TRUE(w_.flag(window->is_focused()));
  // The main window and one pop-out: the second open reused the window.
  EXPECT_EQ(w_.windows.built_count(), 2u);
}

TEST_F(PopoutTest, ASecondOpenerReleasesTheFirst) {
  auto first =
      std::async(std::launch::async, [&] { return call(w_, "open_conversation_popout", "c3"); });
  // The second opener may start only once the window exists; otherwise it could build one itself.
  for (int i = 0; i < 500 && !w_.windows.get_window("conversation-popout:c3"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(popout_body(call(w_, "open_conversation_popout", "c3")), "null");  // already open
  // The 5 s limit is shorter than the opener's own 8 s wait, so finishing within it shows a
  // release by the second opener and not a timeout.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(popout_body(first.get()), "null");
}

TEST_F(PopoutTest, IdsAreCheckedBeforeAnyWindowIsTouched) {
  const std::string uuid = "6f1c2a44-9b1d-4c3e-8f00-123456789abc";
  EXPECT_TRUE(is_valid_popout_conversation_id(uuid));
  EXPECT_TRUE(is_valid_popout_conversation_id("a/b:c_d-e"));
  EXPECT_TRUE(is_valid_popout_conversation_id(std::string(128, 'a')));
  // One sample per rule: one byte too long, empty, a wrong first character, then a space, a dot
  // and a non-ASCII letter inside or alone.
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("-x"),
                                 std::string("a b"), std::string("a.b"), std::string("é")}) {
    EXPECT_FALSE(is_valid_popout_conversation_id(bad)) << bad;
    EXPECT_EQ(popout_body(call(w_, "open_conversation_popout", bad)),
              "error: invalid conversation id");
  }
  // Only the main window was ever built, so every bad id was refused before a window was made.
  EXPECT_EQ(w_.windows.built_count(), 1u);
}

TEST_F(PopoutTest, ThePopoutIsNineTenthsOfTheMainWindow) {
  platform::MonitorInfo monitor;
  monitor.size = {3840, 2160};
  monitor.scale_factor = 1.25;
  w_.windows.set_monitor(monitor);
  ASSERT_TRUE(w_.main()->set_size(1600, 960));  // 2000 x 1200 physical
  // 2000 / 1.25 * 0.9 = 1440 and 1200 / 1.25 * 0.9 = 864, both logical.
  EXPECT_EQ(popout_size(&w_.windows), std::pair(1440.0, 864.0));
  set_popout_ready_wait_for_testing(std::chrono::milliseconds(50));
  ASSERT_EQ(popout_body(call(w_, "open_conversation_popout", "sized")), "null");
  // The built window is measured in physical pixels, so the scale comes back in: 1440 * 1.25 =
  // 1800 and 864 * 1.25 = 1080.
  EXPECT_EQ(w_.windows.get_window("conversation-popout:sized")->inner_size().value(),
            (platform::PhysicalSize{1800, 1080}));
  // With the main window gone there is nothing to measure, and the fixed fallback size applies.
  ASSERT_TRUE(w_.main()->destroy());
  EXPECT_EQ(popout_size(&w_.windows), std::pair(1080.0, 720.0));
}

}  // namespace
}  // namespace tarsk::app
