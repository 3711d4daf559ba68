#include "app/selection_toolbar/x11_monitors.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/command.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/xvfb.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;

// A selection thread that only starts and waits for its stop.
MonitorBody idle_selection_monitor() {
  return [](SelectionEventSender, std::shared_ptr<MonitorStop> stop, StartReport report) {
    (void)report.send(StartResult{});
    stop->wait();
  };
}

SelectionPlatformEvent next(SelectionEventReceiver& receiver) {
  auto event = receiver.recv(base::sync::Wait::within(20s));
  EXPECT_TRUE(event) << "no event arrived";
  return event ? std::move(*event) : SelectionPlatformEvent{ClearEvent{}};
}

void xdotool(const std::string& args) {
  auto result = tarsk::testing::run_command("xdotool " + args);
  ASSERT_EQ(result.exit_code, 0) << result.output;
}

TEST(SelectionMonitorsX11, EscapeAndButtonsBecomeEventsAndALeftReleaseStartsARead) {
  tarsk::testing::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  std::atomic<int> reads{0};
  auto [sender, receiver] = selection_event_channel();
  MonitorBodies bodies{
      idle_selection_monitor(),
      x11_input_monitor([&](const SelectionEventSender& events, double x, double y) {
        ++reads;
        (void)events.send(PointerDownEvent{-x, -y});  // marks the read
      })};
  auto handle = start_selection_monitors(sender, bodies);
  ASSERT_TRUE(handle) << handle.error().code << ": " << handle.error().message;

  // Alt+Escape is the window manager's: no dismiss for it.
  xdotool("key alt+Escape");
  xdotool("key Escape");
  EXPECT_TRUE(std::holds_alternative<DismissEvent>(next(receiver)));
  xdotool("mousemove 100 200 click 3");
  auto right = next(receiver);
  ASSERT_TRUE(std::holds_alternative<PointerDownEvent>(right));
  EXPECT_EQ(std::get<PointerDownEvent>(right).x, 100);
  EXPECT_EQ(std::get<PointerDownEvent>(right).y, 200);
  xdotool("mousemove 300 40 click 1");
  auto left = next(receiver);
  ASSERT_TRUE(std::holds_alternative<PointerDownEvent>(left));
  EXPECT_EQ(std::get<PointerDownEvent>(left).x, 300);
  auto read = next(receiver);
  ASSERT_TRUE(std::holds_alternative<PointerDownEvent>(read));
  EXPECT_EQ(std::get<PointerDownEvent>(read).x, -300) << "the read got the release position";
  EXPECT_EQ(reads.load(), 1) << "a right click starts no read";
  handle->reset();
}

// An input thread that only starts and waits for its stop.
MonitorBody idle_input_monitor() { return idle_selection_monitor(); }

// Makes xclip own the primary selection with the output of `producer`.
void own_primary(const std::string& producer) {
  auto result = tarsk::testing::run_command(
      "(" + producer + " | xclip -quiet -selection primary >/dev/null 2>&1 &)");
  ASSERT_EQ(result.exit_code, 0) << result.output;
}

TEST(SelectionMonitorsX11, NewPrimaryOwnersAreReadAndALostServerIsAMonitorError) {
  tarsk::testing::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto [sender, receiver] = selection_event_channel();
  auto handle = start_selection_monitors(sender, {x11_selection_monitor(), idle_input_monitor()});
  ASSERT_TRUE(handle) << handle.error().code << ": " << handle.error().message;

  own_primary("printf 'h\\303\\251llo'");
  auto event = next(receiver);
  ASSERT_TRUE(std::holds_alternative<SelectionEvent>(event));
  const auto& seen = std::get<SelectionEvent>(event).observation;
  EXPECT_EQ(seen.text, "h\u00e9llo");
  EXPECT_EQ(seen.source_app, "xclip") << "the lower-cased file name, from the owner's pid";
  EXPECT_TRUE(seen.source_label.starts_with("window:")) << seen.source_label;
  EXPECT_NE(seen.source_label, "window:0");
  EXPECT_FALSE(seen.element_key.empty());
  EXPECT_EQ(seen.anchor.width, 1);
  EXPECT_EQ(seen.anchor_kind, AnchorKind::Pointer);

  // A text too large for one property arrives in chunks.
  own_primary("head -c 1000000 /dev/zero | tr '\\0' x");
  auto large = next(receiver);
  ASSERT_TRUE(std::holds_alternative<SelectionEvent>(large));
  EXPECT_EQ(std::get<SelectionEvent>(large).observation.text, std::string(1000000, 'x'));

  own_primary("printf ' \\n '");
  EXPECT_TRUE(std::holds_alternative<ClearEvent>(next(receiver))) << "blank text is a clear";

  server.kill();
  auto failure = next(receiver);
  ASSERT_TRUE(std::holds_alternative<MonitorErrorEvent>(failure));
  EXPECT_EQ(std::get<MonitorErrorEvent>(failure).code, "uia_selection_failed");
  handle->reset();
}

TEST(SelectionMonitorsX11, NoDisplayIsAnUnavailableInputThread) {
  tarsk::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  auto [sender, receiver] = selection_event_channel();
  auto handle = start_selection_monitors(sender, {idle_selection_monitor(), x11_input_monitor({})});
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().code, "windows_global_event_unavailable");
  EXPECT_EQ(handle.error().message, "cannot open display \"\"");
}

}  // namespace
}  // namespace tarsk::app
