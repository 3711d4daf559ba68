/*
 * Drives the monitors and the click's read with real X clients: xclip and a fixture client own
 * selections, and xdotool presses keys and buttons. Events are taken from the channel in order, so
 * one that should not have been sent turns up as a wrong next event. A test about a single monitor
 * fills the other place with an idle body. Where a read is meant to send nothing, the test waits
 * for a log line instead, since an empty channel alone could mean that the read is still running.
 */
#include "app/selection_toolbar/x11_monitors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/x11/x11_clipboard.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "tests/support/command.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;
using tarsk::testing::X11Client;

// A thread that only starts and waits for its stop.
MonitorBody idle_monitor() {
  // The default StartResult counts as a successful start, so a start failure in these tests comes
  // from the other body.
  return [](SelectionEventSender, std::shared_ptr<MonitorStop> stop, StartReport report) {
    (void)report.send(StartResult{});
    stop->wait();
  };
}

// Gives up after 20 seconds and then returns a dismiss, so the caller has a valid event to look
// at. The failed expectation has already marked the test, even where a dismiss was awaited.
SelectionPlatformEvent next(SelectionEventReceiver& receiver) {
  auto event = receiver.recv(base::sync::Wait::within(20s));
  EXPECT_TRUE(event) << "no event arrived";
  return event ? std::move(*event) : SelectionPlatformEvent{DismissEvent{}};
}

// The reference points into `event`. Called on a temporary, as in `observed(next(receiver))`, the
// result must be copied or used within the same statement; `const auto seen` makes that copy.
const SelectionObservation& observed(const SelectionPlatformEvent& event) {
  static const SelectionObservation none;
  const auto* selection = std::get_if<SelectionEvent>(&event);
  EXPECT_NE(selection, nullptr) << "event " << event.index() << " is no selection";
  return selection ? selection->observation : none;
}

// ASSERT in a helper leaves only the helper: a failed command marks the test as failed, but the
// test itself runs on.
void run(const std::string& line) {
  auto result = tarsk::testing::run_command(line);
  ASSERT_EQ(result.exit_code, 0) << line << ": " << result.output;
}

// Makes xclip own the primary selection with the output of `producer`.
void own_primary(const std::string& producer) {
  // The trailing `&` lets the command return while xclip, kept in the foreground by -quiet, goes
  // on serving the selection. Its output goes to /dev/null so that it does not hold the command's
  // own output open.
  run("(" + producer + " | xclip -quiet -selection primary >/dev/null 2>&1 &)");
}

// Waits (bounded) for a log line that begins with `prefix`.
bool logged(const tarsk::testing::LogCapture& logs, std::string_view prefix) {
  // 1000 rounds of 10 ms, so about 10 seconds at the least before giving up.
  for (int i = 0; i < 1000; ++i) {
    if (!logs.starting_with(prefix).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SelectionMonitorsX11, EscapeAndButtonsBecomeEventsAndALeftReleaseStartsARead) {
  tarsk::testing::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  std::atomic<int> reads{0};
  auto [sender, receiver] = selection_event_channel();
  MonitorBodies bodies{idle_monitor(),
                       x11_input_monitor([&](const SelectionEventSender& events, double x, double y,
                                             std::uint32_t pressed_at) {
                         // The starter runs on the input thread while the test reads the count on
                         // its own, hence the atomic.
                         ++reads;
                         EXPECT_NE(pressed_at, 0u);
                         (void)events.send(PointerDownEvent{-x, -y});  // marks the read
                       })};
  auto handle = start_selection_monitors(sender, bodies);
  ASSERT_TRUE(handle) << handle.error().code << ": " << handle.error().message;

  // Alt+Escape is the window manager's: no dismiss for it.
  run("xdotool key alt+Escape");
  run("xdotool key Escape");
  // Had Alt+Escape sent a dismiss, this line would take that one, and the plain Escape's dismiss
  // would then fail the pointer-down check below.
  EXPECT_TRUE(std::holds_alternative<DismissEvent>(next(receiver)));
  run("xdotool mousemove 100 200 click 3");
  auto right = next(receiver);
  ASSERT_TRUE(std::holds_alternative<PointerDownEvent>(right));
  EXPECT_EQ(std::get<PointerDownEvent>(right).x, 100);
  EXPECT_EQ(std::get<PointerDownEvent>(right).y, 200);
  run("xdotool mousemove 300 40 click 1");
  // The press sends a pointer-down at x = 300, then the release calls the starter, whose marker
  // carries x = -300. The negated sign tells the two events apart.
  auto left = next(receiver);
  ASSERT_TRUE(std::holds_alternative<PointerDownEvent>(left));
  EXPECT_EQ(std::get<PointerDownEvent>(left).x, 300);
  auto read = next(receiver);
  ASSERT_TRUE(std::holds_alternative<PointerDownEvent>(read));
  EXPECT_EQ(std::get<PointerDownEvent>(read).x, -300) << "the read got the release position";
  // The right button's release came before the left click in the same input stream, so a read for
  // it would already be counted here.
  EXPECT_EQ(reads.load(), 1) << "a right click starts no read";
  handle->reset();
}

TEST(SelectionMonitorsX11, NewPrimaryOwnersAreReadAndALostServerIsAMonitorError) {
  tarsk::testing::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto ownership = std::make_shared<PrimaryOwnership>();
  auto [sender, receiver] = selection_event_channel();
  auto handle =
      start_selection_monitors(sender, {x11_selection_monitor(ownership), idle_monitor()});
  ASSERT_TRUE(handle) << handle.error().code << ": " << handle.error().message;

  // The capture begins after the start, so the lines counted below belong to the first read alone.
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  own_primary("printf 'h\\303\\251llo'");
  const auto seen = observed(next(receiver));
  // The success line is logged before the event is sent, so once the event has arrived all three
  // lines are there.
  const auto lines = logs.starting_with("[selection-toolbar-diagnostics] native");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      "[selection-toolbar-diagnostics] native_read_started platform=\"linux\" trigger=\"event\"");
  // `chars` counts characters, not bytes: the accented letter takes two bytes in UTF-8, so the
  // text has 6 bytes but 5 characters.
  EXPECT_EQ(lines[1],
            "[selection-toolbar-diagnostics] native_text_received platform=\"linux\" chars=5");
  EXPECT_TRUE(
      lines[2].starts_with("[selection-toolbar-diagnostics] native_read platform=\"linux\" "
                           "trigger=\"event\" outcome=\"success\" chars=5 elapsed_ms="))
      << lines[2];
  EXPECT_EQ(seen.text, "h\u00e9llo");
  EXPECT_EQ(seen.source_app, "xclip") << "the lower-cased file name, from the owner's pid";
  // The xclip window has no name, so the label falls back to the pid; anything but "window:0"
  // shows that a pid was found.
  EXPECT_TRUE(seen.source_label.starts_with("window:")) << seen.source_label;
  EXPECT_NE(seen.source_label, "window:0");
  EXPECT_FALSE(seen.element_key.empty());
  EXPECT_EQ(seen.anchor.width, 1);
  EXPECT_EQ(seen.anchor_kind, AnchorKind::Pointer);
  EXPECT_TRUE(ownership->known.load());

  // A text too large for one property arrives in chunks.
  own_primary("head -c 1000000 /dev/zero | tr '\\0' x");
  // Compared as a whole, so a chunk that is lost, repeated or out of order fails the test.
  EXPECT_EQ(observed(next(receiver)).text, std::string(1000000, 'x'));

  own_primary("printf ' \\n '");
  EXPECT_TRUE(std::holds_alternative<ClearEvent>(next(receiver))) << "blank text is a clear";

  // Killing the server cuts the connection from outside, which has to arrive as an error and not
  // as a clear.
  server.kill();
  auto failure = next(receiver);
  // An ASSERT, because std::get throws when the event is of another kind.
  ASSERT_TRUE(std::holds_alternative<MonitorErrorEvent>(failure));
  EXPECT_EQ(std::get<MonitorErrorEvent>(failure).code, "uia_selection_failed");
  handle->reset();
}

TEST(SelectionMonitorsX11, NamedMuteAndDroppingOwners) {
  tarsk::testing::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto [sender, receiver] = selection_event_channel();
  auto handle = start_selection_monitors(
      sender, {x11_selection_monitor(std::make_shared<PrimaryOwnership>()), idle_monitor()});
  ASSERT_TRUE(handle);

  auto named = X11Client::fixture({"own", "from a named window", "--name", "Notes \u2014 draft"});
  ASSERT_TRUE(named->ok());
  const auto seen = observed(next(receiver));
  EXPECT_EQ(seen.text, "from a named window");
  EXPECT_EQ(seen.source_label, "Notes \u2014 draft");
  // The fixture is a Python script, so its executable is the interpreter, seen under the file name
  // of the binary that the exe link leads to.
  EXPECT_EQ(seen.source_app, "python3.11");

  // An owner that never answers: nothing within a second, a clear.
  auto mute = X11Client::fixture({"own", "unread", "--mute"});
  ASSERT_TRUE(mute->ok());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::holds_alternative<ClearEvent>(next(receiver)));
  // `started` is taken once the fixture is already up, a little after the ownership change, so the
  // bound stays 100 ms below the full second.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);

  // An owner that gives PRIMARY up: its text, then a clear.
  auto dropping = X11Client::fixture({"own", "brief", "--drop-after", "300"});
  ASSERT_TRUE(dropping->ok());
  EXPECT_EQ(observed(next(receiver)).text, "brief");
  // Giving up PRIMARY leaves no owner, which takes the callback without a selection; the text sent
  // earlier is not sent again.
  EXPECT_TRUE(std::holds_alternative<ClearEvent>(next(receiver)));
  handle->reset();
}

TEST(SelectionMonitorsX11, NoDisplayIsAnUnavailableStart) {
  tarsk::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  auto [sender, receiver] = selection_event_channel();
  // The empty starter does no harm here, as the watch fails before any button can be seen.
  auto handle = start_selection_monitors(sender, {idle_monitor(), x11_input_monitor({})});
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().code, "windows_global_event_unavailable");
  EXPECT_EQ(handle.error().message, "cannot open display \"\"");
  X11ToolbarPlatform x11;
  // Here both bodies lack a display, so the code shows which of the two failures the caller gets.
  auto program = start_selection_monitors(sender, x11.bodies());
  ASSERT_FALSE(program);
  EXPECT_EQ(program.error().code, "uia_unavailable") << "the selection thread reports first";
}

TEST(PointerReadX11, OnlyASelectionMadeByTheClickCounts) {
  tarsk::testing::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  // The clipboard stays null, so in this test text can come only from PRIMARY.
  X11ToolbarPlatform x11;
  x11.desktop = std::make_shared<platform::x11::X11Desktop>();
  auto [sender, receiver] = selection_event_channel();
  auto handle = start_selection_monitors(sender, x11.bodies());
  ASSERT_TRUE(handle) << handle.error().message;

  // A selection made while the button is down: the watch sees it, and the
  // read after the release reads it again at the release point.
  run("xdotool mousemove 150 160 mousedown 1");
  EXPECT_TRUE(std::holds_alternative<PointerDownEvent>(next(receiver)));
  // The owner changes after the press and before the release, so its time is later than
  // `pressed_at` and the click's read accepts it.
  own_primary("printf 'dragged over'");
  EXPECT_EQ(observed(next(receiver)).text, "dragged over");
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  run("xdotool mousemove 170 160 mouseup 1");
  const auto read = observed(next(receiver));
  EXPECT_EQ(read.text, "dragged over");
  // The selection was made with the pointer at x = 150 and the button released at 170, so 170
  // shows that the anchor is the release point.
  EXPECT_EQ(read.anchor, (ScreenRect{170, 160, 1, 1}));
  EXPECT_EQ(read.source_app, "xclip");

  // A plain click afterwards: PRIMARY is still there but older than the
  // press, so it is not brought back.
  logs.clear();
  run("xdotool click 1");
  EXPECT_TRUE(std::holds_alternative<PointerDownEvent>(next(receiver)));
  // Waiting for this line first gives the read time to finish its tries; looking at the channel
  // straight after the click would prove nothing.
  ASSERT_TRUE(logged(logs, "[selection-toolbar-diagnostics] mouse_probe_exhausted"));
  // read_at_pointer logs one skip for each try that finds no new selection.
  EXPECT_EQ(logs.starting_with("[selection-toolbar-diagnostics] native_read_skipped").size(), 3u);
  EXPECT_FALSE(receiver.try_recv()) << "nothing sent";
  handle->reset();
}

TEST(PointerReadX11, AChatClientIsReadThroughTheClipboardWhichIsPutBack) {
  tarsk::testing::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  tarsk::testing::TempDir bin;
  const auto wechat = bin.path() / "wechat";
  // A real copy of the interpreter, not a symlink: the exe link resolves symlinks, and the process
  // would show up under Python's own name.
  std::filesystem::copy_file(std::filesystem::canonical(tarsk::testing::system_python()), wechat);
  platform::x11::X11Clipboard clipboard;
  ASSERT_TRUE(clipboard.write_text("the user's own text"));
  auto chat = X11Client::fixture({"copier", "\u4f60\u597d from the chat"}, wechat.string());
  ASSERT_TRUE(chat->ok());

  X11ToolbarPlatform x11;
  x11.desktop = std::make_shared<platform::x11::X11Desktop>();
  x11.clipboard = &clipboard;
  // No monitor runs here, so the ownership record is never filled and changed_since is false for
  // any press. The PRIMARY read therefore finds nothing, which leaves the clipboard as the only
  // source.
  X11SelectionReadPlatform platform(x11.ownership, x11.desktop, &clipboard, {});
  auto [sender, receiver] = selection_event_channel();
  // Runs on the test's own thread, so the event is in the channel when it returns and try_recv
  // need not wait.
  read_selected_text(platform, sender, {50, 60, 0});
  auto event = receiver.try_recv();
  ASSERT_TRUE(event);
  const auto& seen = observed(*event);
  EXPECT_EQ(seen.text, "\u4f60\u597d from the chat");
  EXPECT_EQ(seen.source_app, "wechat");
  EXPECT_EQ(seen.source_label, "window:" + std::to_string(chat->pid()));
  // A PRIMARY read would give the bare window id, so this prefix shows that the text came through
  // the clipboard.
  EXPECT_TRUE(seen.element_key.starts_with("clipboard:"));
  // Read by a separate process, which shows that the restored text is really served to other
  // clients.
  EXPECT_EQ(tarsk::testing::run_command("xclip -o -selection clipboard").output,
            "the user's own text");
}

}  // namespace
}  // namespace tarsk::app
