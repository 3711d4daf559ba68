// The tray icon applied over a real migrated database, a documents folder
// and the headless tray and windows: creation with the built-in or a stored
// custom picture, nothing re-applied when nothing changed, removal bringing
// the main window back, the windows' icon following the tray, rollback to
// the last good picture, the main-thread question with its time limit, and
// the settings save through the runtime.

#include "app/tray/tray_icon.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "app/commands/settings/settings_commands.hpp"
#include "app/testing/command_fixture.hpp"
#include "app/testing/window_world.hpp"
#include "app/tray/app_icon.hpp"
#include "app/tray/main_thread_task.hpp"
#include "app/tray/tray_pictures.hpp"
#include "base/image/png_writer.hpp"
#include "core/file_store.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/repo/media/tray_icon_settings.hpp"
#include "core/repo/settings_store.hpp"
#include "core/storage_paths.hpp"
#include "platform/event_sink.hpp"
#include "platform/headless_host.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

// A PNG of `w` x `h` pixels, all of one colour.
std::string solid_png(std::uint32_t w, std::uint32_t h, std::uint8_t red) {
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = red;
    pixels[i + 1] = 40;
    pixels[i + 2] = 200;
    pixels[i + 3] = 255;
  }
  auto png = base::image::encode_png(pixels, w, h, 4);
  return {png->begin(), png->end()};
}

class TrayIconTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    core::set_documents_root_override(docs_.path());
    app_.tray = &tray_;
    app_.windows = &windows_;
    app_.events = &events_;
    ASSERT_TRUE(windows_.build_window(platform::HeadlessWindowHost::main_window_config()));
    settings_.tray_enabled = true;
  }
  void TearDown() override {
    core::set_documents_root_override(std::nullopt);
    set_main_thread_task_limit_for_testing(std::nullopt);
  }

  TrayIconRuntime& runtime() { return *tray_icon_runtime(app_); }
  std::expected<void, std::string> apply() {
    std::lock_guard lock(runtime().mutex);
    return apply_tray_icon(app_, settings_, runtime());
  }
  // Stores `png` as the custom picture `id` and names it in the settings row.
  core::StoredFile use_custom(const std::string& id, const std::string& png) {
    auto outcome =
        core::store_file_bytes(docs_.path(), png, "tray-icon-" + id + ".png", "image/png");
    EXPECT_TRUE(outcome);
    core::StoredFile file{id,
                          outcome->hash,
                          "tray-icon-" + id + ".png",
                          "image/png",
                          static_cast<std::int64_t>(outcome->size_bytes),
                          outcome->storage_path,
                          std::nullopt,
                          ""};
    EXPECT_TRUE(core::insert_stored_file(db_.conn(), file));
    EXPECT_TRUE(core::write_setting_row(db_.conn(), core::kTrayIconFileIdKey, "\"" + id + "\""));
    return file;
  }
  void follow(bool on) {
    ASSERT_TRUE(
        core::write_setting_row(db_.conn(), core::kTrayIconAppScopeKey, on ? "true" : "false"));
  }
  platform::RgbaImage shown() { return tray_.icon(kTrayIconId)->picture; }
  std::optional<platform::WindowIcons> main_icon() {
    return windows_.get_window("main")->app_icon().value();
  }

  tarsk::testing::TempDir docs_;
  platform::HeadlessTrayHost tray_;
  platform::HeadlessWindowHost windows_{{platform::HeadlessWindowHost::main_window_config()}};
  platform::RecordingEventSink events_;
  core::AppSettings settings_;
};

TEST_F(TrayIconTest, TheIconIsCreatedWithItsPictureAndMenuAndNotReappliedUnchanged) {
  ASSERT_TRUE(apply());
  auto icon = tray_.icon(kTrayIconId);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->tooltip, "Tarsk");
  EXPECT_FALSE(icon->is_template);
  EXPECT_FALSE(icon->menu_on_left_click);
  EXPECT_EQ(std::pair(icon->picture.width, icon->picture.height), std::pair(64u, 64u));
  EXPECT_EQ(icon->picture, builtin_tray_image()->picture);
  // The menu sync that follows the creation ran (without workers, at once).
  EXPECT_EQ(icon->menu.front().id, "show");
  EXPECT_EQ(runtime().revision, 1u);
  EXPECT_FALSE(runtime().last_error);
  EXPECT_TRUE(state_->tray_present.load());

  // Nothing changed: nothing is applied, the revision still moves.
  const platform::RgbaImage marker{{1, 2, 3, 4}, 1, 1};
  ASSERT_TRUE(tray_.set_picture(kTrayIconId, marker));
  ASSERT_TRUE(apply());
  EXPECT_EQ(shown(), marker);
  EXPECT_EQ(runtime().revision, 2u);

  // "monochrome" and "color" make the same picture.
  settings_.tray_icon_style = core::TrayIconStyle::monochrome;
  ASSERT_TRUE(apply());
  EXPECT_EQ(shown(), marker);
}

TEST_F(TrayIconTest, SwitchingTheTrayOffRemovesTheIconAndOnCreatesItAgain) {
  ASSERT_TRUE(apply());
  settings_.tray_enabled = false;
  ASSERT_TRUE(apply());
  EXPECT_FALSE(tray_.has_icon(kTrayIconId));
  EXPECT_FALSE(state_->tray_present.load());
  settings_.tray_enabled = true;
  ASSERT_TRUE(apply());
  EXPECT_TRUE(tray_.has_icon(kTrayIconId));
  EXPECT_EQ(runtime().revision, 3u);
}

TEST_F(TrayIconTest, ACustomPictureIsShownAndTheWindowsFollowItWhenAsked) {
  use_custom("f1", solid_png(600, 300, 220));
  ASSERT_TRUE(apply());
  EXPECT_EQ(std::pair(shown().width, shown().height), std::pair(64u, 32u));
  EXPECT_EQ(shown().pixels[0], 220);
  EXPECT_FALSE(main_icon());  // the scope is off

  follow(true);
  ASSERT_TRUE(apply());
  auto icons = main_icon();
  ASSERT_TRUE(icons);
  EXPECT_EQ(std::pair(icons->large.width, icons->large.height), std::pair(512u, 256u));
  EXPECT_EQ(std::pair(icons->small.width, icons->small.height), std::pair(32u, 16u));
  EXPECT_EQ(read_app_icon_source(app_).png, runtime().applied->png);
  // A pop-out created later takes the same pair; the toolbar does not.
  platform::WindowConfig popout;
  popout.label = "conversation-popout:c1";
  platform::WindowConfig toolbar;
  toolbar.label = "selection-toolbar";
  auto later = windows_.build_window(popout);
  auto other = windows_.build_window(toolbar);
  sync_app_icon_on_window(app_, **later);
  sync_app_icon_on_window(app_, **other);
  EXPECT_EQ((*later)->app_icon().value(), icons);
  EXPECT_FALSE((*other)->app_icon().value());

  // The built-in picture has no PNG: the windows go back to their default.
  ASSERT_TRUE(core::write_setting_row(db_.conn(), core::kTrayIconFileIdKey, "null"));
  ASSERT_TRUE(apply());
  EXPECT_FALSE(main_icon());
  EXPECT_FALSE((*later)->app_icon().value());
  EXPECT_EQ(shown(), builtin_tray_image()->picture);
}

TEST_F(TrayIconTest, ABrokenPictureKeepsWhatTheScreenShowsAndIsRetriedUntilItWorks) {
  const core::StoredFile file = use_custom("f1", solid_png(64, 64, 10));
  ASSERT_TRUE(apply());
  const platform::RgbaImage good = shown();
  // Replaced on disk: refused, nothing on the screen changes.
  tarsk::testing::write_file(docs_.path() / file.storage_path, solid_png(64, 64, 99));
  EXPECT_EQ(apply().error(), "tray_icon_invalid: stored image hash or size mismatch");
  EXPECT_EQ(shown(), good);
  EXPECT_EQ(runtime().last_error, "tray_icon_invalid: stored image hash or size mismatch");
  // A new custom picture applies and clears the error.
  use_custom("f2", solid_png(64, 64, 150));
  ASSERT_TRUE(apply());
  EXPECT_FALSE(runtime().last_error);
  EXPECT_EQ(shown().pixels[0], 150);
  EXPECT_EQ(runtime().revision, 3u);
}

TEST_F(TrayIconTest, AFailedApplicationRollsBackAndTheNextRunAppliesAgain) {
  // The first creation fails: the restore has nothing to put back, so it
  // removes any icon and resets the windows' icon.
  tray_.set_available(false);
  EXPECT_EQ(apply().error(), "system tray is unavailable");
  EXPECT_FALSE(tray_.has_icon(kTrayIconId));
  EXPECT_FALSE(main_icon());
  EXPECT_FALSE(state_->tray_present.load());
  // The same settings again: applied this time, although nothing changed.
  tray_.set_available(true);
  ASSERT_TRUE(apply());
  EXPECT_TRUE(tray_.has_icon(kTrayIconId));
  EXPECT_FALSE(runtime().last_error);

  // The icon vanished and cannot come back: the new picture fails, and so
  // does putting the old one back.
  ASSERT_TRUE(tray_.remove_icon(kTrayIconId));
  tray_.set_available(false);
  use_custom("f1", solid_png(32, 32, 77));
  EXPECT_EQ(apply().error(),
            "system tray is unavailable; native rollback failed: system tray is unavailable");
  EXPECT_EQ(runtime().applied->key, "builtin:false");
}

TEST_F(TrayIconTest, TheRestoreAfterAFailedChangeRecordsAndLogsIt) {
  ASSERT_TRUE(apply());
  tarsk::testing::LogCapture log;
  std::lock_guard lock(runtime().mutex);
  const std::string text = restore_tray_icon_after_failure(app_, settings_, runtime(), "boom");
  EXPECT_EQ(text, "boom");
  EXPECT_EQ(runtime().last_error, "boom");
  EXPECT_EQ(runtime().revision, 2u);
  EXPECT_EQ(log.starting_with("Tray icon change could not be applied").size(), 1u);
  EXPECT_TRUE(tray_.has_icon(kTrayIconId));
}

TEST_F(TrayIconTest, SavingTheSettingsAppliesTheTrayThroughTheRuntime) {
  add_commands(settings_commands());
  auto follow_ups = std::make_shared<SettingsFollowUps>();
  follow_ups->tray = std::make_shared<TrayIconControl>(app_);
  states_.manage(std::move(follow_ups));
  const auto save = [&](const Json& settings) {
    return call("save_settings", Json{{"settings", settings}}).body;
  };
  EXPECT_EQ(save(Json{{"tray_enabled", true}}), R"({"saved":true,"warnings":[]})");
  EXPECT_TRUE(tray_.has_icon(kTrayIconId));
  EXPECT_TRUE(state_->tray_present.load());
  EXPECT_EQ(save(Json{{"tray_enabled", false}}), R"({"saved":true,"warnings":[]})");
  EXPECT_FALSE(tray_.has_icon(kTrayIconId));
  EXPECT_FALSE(state_->tray_present.load());
  // A desktop without a tray: the save stands, with the warning.
  tray_.set_available(false);
  EXPECT_EQ(save(Json{{"tray_enabled", true}}),
            R"({"saved":true,"warnings":["tray_create_failed"]})");
  EXPECT_FALSE(state_->tray_present.load());
  EXPECT_EQ(runtime().revision, 3u);
}

TEST(TrayPresenceTest, ABlockedMainThreadCountsAsHavingTheTray) {
  window_testing::LoopThread loop;
  platform::HeadlessTrayHost tray(&loop.loop);
  AppHandle app;
  app.loop = &loop.loop;
  app.tray = &tray;
  EXPECT_FALSE(query_system_tray(app));  // answered on the loop
  platform::TrayIconConfig config;
  config.id = std::string(kTrayIconId);
  ASSERT_TRUE(tray.create_icon(config));
  EXPECT_TRUE(query_system_tray(app));
  ASSERT_TRUE(tray.remove_icon(kTrayIconId));

  set_main_thread_task_limit_for_testing(std::chrono::milliseconds(200));
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(loop.loop.post([released] { released.wait(); }));
  tarsk::testing::LogCapture log;
  EXPECT_TRUE(query_system_tray(app));
  EXPECT_EQ(log.starting_with("Failed to query system tray on the main thread: "
                              "Main-thread tray task timed out")
                .size(),
            1u);
  release.set_value();
  loop.drain();
  EXPECT_FALSE(query_system_tray(app));
  set_main_thread_task_limit_for_testing(std::nullopt);
}

}  // namespace
}  // namespace tarsk::app
