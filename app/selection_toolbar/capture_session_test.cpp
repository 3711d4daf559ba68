/*
 * Runs screenshot captures through the command layer, from the start request to the toolbar that
 * shows the result. The fixture joins a private X server, headless windows and a driver that
 * starts a capture, waits for its overlay and later collects the start command's answer. A started
 * capture stays open until the overlay confirms, cancels or closes it, or the controller shuts
 * down, so the tests decide it first and only then call finish_capture. Outcomes are read from
 * three places: the command answers, the counts of emitted events, and the controller state and
 * session slot, which are read under their locks.
 */
#include "app/selection_toolbar/capture_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "app/selection_toolbar/capture_commands.hpp"
#include "app/selection_toolbar/screenshot_shortcut.hpp"
#include "app/selection_toolbar/toolbar_commands.hpp"
#include "app/testing/capture_driver.hpp"
#include "app/testing/command_fixture.hpp"
#include "app/testing/toolbar_world.hpp"
#include "app/window_lifecycle/window_events.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;
using platform::InvokeAnswer;
using toolbar_testing::ToolbarWorld;

// The overlay commands look at the label of the calling window, so tests call them under this one
// to be served and under others to be refused.
constexpr std::string_view kOverlay = "capture-overlay";

// ImageMagick's reading of a PNG: "WxH" and the colour of its first pixel.
std::string identify_png(const std::string& png) {
  // The directory object has to live until the tool has run, because the PNG is handed over as a
  // path inside it. A failed run returns the tool's own output behind a prefix, which cannot equal
  // an expected size and colour, so the comparison fails and shows the reason.
  tarsk::testing::TempDir dir;
  const auto file = dir / "shot.png";
  tarsk::testing::write_file(file, png);
  const auto out = tarsk::testing::run_command(
      "identify-im6.q16 -format '%wx%h %[pixel:p{0,0}]' '" + file.string() + "'");
  return out.exit_code == 0 ? out.output : "identify failed: " + out.output;
}

// A capture runs against the test's own X server (a blue 1280 × 800 screen)
// with the headless windows on one monitor of the same size.
class CaptureSessionTest : public command_testing::CommandTest {
 protected:
  // The order matters: the server must be up before its root can be painted, and the root is
  // painted before a capture can read it. A fatal assertion inside the base SetUp only leaves that
  // function, hence the wrapper that stops here too.
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    ASSERT_EQ(tarsk::testing::run_command("xsetroot -solid blue").exit_code, 0);
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    world_.emplace(&states_);
    world_->windows.set_monitor(monitor());
    // The pointer picks the monitor to capture, and (100, 100) lies inside the 1280 × 800 one.
    world_->windows.set_cursor_position({100, 100});
    (void)world_->controller->publish_settings(world_->settings.selection_toolbar);
    app_ = world_->app;
    capture_.emplace(*this, world_->windows);
    attach_window_event_handlers(app_);
    add_commands(capture_commands());
    add_commands(selection_toolbar_commands());
  }
  void TearDown() override {
    // The driver was built on the world's windows, so it goes first. Both resets also work on
    // empty optionals, which matters because gtest runs TearDown even after SetUp failed.
    capture_.reset();  // a capture left waiting is cancelled
    world_.reset();
  }

  // Only the scale factor varies. A test that passes 2.0 keeps size and position, yet a capture
  // opened at 1.0 already counts the display as changed.
  static platform::MonitorInfo monitor(double scale = 1.0) {
    platform::MonitorInfo m;
    m.name = "Xvfb";
    m.size = {1280, 800};
    m.position = {0, 0};
    m.scale_factor = scale;
    return m;
  }

  // An overlay command's failure object.
  Json overlay_error(const std::string& command, const Json& args,
                     std::string_view window = kOverlay) {
    // The checks here are EXPECT, since gtest's fatal ASSERT cannot be used in a function that
    // returns a value. An unreadable body yields a null Json, so the caller's comparison fails as
    // well.
    auto answer = call_as(window, command, args);
    EXPECT_EQ(answer.kind, InvokeAnswer::Kind::ErrorJson) << command << ": " << answer.body;
    auto parsed = base::json::parse(answer.body);
    return parsed ? *parsed : Json();
  }

  std::string start_capture(std::string_view from = "main") { return capture_->start(from); }
  InvokeAnswer finish_capture() { return capture_->finish(); }

  // Counts add up over the whole test and are not reset between captures, so a second capture in
  // the same test expects 2.
  std::size_t count(std::string_view event) { return world_->payloads(event).size(); }

  // Members are destroyed in reverse order, so the server, declared first, outlives the world and
  // the driver.
  tarsk::testing::XvfbServer server_{"1280x800x24"};
  std::optional<ToolbarWorld> world_;
  std::optional<command_testing::CaptureDriver> capture_;
};

// One capture is taken through refusals that leave it open, then a valid confirm, then requests
// that come too late.
TEST_F(CaptureSessionTest, ConfirmedRegionBecomesTheToolbarsScreenshot) {
  const std::string id = start_capture();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(count(kCaptureStartEvent), 1u);
  // Passes both when the toolbar window does not exist yet and when it exists but is hidden; a
  // failed visibility query counts as hidden.
  EXPECT_FALSE(world_->toolbar_window() && world_->toolbar_window()->is_visible().value_or(false));
  auto overlay = world_->windows.get_window(kOverlay);
  auto record = world_->windows.window_record(kOverlay);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->config.title, "Tarsk");
  EXPECT_EQ(record->config.background_color, (std::array<std::uint8_t, 4>{16, 16, 16, 255}));
  EXPECT_TRUE(overlay->is_fullscreen().value_or(false));
  EXPECT_EQ(overlay->inner_size().value(), (platform::PhysicalSize{1280, 800}));

  // The snapshot and the frame's PNG, from the overlay window only.
  const Json snapshot =
      base::json::parse(call_as(kOverlay, "capture_overlay_snapshot").body).value();
  EXPECT_EQ(snapshot,
            Json::parse(R"({"capture_id":")" + id + R"(","width":1280,"height":800,"language":")" +
                        world_->settings.language + R"("})"));
  auto image = call_as(kOverlay, "capture_overlay_image", {{"captureId", id}});
  ASSERT_EQ(image.kind, InvokeAnswer::Kind::Bytes);
  EXPECT_EQ(identify_png(image.body), "1280x800 srgba(0,0,255,1)");
  // The id sent from the foreign windows is the right one, so this answer proves that the window
  // label alone is enough to refuse.
  const Json foreign = Json::parse(
      R"({"code":"capture_unavailable","detail":"Screenshot commands are restricted to the capture overlay"})");
  for (std::string_view window : {"main", "selection-toolbar"}) {
    EXPECT_EQ(overlay_error("capture_overlay_snapshot", Json::object(), window), foreign);
    EXPECT_EQ(overlay_error("capture_overlay_image", {{"captureId", id}}, window), foreign);
    EXPECT_EQ(overlay_error("capture_overlay_cancel", {{"captureId", id}}, window), foreign);
    EXPECT_EQ(overlay_error("capture_overlay_confirm",
                            {{"captureId", id}, {"region", {0, 0, 1, 1}}}, window),
              foreign);
  }
  const Json expired = Json::parse(
      R"({"code":"capture_expired","detail":"The screenshot session is no longer active"})");
  // The right window with a wrong id gets a different code, and the real capture stays open for
  // the steps below.
  EXPECT_EQ(overlay_error("capture_overlay_image", {{"captureId", "another"}}), expired);
  EXPECT_EQ(overlay_error("capture_overlay_cancel", {{"captureId", "another"}}), expired);

  // Regions refused while the arguments are read are plain texts; regions
  // outside the frame leave the session open.
  auto fraction = call_as(kOverlay, "capture_overlay_confirm",
                          {{"captureId", id}, {"region", Json::parse("[10.5, 0, 1, 1]")}});
  EXPECT_EQ(fraction.kind, InvokeAnswer::Kind::Error);
  EXPECT_EQ(fraction.body,
            "invalid args `region` for command `capture_overlay_confirm`: invalid type: floating "
            "point `10.5`, expected u32");
  // With no arguments at all the command also fails while reading them, so the answer is plain
  // text and the session is untouched.
  auto repeated = call_as(kOverlay, "capture_overlay_confirm", Json::object());
  EXPECT_EQ(repeated.kind, InvokeAnswer::Kind::Error);
  // The parse itself accepts the repeated key; the refusal comes from the command when it reads
  // the region and meets the second x.
  const auto repeated_text = base::json::parse(
      R"({"captureId":")" + id + R"(","region":{"x":1,"x":2,"y":0,"width":1,"height":1}})");
  ASSERT_TRUE(repeated_text);
  EXPECT_EQ(call_as(kOverlay, "capture_overlay_confirm", *repeated_text).body,
            "invalid args `region` for command `capture_overlay_confirm`: duplicate field `x`");
  const Json outside = Json::parse(
      R"({"code":"capture_invalid_region","detail":"The selected rectangle is outside the screenshot"})");
  // 4294967295 is the largest u32, so adding a width of 1 in 32 bits would wrap to 0 and seem to
  // fit. A zero width or height is refused too, and so are 1 + 1280 = 1281 and 1 + 800 = 801, one
  // pixel past the frame. The extra key in the last region is no error of its own: the answer is
  // still the one for the rectangle.
  for (const Json& region :
       {Json::parse("[4294967295, 0, 1, 1]"), Json::parse("[0, 4294967295, 1, 1]"),
        Json::parse("[0, 0, 0, 1]"), Json::parse("[0, 0, 1, 0]"), Json::parse("[1, 0, 1280, 1]"),
        Json::parse(R"({"x":0,"y":1,"width":1,"height":800,"note":"ignored"})")}) {
    EXPECT_EQ(overlay_error("capture_overlay_confirm", {{"captureId", id}, {"region", region}}),
              outside)
        << region;
  }
  // The right and bottom edges are the frame's last pixels.
  EXPECT_EQ(base::json::parse(
                call_as(kOverlay, "capture_overlay_confirm",
                        {{"captureId", id},
                         {"region", {{"x", 1250}, {"y", 760}, {"width", 30}, {"height", 40}}}})
                    .body)
                .value(),
            Json(nullptr));
  // The confirmed region ended exactly on the frame, as 1250 + 30 = 1280 and 760 + 40 = 800. The
  // start command answers null as well; the image reaches the toolbar through its state, not
  // through this answer.
  EXPECT_EQ(finish_capture().body, "null");

  // Decided once: a second confirm, a cancel and an image request expire.
  EXPECT_EQ(overlay_error("capture_overlay_confirm", {{"captureId", id}, {"region", {0, 0, 1, 1}}}),
            expired);
  EXPECT_EQ(overlay_error("capture_overlay_cancel", {{"captureId", id}}), expired);
  EXPECT_EQ(overlay_error("capture_overlay_snapshot", Json::object()), expired);
  // The overlay window is gone once the capture has been decided.
  EXPECT_EQ(world_->windows.get_window(kOverlay), nullptr);

  // The toolbar shows the screenshot, anchored at its bottom-right pixel.
  auto session = world_->session();
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->screenshot);
  EXPECT_EQ(count(kCaptureEndEvent), 1u);
  EXPECT_EQ(count(kCaptureErrorEvent), 0u);
  {
    // The input is read under the state lock, and the scope releases it before the next command
    // runs. The anchor is the last pixel inside the region: 1250 + 30 - 1 = 1279 and 760 + 40 - 1
    // = 799.
    auto lock = world_->controller->state.lock();
    const auto& shot = std::get<ScreenshotInput>(*world_->controller->state.state().input);
    EXPECT_EQ(shot.width, 30u);
    EXPECT_EQ(shot.height, 40u);
    EXPECT_EQ(shot.anchor_x, 1279);
    EXPECT_EQ(shot.anchor_y, 799);
  }
  auto read = call_as("selection-toolbar", "selection_toolbar_read_image",
                      {{"selectionId", session->selection_id}});
  ASSERT_EQ(read.kind, InvokeAnswer::Kind::Bytes);
  EXPECT_EQ(identify_png(read.body), "30x40 srgba(0,0,255,1)");
  // Both flags have to drop again. While capture_active is set, the controller discards selection
  // events, so a leftover flag would keep the toolbar from following selections.
  EXPECT_FALSE(world_->controller->capture_active.load());
  EXPECT_FALSE(capture_in_progress().load());
}

// Two captures run in a row, the first with the toolbar visible beforehand and the second with it
// hidden, and neither reports an error.
TEST_F(CaptureSessionTest, CancelAndCloseRestoreWhatShowedBefore) {
  // The bar showed for a text selection: a cancel puts it back in place.
  world_->show(ToolbarWorld::text("hello"));
  const auto before = world_->toolbar_position();
  std::string id = start_capture("selection-toolbar");
  // The toolbar may start a capture itself and is still hidden while the overlay is open.
  EXPECT_FALSE(world_->toolbar_window()->is_visible().value());
  EXPECT_EQ(base::json::parse(call_as(kOverlay, "capture_overlay_cancel", {{"captureId", id}}).body)
                .value(),
            Json(nullptr));
  EXPECT_EQ(finish_capture().body, "null");
  EXPECT_TRUE(world_->toolbar_window()->is_visible().value());
  EXPECT_EQ(world_->toolbar_position(), before);
  EXPECT_EQ(count(kCaptureEndEvent), 1u);
  EXPECT_EQ(count(kCaptureErrorEvent), 0u);

  // Hidden before: the overlay's close gesture ends the capture with
  // nothing shown.
  (void)world_->toolbar_window()->hide();
  // Only the window was hidden here; the controller was not asked to end its session. The capture
  // must therefore go by the window's visibility, or the bar would come back.
  id = start_capture();
  world_->windows.fire_event(kOverlay, platform::WindowEvent::close_requested());
  EXPECT_EQ(finish_capture().body, "null");
  EXPECT_EQ(world_->windows.get_window(kOverlay), nullptr);
  EXPECT_FALSE(world_->toolbar_window()->is_visible().value());
  EXPECT_EQ(count(kCaptureStartEvent), 2u);
  EXPECT_EQ(count(kCaptureEndEvent), 2u);
  EXPECT_EQ(count(kCaptureErrorEvent), 0u);
}

// Leaving the program counts as a normal end of the capture: the end event is sent, but no error
// is shown.
TEST_F(CaptureSessionTest, ExitEndsAWaitingCaptureWithNothingShown) {
  ASSERT_FALSE(start_capture().empty());
  // The start command is still waiting at this point. Among its steps, shutdown closes the toolbar
  // and requests capture_stop.
  world_->controller->shutdown("application_exit");
  EXPECT_EQ(finish_capture().body, "null");
  EXPECT_EQ(world_->windows.get_window(kOverlay), nullptr);
  EXPECT_EQ(count(kCaptureErrorEvent), 0u);
  EXPECT_EQ(count(kCaptureEndEvent), 1u);
  // The slot is shared with the command code, so it is read under its own mutex; a finished
  // capture must leave it empty.
  auto& slot = capture_session_slot();
  std::lock_guard lock(slot.mutex);
  EXPECT_FALSE(slot.session);
}

// Three outcomes are kept apart: a refusal answers with a text and sends no event, a repeated
// request answers null and is ignored, and a failure also answers null but reaches the user
// through the error event.
TEST_F(CaptureSessionTest, RequestsRefusedIgnoredOrFailedShown) {
  // Refusals: no event at all.
  EXPECT_EQ(call_as(kOverlay, "selection_toolbar_capture_screenshot").body,
            "Screenshot capture is unavailable to this window");
  EXPECT_EQ(call_as("conversation-popout:1", "selection_toolbar_capture_screenshot").body,
            "Screenshot capture is unavailable to this window");
  // The toolbar window is allowed to ask, as the cancel test shows, so this refusal comes from the
  // setting and not from the label.
  world_->settings.global_shortcuts_enabled = false;
  EXPECT_EQ(call_as("selection-toolbar", "selection_toolbar_capture_screenshot").body,
            "Screenshot capture is disabled");
  world_->settings.global_shortcuts_enabled = true;
  EXPECT_EQ(count(kCaptureEndEvent), 0u);

  // A second request while the overlay is open changes nothing.
  const std::string id = start_capture();
  // The answer is the same null as for a finished capture, so only the event count and the id in
  // the slot show that the request was ignored.
  EXPECT_EQ(call_as("main", "selection_toolbar_capture_screenshot").body, "null");
  EXPECT_EQ(count(kCaptureStartEvent), 1u);
  {
    auto& slot = capture_session_slot();
    std::lock_guard lock(slot.mutex);
    ASSERT_TRUE(slot.session);
    EXPECT_EQ(slot.session->capture_id, id);
  }
  // The display changes under the overlay: the confirm ends the capture
  // and the waiting capture shows the same error.
  world_->windows.set_monitor(monitor(2.0));
  const Json changed = Json::parse(
      R"({"code":"capture_unavailable","detail":"The display configuration changed during capture"})");
  EXPECT_EQ(overlay_error("capture_overlay_confirm", {{"captureId", id}, {"region", {0, 0, 5, 5}}}),
            changed);
  // The failure does not turn up in the start command's answer. The overlay got it as its confirm
  // error, and the toolbar gets it as an event.
  EXPECT_EQ(finish_capture().body, "null");
  auto errors = world_->payloads(kCaptureErrorEvent);
  // Fatal, because the next check indexes the list.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(
      Json::parse(errors[0]),
      Json::parse(
          R"({"code":"capture_unavailable","detail":"The display configuration changed during capture","language":")" +
          world_->settings.language + R"(","theme":"light"})"));
  EXPECT_TRUE(world_->toolbar_window()->is_visible().value());
  EXPECT_TRUE(world_->toolbar_window()->is_focused().value());
  // The error also stays in the toolbar state, where a snapshot finds it until the toolbar is
  // hidden.
  EXPECT_EQ(world_->controller->selection_toolbar_snapshot().capture_error->code,
            "capture_unavailable");
  // The scale goes back to 1.0 so that the failures below have only their own causes.
  world_->windows.set_monitor(monitor());

  // No monitor under the pointer.
  world_->windows.set_cursor_position({5000, 5000});
  EXPECT_EQ(call_as("main", "selection_toolbar_capture_screenshot").body, "null");
  errors = world_->payloads(kCaptureErrorEvent);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(Json::parse(errors[1])["detail"], "No monitor contains the cursor");

  // No AI tool takes a screenshot: shown before any grab, no capture-start.
  world_->settings.selection_toolbar.tools.clear();
  // The pointer is still at (5000, 5000), outside the monitor, yet the error names the tools: that
  // check comes before the monitor is looked up.
  EXPECT_EQ(call_as("main", "selection_toolbar_capture_screenshot").body, "null");
  errors = world_->payloads(kCaptureErrorEvent);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(Json::parse(errors[2])["detail"], "No enabled AI tools can accept a screenshot");
  // Of the four accepted requests, the first capture and the one without a monitor sent a start.
  // Both sent an end, and so did the one without tools, which makes 2 starts and 3 ends; the
  // ignored request added nothing.
  EXPECT_EQ(count(kCaptureStartEvent), 2u);
  EXPECT_EQ(count(kCaptureEndEvent), 3u);
  EXPECT_FALSE(world_->controller->capture_active.load());
}

// Checks the refusals in turn, then one registration, then what a press, a release and a press
// after switching off lead to.
TEST_F(CaptureSessionTest, ShortcutRegistersFromTheMainWindowAndCapturesOncePerPress) {
  // The scripted facility stands in for the X11 one, so the test can send key events itself and
  // see what the registered handler does.
  auto facility = std::make_shared<GlobalShortcutFacility>();
  auto scripted = std::make_shared<platform::ScriptedGlobalShortcuts>();
  facility->shortcuts = scripted;
  ASSERT_TRUE(states_.manage(facility));
  const Json shortcut = {{"shortcut", "CommandOrControl+Shift+S"}};
  EXPECT_EQ(
      call_as("selection-toolbar", "selection_toolbar_register_screenshot_shortcut", shortcut).body,
      "Only the main window can register shortcuts");
  // No screenshot shortcut configured (the default), or only spaces.
  EXPECT_EQ(call_as("main", "selection_toolbar_register_screenshot_shortcut", shortcut).body,
            "Screenshot shortcut is disabled");
  world_->settings.selection_toolbar.screenshot_shortcut = "   ";
  EXPECT_EQ(call_as("main", "selection_toolbar_register_screenshot_shortcut", shortcut).body,
            "Screenshot shortcut is disabled");
  // The configured shortcut differs from the registered one on purpose. The setting only has to be
  // non-blank; the accelerator comes from the command's argument.
  world_->settings.selection_toolbar.screenshot_shortcut = "Alt+S";
  EXPECT_EQ(call_as("main", "selection_toolbar_register_screenshot_shortcut",
                    {{"shortcut", "Control+Shift"}})
                .body,
            "Invalid shortcut \"Control+Shift\": no key");
  EXPECT_EQ(call_as("main", "selection_toolbar_register_screenshot_shortcut", shortcut).body,
            "null");
  // The message names the parsed form: CommandOrControl has become Control and the key is in lower
  // case. A repeated registration is an error, not a silent success.
  EXPECT_EQ(call_as("main", "selection_toolbar_register_screenshot_shortcut", shortcut).body,
            "Shortcut Control+Shift+s is already registered");

  // A press runs one capture (here on the pressing thread: no worker pool);
  // the release does nothing.
  const auto accelerator = platform::parse_accelerator("Control+Shift+S").value();
  // With no worker pool the handler runs the whole capture inside send, which returns only when
  // the capture is decided. The press needs its own thread so that this one can cancel, and
  // std::launch::async rules out a deferred call that would not run until get.
  auto press = std::async(std::launch::async, [&] {
    return scripted->send(accelerator, platform::ShortcutState::Pressed);
  });
  const std::string id = capture_->wait_for_overlay();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(call_as(kOverlay, "capture_overlay_cancel", {{"captureId", id}}).body, "null");
  ASSERT_EQ(press.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(press.get());
  // The release goes to the same handler, which returns for states other than Pressed, so the
  // counts below stay at 1.
  EXPECT_TRUE(scripted->send(accelerator, platform::ShortcutState::Released));
  EXPECT_EQ(count(kCaptureStartEvent), 1u);
  EXPECT_EQ(count(kCaptureEndEvent), 1u);

  // Switched off after registration: a press is logged and starts nothing.
  world_->settings.selection_toolbar.enabled = false;
  // The registration is still in place, so send finds it, but starting the capture is refused. It
  // returns at once and needs no second thread.
  EXPECT_TRUE(scripted->send(accelerator, platform::ShortcutState::Pressed));
  EXPECT_EQ(count(kCaptureStartEvent), 1u);
  EXPECT_EQ(count(kCaptureEndEvent), 1u);
}

}  // namespace
}  // namespace tarsk::app
