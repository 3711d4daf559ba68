/*
 * Runs the commands by name through the dispatcher fixture, against a toolbar world with its own
 * clipboard, window and recorded events. Settings reach the commands through the database, so a
 * test edits a copy and stores it; runs, inputs and cached selections are placed straight into the
 * controller's state. The checks cover the answers, the exact error texts and what is left behind:
 * the interaction flag, the events, the clipboard and the stored settings.
 */
#include "app/selection_toolbar/toolbar_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing/command_fixture.hpp"
#include "app/testing/toolbar_world.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/repo/settings_store.hpp"
#include "tests/support/fake_xdg_open.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

using core::SelectionToolbarTool;
using toolbar_testing::ToolbarWorld;

// Ties the command fixture to a ToolbarWorld. The world is given the fixture's states_, which is
// how the commands find its controller.
class ToolbarCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // Returns from this SetUp if the base one failed; the lines below need its database and state
    // records.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    world_.emplace(&states_);
    app_ = world_->app;
    add_commands(selection_toolbar_commands());
    // The commands read the settings from the database, so the world's settings have to be written
    // there too.
    store(world_->settings);
  }
  // Ends the world while the base fixture, whose states_ it was given, is still there.
  void TearDown() override { world_.reset(); }

  void store(const core::AppSettings& settings) {
    // A failed assertion in this helper ends the helper and marks the test as failed, but does not
    // stop the test that called it.
    ASSERT_TRUE(core::store_settings(db_.pool(), settings));
  }
  core::AppSettings stored() { return core::load_settings(db_.pool()).value(); }
  SelectionToolbarController& controller() { return *world_->controller; }
  // A run of the current session.
  void start_run(const std::string& request_id, std::string output,
                 ToolbarRunStatus status = ToolbarRunStatus::Streaming) {
    // Puts a run into the state with no generation behind it, replacing the earlier one. The run
    // and its fresh conversation are set under one lock, as a pair.
    auto lock = controller().state.lock();
    auto& s = controller().state.state();
    ToolbarRun run;
    run.request_id = request_id;
    // A run can also be made with no session shown; it then carries the placeholder id "none".
    run.selection_id = s.session ? s.session->selection_id : "none";
    run.tool_id = "translate";
    run.output = std::move(output);
    run.status = status;
    s.run = std::move(run);
    s.conversation = ToolbarConversation{};
  }

  // Optional because it can only be built in SetUp, after the base fixture is ready, and is ended
  // in TearDown.
  std::optional<ToolbarWorld> world_;
};

TEST_F(ToolbarCommandsTest, WindowCommandsAnswerWithTheirTexts) {
  EXPECT_EQ(ok("selection_toolbar_frontend_ready"), Json(nullptr));
  // No selection has been shown yet, so any id is refused as inactive.
  EXPECT_EQ(error("selection_toolbar_set_pinned", {{"selectionId", "gone"}, {"pinned", true}}),
            "The selection toolbar session is no longer active");
  const std::string id = world_->show(ToolbarWorld::text("hi"));
  EXPECT_EQ(ok("selection_toolbar_set_pinned", {{"selectionId", id}, {"pinned", true}}),
            Json(true));
  EXPECT_TRUE(world_->session()->pinned);
  // The text comes from reading the argument, before the controller is asked to change anything;
  // it lists the accepted names in their declared order.
  EXPECT_EQ(error("selection_toolbar_set_surface", {{"surface", "panel"}}),
            "invalid args `surface` for command `selection_toolbar_set_surface`: unknown variant "
            "`panel`, expected one of `toolbar`, `overflow`, `result`");
  // The result and toolbar surfaces have no side and answer null. Here the height is left out, and
  // in the next call it is an explicit null; both are accepted.
  EXPECT_EQ(ok("selection_toolbar_set_surface", {{"surface", "result"}}), Json(nullptr));
  EXPECT_EQ(
      ok("selection_toolbar_set_surface", {{"surface", "toolbar"}, {"overflowHeight", nullptr}}),
      Json(nullptr));
  // The bar at 419 of 1080: an overflow menu of 1000 (214) fits below.
  EXPECT_EQ(ok("selection_toolbar_prepare_overflow", {{"overflowHeight", 1000}}), Json("below"));
  // Of the three surfaces this is the one that answers with a side, and it agrees with the side
  // that was prepared.
  EXPECT_EQ(ok("selection_toolbar_set_surface", {{"surface", "overflow"}}), Json("below"));
  EXPECT_EQ(world_->toolbar_size().height, 214u);
  EXPECT_EQ(ok("selection_toolbar_close", {{"reason", "user"}}), Json(nullptr));
  // Payloads are recorded as JSON text, so the reason appears with its quotation marks.
  EXPECT_EQ(world_->payloads("selection-toolbar://hidden").back(), "\"user\"");
  // The hide forgot the toolbar origin: the window's position stands in.
  EXPECT_EQ(ok("selection_toolbar_prepare_overflow", {{"overflowHeight", 0}}), Json("below"));
  // Neither a toolbar origin nor a window position.
  (void)world_->toolbar_window()->destroy();
  EXPECT_EQ(error("selection_toolbar_prepare_overflow", {{"overflowHeight", 0}}),
            "Selection toolbar position is unavailable");
}

TEST_F(ToolbarCommandsTest, StatusSnapshotInputAndPermissions) {
  // Compared as compact text and not as a value, so the order of the keys is checked too.
  EXPECT_EQ(base::json::compact(ok("selection_toolbar_get_runtime_status")),
            R"({"state":"disabled","platform":"linux","permission":"not_required",)"
            R"("last_error":null,"global_dismissal_supported":true})");
  EXPECT_EQ(base::json::compact(ok("selection_toolbar_get_snapshot")),
            R"({"runtime":{"state":"disabled","platform":"linux","permission":"not_required",)"
            R"("last_error":null,"global_dismissal_supported":true},"session":null,"run":null,)"
            R"("history":[],"capture_error":null})");
  EXPECT_EQ(ok("selection_toolbar_request_permission"), Json("not_required"));
  EXPECT_EQ(ok("selection_toolbar_open_permission_settings"),
            (Json{{"kind", "permission_pane_opened"}}));

  const std::string id = world_->show(ToolbarWorld::text("picked"));
  // The id is the right one; the refusal is due to the calling window alone.
  EXPECT_EQ(error("selection_toolbar_get_input", {{"selectionId", id}}),
            "Selection toolbar input is only available to its own window");
  // Later calls in this test come from the toolbar's own window, which the input, image and clear
  // commands require.
  window_label_ = "selection-toolbar";
  EXPECT_EQ(ok("selection_toolbar_get_input", {{"selectionId", id}}),
            (Json{{"kind", "text"}, {"text", "picked"}}));
  EXPECT_EQ(error("selection_toolbar_read_image", {{"selectionId", id}}),
            "The current input is not an image");
  // From the right window, an id other than the current session's is still refused.
  EXPECT_EQ(error("selection_toolbar_get_input", {{"selectionId", "old"}}),
            "The selection toolbar input is no longer active");
  {
    // The text input is swapped for a screenshot within the same session, so the id stays valid
    // for the calls below. The block ends the lock before the next command, which takes it itself.
    auto lock = controller().state.lock();
    controller().state.state().input =
        ScreenshotInput{std::make_shared<const std::string>("\x89PNG bytes"), 5, 6, 640, 480};
    controller().state.state().capture_error =
        CaptureErrorPayload{"capture_failed", "no monitor", "en", "dark"};
  }
  // Only the last two numbers of the screenshot, 640 and 480, show up as its size; the image is
  // not part of this answer.
  EXPECT_EQ(ok("selection_toolbar_get_input", {{"selectionId", id}}),
            (Json{{"kind", "screenshot"}, {"width", 640}, {"height", 480}}));
  // Uses call and not ok because the answer is raw bytes: its kind is checked along with its body.
  auto image = call("selection_toolbar_read_image", {{"selectionId", id}});
  EXPECT_EQ(image.kind, platform::InvokeAnswer::Kind::Bytes);
  EXPECT_EQ(image.body, "\x89PNG bytes");
  EXPECT_EQ(ok("selection_toolbar_get_snapshot")["capture_error"]["detail"], "no monitor");
  EXPECT_EQ(ok("selection_toolbar_clear_capture_error"), Json(nullptr));
  // The key stays in the snapshot and turns to null.
  EXPECT_EQ(ok("selection_toolbar_get_snapshot")["capture_error"], Json(nullptr));
}

TEST_F(ToolbarCommandsTest, CopyingAResultPutsItsAnswerOnTheClipboard) {
  world_->show(ToolbarWorld::text("t"));
  struct Case {
    std::string output;
    std::string copied;
  };
  const Case cases[] = {
      {"Hello <think>still going", "Hello"},
      {"<think>plan</think>\n\nAnswer", "Answer"},
      {"a <thinkingly> b", "a <thinkingly> b"},
  };
  // Each round replaces the run under the same id. The first case is an unclosed section cut off
  // with the space before it, the second a closed one removed together with the line breaks after
  // it, and the third a word that merely starts like the tag.
  for (const auto& c : cases) {
    start_run("r1", c.output);
    EXPECT_EQ(ok("selection_toolbar_copy_result", {{"requestId", "r1"}}), Json(nullptr));
    EXPECT_EQ(world_->clipboard.read_text(), c.copied) << c.output;
  }
  // The current run is "r1", so another id finds no output.
  EXPECT_EQ(error("selection_toolbar_copy_result", {{"requestId", "r0"}}),
            "The selection toolbar result is no longer available")
      << "the history is not searched";
}

TEST_F(ToolbarCommandsTest, StoppingARunEmitsStoppedWithoutOutput) {
  world_->show(ToolbarWorld::text("t"));
  start_run("r1", "partial");
  // Takes the run's cancel flag before the command and keeps its pointer, to see afterwards that
  // the command raised this very flag. The lambda is called at once, which limits the lock to the
  // read.
  auto cancel = [&] {
    auto lock = controller().state.lock();
    return controller().state.state().run->cancel;
  }();
  // Raised by hand so that the check below proves the stop lowers it.
  controller().interaction_locked = true;
  EXPECT_EQ(ok("selection_toolbar_stop_generation", {{"requestId", "r1"}}), Json(nullptr));
  EXPECT_TRUE(cancel->load());
  EXPECT_FALSE(controller().interaction_locked.load());
  // The whole list is compared: one event, and no output key in it although the run had "partial".
  EXPECT_EQ(
      world_->payloads("selection-toolbar://run"),
      std::vector<std::string>{R"({"kind":"stopped","request_id":"r1","selection_id":"sel-1"})"});
  // The stopped run is not removed from the snapshot; it stays as the current run with its new
  // status.
  auto snapshot = ok("selection_toolbar_get_snapshot");
  EXPECT_EQ(snapshot["run"]["status"], "stopped");
  EXPECT_EQ(error("selection_toolbar_stop_generation", {{"requestId", "r1"}}),
            "The selection toolbar request is no longer active")
      << "a stopped run cannot be stopped again";
  // A run that completed by itself is refused with the same text as one already stopped.
  start_run("r2", "done", ToolbarRunStatus::Completed);
  EXPECT_EQ(error("selection_toolbar_stop_generation", {{"requestId", "r2"}}),
            "The selection toolbar request is no longer active");
}

TEST_F(ToolbarCommandsTest, SearchingOpensTheEncodedTemplate) {
  // Stands in for the system's opener and records the arguments of each start, so no browser is
  // opened.
  tarsk::testing::FakeXdgOpen opener;
  auto settings = world_->settings;
  // Outer spaces test the trimming, and two placeholders test that each one is replaced.
  settings.selection_toolbar.search_url = "  https://example.org/?q=%s&again=%s ";
  store(settings);
  const std::string id = world_->show(ToolbarWorld::text("a b&c\u00e9~"));
  EXPECT_EQ(ok("selection_toolbar_search_selection", {{"selectionId", id}}), Json(nullptr));
  // One start with one argument: the space became %20, "&" became %26, "é" its two bytes %C3%A9,
  // and "~" stayed as it is.
  EXPECT_EQ(opener.take_runs(),
            (std::vector<std::vector<std::string>>{
                {"https://example.org/?q=a%20b%26c%C3%A9~&again=a%20b%26c%C3%A9~"}}));
  EXPECT_TRUE(controller().interaction_locked.load()) << "left set after a search";

  // The search tool present but off: refused, the flag lowered again.
  for (auto& tool : settings.selection_toolbar.tools) {
    if (auto* action = std::get_if<SelectionToolbarTool::BuiltinAction>(&tool.value);
        action && action->builtin_key == core::BuiltinActionKey::Search) {
      action->enabled = false;
    }
  }
  store(settings);
  EXPECT_EQ(error("selection_toolbar_search_selection", {{"selectionId", id}}),
            "The search tool is disabled");
  EXPECT_FALSE(controller().interaction_locked.load());
  // The search tool is still off here, yet the answer is about the text: the selection is checked
  // before the settings.
  EXPECT_EQ(error("selection_toolbar_search_selection", {{"selectionId", "gone"}}),
            "The selected text is no longer active");
  settings.selection_toolbar.enabled = false;
  store(settings);
  // With both the toolbar and its search tool off, the toolbar is reported, as that check comes
  // first.
  EXPECT_EQ(error("selection_toolbar_search_selection", {{"selectionId", id}}),
            "Selection toolbar is disabled");
  // The first start was taken out by the earlier take_runs, so an empty list shows that none of
  // the refused searches opened anything.
  EXPECT_TRUE(opener.take_runs().empty());
  // Called directly to show that letters and digits pass through unescaped.
  EXPECT_EQ(selection_search_url("https://s/%s", "abcXYZ019"), "https://s/abcXYZ019");
}

TEST_F(ToolbarCommandsTest, CopyingTheSelectionLeavesTheFlagUp) {
  const std::string id = world_->show(ToolbarWorld::text(" as selected \n"));
  EXPECT_EQ(ok("selection_toolbar_copy_selection", {{"selectionId", id}}), Json(nullptr));
  // The outer space and the line break survive: a selection is copied untouched, unlike a result.
  EXPECT_EQ(world_->clipboard.read_text(), " as selected \n");
  EXPECT_TRUE(controller().interaction_locked.load());
  EXPECT_EQ(error("selection_toolbar_copy_selection", {{"selectionId", "gone"}}),
            "The selected text is no longer active");
  // The flag was still up from the successful copy, and the failed one lowered it.
  EXPECT_FALSE(controller().interaction_locked.load());
}

TEST_F(ToolbarCommandsTest, TheTranslateTargetIsStoredOnly) {
  EXPECT_EQ(ok("selection_toolbar_set_translate_target", {{"language", " ja "}}), Json(nullptr));
  EXPECT_EQ(stored().selection_toolbar.translate_target_language, " ja ") << "stored untrimmed";
  // Blank text clears the target just as a missing argument does further down.
  EXPECT_EQ(ok("selection_toolbar_set_translate_target", {{"language", "   "}}), Json(nullptr));
  EXPECT_FALSE(stored().selection_toolbar.translate_target_language);
  EXPECT_EQ(ok("selection_toolbar_set_translate_target", {{"language", "fr"}}), Json(nullptr));
  // Validation refuses 49 characters before anything is written, so the earlier "fr" survives.
  EXPECT_EQ(error("selection_toolbar_set_translate_target", {{"language", std::string(49, 'x')}}),
            "Selection toolbar translate target language is invalid");
  EXPECT_EQ(stored().selection_toolbar.translate_target_language, "fr") << "nothing written";
  // An empty argument object: language is optional, and leaving it out clears the target.
  EXPECT_EQ(ok("selection_toolbar_set_translate_target", Json::object()), Json(nullptr));
  EXPECT_FALSE(stored().selection_toolbar.translate_target_language);
  EXPECT_EQ(world_->events.size(), 0u) << "no event, no re-application";
}

TEST_F(ToolbarCommandsTest, ADragMovesTheAnchorWithTheWindow) {
  const std::string id = world_->show(ToolbarWorld::text("t"));
  EXPECT_EQ(error("selection_toolbar_drag_ended", {{"selectionId", "gone"}}),
            "The selection toolbar session is no longer active");
  // No anchor recorded: the window's position becomes it.
  controller().toolbar_origin.with([](auto& v) { v.reset(); });
  // Raised by hand to show that the end of a drag lowers it.
  controller().interaction_locked = true;
  EXPECT_EQ(ok("selection_toolbar_drag_ended", {{"selectionId", id}}), Json(nullptr));
  // With no anchor to move, the position the window has now must equal the anchor just recorded.
  const auto at = world_->toolbar_position();
  EXPECT_EQ(controller().toolbar_origin.with([](auto& v) { return *v; }),
            (platform::ScreenPoint{double(at.x), double(at.y)}));
  EXPECT_TRUE(controller().dragged.load());
  EXPECT_FALSE(controller().interaction_locked.load());
  // A drag by (+30, -10) moves the anchor by as much.
  (void)world_->toolbar_window()->set_physical_position({at.x + 30, at.y - 10});
  // The anchor equalled the window's old position, so moving it by the same amount lands on the
  // window's new one.
  EXPECT_EQ(ok("selection_toolbar_drag_ended", {{"selectionId", id}}), Json(nullptr));
  EXPECT_EQ(controller().toolbar_origin.with([](auto& v) { return *v; }),
            (platform::ScreenPoint{double(at.x + 30), double(at.y - 10)}));
  (void)world_->toolbar_window()->destroy();
  // The session and its id are still valid; what is missing is the window whose position would be
  // read.
  EXPECT_EQ(error("selection_toolbar_drag_ended", {{"selectionId", id}}),
            "Selection toolbar position is unavailable");
}

TEST_F(ToolbarCommandsTest, ApplicationsResolveInFirstSeenOrderAndIconsAreNone) {
  // Icons are an empty object for two ids as well as for none.
  EXPECT_EQ(ok("selection_toolbar_resolve_app_icons", {{"ids", {"a", "b"}}}), Json::object());
  EXPECT_EQ(ok("selection_toolbar_resolve_app_icons", {{"ids", Json::array()}}), Json::object());
  tarsk::testing::TempDir dir;
  // The two names test the extension in both letter cases, and passing Zed before App tells
  // first-seen order from alphabetical order.
  const auto zed = dir.path() / "Zed.EXE";
  const auto app = dir.path() / "App.exe";
  tarsk::testing::write_file(zed, "x");
  tarsk::testing::write_file(app, "x");
  tarsk::testing::write_file(dir.path() / "notes.txt", "x");
  // The id is the file name in lower case and the name is the part before the extension. The text
  // file is left out without an error.
  EXPECT_EQ(ok("selection_toolbar_resolve_app_paths",
               {{"paths", {zed.string(), (dir.path() / "notes.txt").string(), app.string()}}}),
            base::json::parse(R"([{"id":"zed.exe","name":"Zed","icon_data_url":null},)"
                              R"({"id":"app.exe","name":"App","icon_data_url":null}])")
                .value());
}

TEST_F(ToolbarCommandsTest, TheShortcutTriggerPresentsTheCachedSelection) {
  // The world's settings do not use the shortcut mode, and this is reported although nothing is
  // selected either.
  EXPECT_EQ(error("selection_toolbar_trigger"),
            "Selection toolbar shortcut trigger mode is not enabled");
  auto settings = world_->settings;
  settings.selection_toolbar.trigger_mode = core::ToolbarTriggerMode::Shortcut;
  store(settings);
  EXPECT_EQ(error("selection_toolbar_trigger"), "No active text selection is available");
  // Fills the cache directly, as if a selection had been observed, without showing a toolbar.
  controller().recent_selection.with([](auto& slot) {
    slot = RecentSelection{ToolbarWorld::text("cached"), 0};
  });
  EXPECT_EQ(ok("selection_toolbar_trigger"), Json(nullptr));
  ASSERT_TRUE(world_->session());
  const std::string id = world_->session()->selection_id;
  // The trigger did not empty the cache, so a second press finds the same selection and keeps the
  // session and its id.
  EXPECT_EQ(ok("selection_toolbar_trigger"), Json(nullptr));
  EXPECT_EQ(world_->session()->selection_id, id) << "the second press is a duplicate";
  // The cached selection is unchanged; with the mode switched to an allowlist its application is
  // no longer accepted.
  settings.selection_toolbar.app_filter_mode = core::ToolbarAppFilterMode::Allowlist;
  store(settings);
  EXPECT_EQ(error("selection_toolbar_trigger"),
            "The active text selection is excluded by the app filter");
  settings.selection_toolbar.enabled = false;
  store(settings);
  // The allowlist is still set, so this also shows that a disabled toolbar is reported ahead of
  // the filter.
  EXPECT_EQ(error("selection_toolbar_trigger"), "Selection toolbar is disabled");
}

TEST_F(ToolbarCommandsTest, RetryAnswersTheStatus) {
  // The runtime starts as "disabled" in this world, as the status test shows, so "running" is the
  // effect of the retry.
  EXPECT_EQ(ok("selection_toolbar_retry_monitoring")["state"], "running");
}

}  // namespace
}  // namespace tarsk::app
