// The custom tray picture commands over a real migrated database, a
// documents folder and the headless tray and windows: status objects, the
// stored picture and its record, the same-picture path, clean-up of old
// pictures that nothing else uses, the app scope, refusals that change
// nothing, and the rollback when applying fails.

#include "app/tray/tray_icon_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing/command_fixture.hpp"
#include "app/tray/tray_icon.hpp"
#include "base/base64.hpp"
#include "base/image/png_writer.hpp"
#include "core/repo/media/tray_icon_settings.hpp"
#include "core/storage_paths.hpp"
#include "platform/event_sink.hpp"
#include "platform/headless_host.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;

// Each pixel is (red, 255, 255, 255), fully opaque. Equal arguments give equal bytes, which the
// same-picture test needs, and another `red` gives another picture.
std::string upload_png(std::uint32_t w, std::uint32_t h, std::uint8_t red) {
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4, 255);
  for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i] = red;
  auto png = base::image::encode_png(pixels, w, h, 4);
  return base::base64_encode(std::span<const std::uint8_t>(*png));
}

class TrayIconCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function; this macro stops here as
    // well, before the lines below use a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(tray_icon_commands());
    core::set_documents_root_override(docs_.path());
    app_.tray = &tray_;
    app_.windows = &windows_;
    app_.events = &events_;
    ASSERT_TRUE(windows_.build_window(platform::HeadlessWindowHost::main_window_config()));
    // The commands load their settings from the database, so the tray is switched on through a
    // row. No icon exists yet, which is why the first status has `applied` false.
    db_.exec("INSERT INTO settings (key, value) VALUES ('tray_enabled', 'true')");
  }
  // The override outlives the fixture, so it is cleared to keep later tests out of a deleted
  // folder.
  void TearDown() override { core::set_documents_root_override(std::nullopt); }

  Json set_custom(std::uint32_t w, std::uint32_t h, std::uint8_t red) {
    return ok("set_custom_tray_icon", {{"data", upload_png(w, h, red)}, {"mimeType", "image/png"}});
  }
  std::vector<std::string> stored_ids() {
    return db_.column("SELECT id FROM stored_files ORDER BY id");
  }
  // The folder may not exist before the first picture is stored, which counts as no files.
  std::vector<std::string> image_files() {
    std::error_code ec;
    if (!fs::exists(docs_.path() / "images", ec)) return {};
    return tarsk::testing::names_in(docs_.path() / "images");
  }
  std::string file_id_row() {
    auto rows = db_.column("SELECT value FROM settings WHERE key = 'tray_icon_file_id'");
    return rows.empty() ? "<none>" : rows[0];
  }

  tarsk::testing::TempDir docs_;
  platform::HeadlessTrayHost tray_;
  platform::HeadlessWindowHost windows_{{platform::HeadlessWindowHost::main_window_config()}};
  platform::RecordingEventSink events_;
};

TEST_F(TrayIconCommandsTest, ACustomPictureIsStoredAppliedAndAnnounced) {
  EXPECT_EQ(ok("get_tray_icon_status"),
            Json::parse(R"({"revision":0,"trayIconFileId":null,"applied":false,
                "useAsAppIcon":false,"appIconState":"default","error":null,"warnings":[]})"));
  const Json status = set_custom(128, 64, 200);
  ASSERT_TRUE(status["trayIconFileId"].is_string()) << status;
  const std::string id = status["trayIconFileId"];
  EXPECT_EQ(status, Json::parse(R"({"revision":1,"trayIconFileId":")" + id + R"(","applied":true,
                "useAsAppIcon":false,"appIconState":"default","error":null,"warnings":[]})"));
  // Keys in their order, and the same object as the event.
  EXPECT_EQ(status.dump(), R"({"revision":1,"trayIconFileId":")" + id +
                               R"(","applied":true,"useAsAppIcon":false,"appIconState":"default",)"
                               R"("error":null,"warnings":[]})");
  ASSERT_EQ(events_.named(kTrayIconChangedEvent).size(), 1u);
  EXPECT_EQ(events_.named(kTrayIconChangedEvent)[0].payload, status.dump());
  EXPECT_EQ(file_id_row(), "\"" + id + "\"");
  // The stored path is relative to the documents folder; its first seven characters are exactly
  // "images/".
  EXPECT_EQ(db_.value("SELECT original_name || ' ' || mime_type || ' ' || "
                      "substr(storage_path, 1, 7) FROM stored_files WHERE id = '" +
                      id + "'"),
            "tray-icon-" + id + ".png image/png images/");
  auto icon = tray_.icon(kTrayIconId);
  ASSERT_TRUE(icon);
  // The tray picture has its longer side brought down to 64 with the proportions kept: 128 x 64 is
  // halved to 64 x 32.
  EXPECT_EQ(std::pair(icon->picture.width, icon->picture.height), std::pair(64u, 32u));
  EXPECT_EQ(icon->picture.pixels[0], 200);
  // Asking for the status does not count as a change, so the revision stays at 1.
  EXPECT_EQ(ok("get_tray_icon_status")["revision"], 1);
}

// The second upload has the same bytes, so its key matches the stored picture: one record and one
// file remain, while the revision and the event count both reach 2.
TEST_F(TrayIconCommandsTest, TheSamePictureStoresNothingYetCountsAsAChange) {
  const std::string id = set_custom(64, 64, 90)["trayIconFileId"];
  const Json again = set_custom(64, 64, 90);
  EXPECT_EQ(again["trayIconFileId"], id);
  EXPECT_EQ(again["revision"], 2);
  EXPECT_EQ(stored_ids(), std::vector<std::string>{id});
  EXPECT_EQ(image_files().size(), 1u);
  EXPECT_EQ(events_.named(kTrayIconChangedEvent).size(), 2u);
}

// Replacing or resetting offers the old picture for removal, and whether it goes depends on other
// references to it.
TEST_F(TrayIconCommandsTest, OldPicturesGoUnlessSomethingStillUsesThem) {
  const std::string first = set_custom(64, 64, 10)["trayIconFileId"];
  const std::string second = set_custom(64, 64, 20)["trayIconFileId"];
  // The first one was no longer used: record and file are gone.
  EXPECT_EQ(stored_ids(), std::vector<std::string>{second});
  EXPECT_EQ(image_files().size(), 1u);
  // A message now names the second one: a reset keeps it.
  db_.exec(
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('c1', 't', 'm', 'p', 1, 1)");
  // The reference sits only in the message text, with an empty attachment list, so this also shows
  // that the text is searched.
  db_.exec(
      "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at) "
      "VALUES ('m1', 'c1', 'user', 'see tarsk-media://stored/" +
      second + "', '[]', 1)");
  const Json reset = ok("reset_tray_icon");
  EXPECT_EQ(reset["trayIconFileId"], nullptr);
  EXPECT_EQ(file_id_row(), "null");
  // The setting no longer names this picture, so the message alone keeps its record and file.
  EXPECT_EQ(stored_ids(), std::vector<std::string>{second});
  EXPECT_EQ(image_files().size(), 1u);
  // Resetting again still writes, applies and announces.
  EXPECT_EQ(ok("reset_tray_icon")["revision"], 4);
  EXPECT_EQ(events_.named(kTrayIconChangedEvent).size(), 4u);
  (void)first;
}

// The first four cases have both arguments and are refused for what they hold; the last already
// fails when `data` is read. The checks after the loop show that none left a record, an event or a
// settings row.
TEST_F(TrayIconCommandsTest, RefusedUploadsChangeNothing) {
  const struct {
    Json args;
    const char* error;
  } cases[] = {
      {{{"data", upload_png(8, 8, 1)}, {"mimeType", "image/jpg"}}, "tray_icon_format"},
      {{{"data", upload_png(8, 8, 1)}, {"mimeType", ""}}, "tray_icon_format"},
      {{{"data", ""}, {"mimeType", "image/png"}}, "tray_icon_size"},
      {{{"data", "aGVsbG8="}, {"mimeType", "image/png"}},
       "tray_icon_invalid: the image format could not be determined"},
      {{{"mimeType", "image/png"}},
       "invalid args `data` for command `set_custom_tray_icon`: command set_custom_tray_icon "
       "missing required key data"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("set_custom_tray_icon", c.args), c.error) << c.args;
  EXPECT_EQ(ok("get_tray_icon_status")["revision"], 0);
  EXPECT_TRUE(stored_ids().empty());
  EXPECT_TRUE(events_.events().empty());
  EXPECT_EQ(file_id_row(), "<none>");
}

// Revisions here count only successful scope and picture changes: the upload is 1, enabling 2,
// disabling 3. The status queries and the refused enabling in between add nothing.
TEST_F(TrayIconCommandsTest, TheAppScopeFollowsTheCustomPictureOnTheAppWindows) {
  set_custom(600, 300, 50);
  const Json on = ok("set_tray_icon_app_scope", {{"enabled", true}});
  EXPECT_EQ(on["useAsAppIcon"], true);
  EXPECT_EQ(on["appIconState"], "applied");
  auto icons = windows_.get_window("main")->app_icon().value();
  ASSERT_TRUE(icons);
  // The large window icon has its longer side limited to 512: 600 x 300 becomes 512 x 256, since
  // 300 * 512 / 600 = 256.
  EXPECT_EQ(std::pair(icons->large.width, icons->large.height), std::pair(512u, 256u));
  EXPECT_EQ(db_.value("SELECT value FROM settings WHERE key = 'use_tray_icon_as_app_icon'"),
            "true");
  // No app window left (the main window released): deferred.
  ASSERT_TRUE(windows_.get_window("main")->destroy());
  EXPECT_EQ(ok("get_tray_icon_status")["appIconState"], "deferred");
  // With the scope off the answer is "default" although no window is left, because following is
  // checked before the windows are counted.
  const Json off = ok("set_tray_icon_app_scope", {{"enabled", false}});
  EXPECT_EQ(off["appIconState"], "default");
  EXPECT_EQ(off["revision"], 3);

  // An unreadable custom picture: enabling fails and changes nothing,
  // disabling does not look at it.
  const std::string id = ok("get_tray_icon_status")["trayIconFileId"];
  // Only the record's hash is altered; the file itself is intact, yet the two no longer agree and
  // the picture is refused.
  db_.exec("UPDATE stored_files SET hash = 'x' WHERE id = '" + id + "'");
  EXPECT_EQ(error("set_tray_icon_app_scope", {{"enabled", true}}),
            "tray_icon_invalid: stored image hash or size mismatch");
  // Loading fails before anything is applied, so no restore runs and the revision does not move,
  // unlike a failure while applying.
  EXPECT_EQ(ok("get_tray_icon_status")["revision"], 3);
  EXPECT_EQ(ok("set_tray_icon_app_scope", {{"enabled", false}})["revision"], 4);
}

// Goes through the whole failure path: rows rolled back, new file deleted, native restore
// attempted and the error recorded in the runtime.
TEST_F(TrayIconCommandsTest, AFailedApplicationRollsTheChangeBack) {
  const std::string old_id = set_custom(64, 64, 30)["trayIconFileId"];
  // The tray vanished and cannot come back: applying the new picture fails
  // inside the transaction.
  ASSERT_TRUE(tray_.remove_icon(kTrayIconId));
  tray_.set_available(false);
  const std::string failure =
      error("set_custom_tray_icon", {{"data", upload_png(64, 64, 31)}, {"mimeType", "image/png"}});
  // The first half is the failed application and the second the failed restore, which meets the
  // same missing tray.
  EXPECT_EQ(failure,
            "system tray is unavailable; native rollback failed: system tray is unavailable");
  EXPECT_EQ(file_id_row(), "\"" + old_id + "\"");
  // The old record had been purged inside the transaction, so the roll-back is what brings it
  // back. Its file was never touched, as old files go only after a commit.
  EXPECT_EQ(stored_ids(), std::vector<std::string>{old_id});
  EXPECT_EQ(image_files().size(), 1u);  // the new file is gone
  const Json status = ok("get_tray_icon_status");
  EXPECT_EQ(status["applied"], false);
  EXPECT_EQ(status["error"], failure);
  // The upload made revision 1 and the restore after the failure made 2, so a failed change is
  // visible in the status even though no second event was sent.
  EXPECT_EQ(status["revision"], 2);
  EXPECT_EQ(events_.named(kTrayIconChangedEvent).size(), 1u);

  // A row that is neither a string nor null makes the status command fail; it is not treated as
  // the built-in picture.
  db_.exec("UPDATE settings SET value = '7' WHERE key = 'tray_icon_file_id'");
  EXPECT_EQ(error("get_tray_icon_status"),
            "Validation error: Invalid tray icon reference: invalid type: integer `7`, expected a "
            "string");
}

}  // namespace
}  // namespace tarsk::app
