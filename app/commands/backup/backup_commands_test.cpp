#include "app/commands/backup/backup_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/commands/backup/backup_restore.hpp"
#include "app/commands/backup/backup_runs.hpp"
#include "app/state/app_state.hpp"
#include "app/testing/command_fixture.hpp"
#include "core/storage_paths.hpp"
#include "tests/support/files.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A restore that records what it was given.
class RecordingRestore final : public BackupRestore {
 public:
  // Touches no file and always succeeds with a fixed id, so whatever error a test sees comes from
  // the steps before staging.
  core::Result<std::string> stage(const fs::path& bundle, const fs::path& app_dir,
                                  const fs::path& fallback,
                                  const core::pending_restore::StagingContext& context) override {
    staged = bundle.string() + " | " + app_dir.string() + " | " + fallback.string();
    current_root = context.current_documents_root;
    for (const auto& row : context.kept_backups) kept.push_back(row.id);
    // Sorted so that the comparison does not depend on the order in which the rows were handed
    // over.
    std::sort(kept.begin(), kept.end());
    expected = context.expected_source;
    return std::string("staged-restore-id");
  }
  std::optional<core::pending_restore::ExpectedSource> expected;
  std::optional<fs::path> current_root;
  std::vector<std::string> kept;
  void restart(const AppHandle&) override { restarted = true; }
  std::string staged;
  bool restarted = false;
};

class BackupCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A fatal failure while opening only leaves the helper it happened in; the macro makes `SetUp`
    // return as well.
    ASSERT_NO_FATAL_FAILURE(open_app(".tarsk"));
    const std::string profile = db_.dir().path().string();
    // Only HOME is known, so the default documents folder falls inside the test folder, as
    // `Documents/tarsk`. The lambda holds its own copy of `profile` because it is called after
    // `SetUp` has returned.
    core::set_known_folders_for_testing(std::make_shared<core::EnvironmentKnownFolders>(
        [profile](const char* name) -> std::optional<std::string> {
          if (std::string_view(name) == "HOME") return profile;
          return std::nullopt;
        }));
    // The root in use (`docs`) differs from the default one (`Documents/tarsk`), which lets the
    // restore test tell whether the two were mixed up.
    core::set_documents_root_override(docs());
    add_commands(backup_commands());
  }
  void TearDown() override {
    core::set_documents_root_override(std::nullopt);
    core::set_known_folders_for_testing(nullptr);
  }

  fs::path docs() const { return db_.dir() / "docs"; }
  fs::path app_dir() const { return db_.dir() / ".tarsk"; }
  // Leaving `dir` out sends an explicit null, which means the default folder; an empty text is a
  // different value and is stored as such.
  Json settings(bool enabled, std::uint32_t hours, std::uint32_t count, Json dir = nullptr) {
    return {{"backupSettings",
             {{"enabled", enabled},
              {"intervalHours", hours},
              {"maxCount", count},
              {"backupDir", dir}}}};
  }
  // Stopping a loop does not wait for its end, so the count may lag behind an update. This polls
  // until it is exactly `running` and gives up with false after 30 seconds.
  bool loops_settle(std::size_t running) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (state_->auto_backup_task.running_tasks() != running) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(BackupCommandsTest, SettingsRoundTripThroughThePortableForm) {
  EXPECT_EQ(ok("get_backup_settings"), Json({{"enabled", false},
                                             {"intervalHours", 24},
                                             {"maxCount", 10},
                                             {"backupDir", (app_dir() / "backups").string()}}));

  const std::string inside_docs = (docs() / "mine").string();
  EXPECT_EQ(ok("update_backup_settings", settings(false, 6, 3, inside_docs)), Json());
  // The quotes belong to the value, as the setting is stored as JSON text.
  EXPECT_EQ(db_.value("SELECT value FROM settings WHERE key = 'backup_dir'"),
            "\"{{DOCUMENTS}}/mine\"");
  EXPECT_EQ(
      ok("get_backup_settings"),
      Json(
          {{"enabled", false}, {"intervalHours", 6}, {"maxCount", 3}, {"backupDir", inside_docs}}));

  // An empty folder comes back empty, while the null sent after it comes back as the default
  // folder.
  ok("update_backup_settings", settings(false, 6, 3, ""));
  EXPECT_EQ(ok("get_backup_settings")["backupDir"], "");
  ok("update_backup_settings", settings(false, 6, 3));
  EXPECT_EQ(ok("get_backup_settings")["backupDir"], (app_dir() / "backups").string());
}

TEST_F(BackupCommandsTest, SettingsArgumentsAreReadStrictly) {
  const std::string prefix = "invalid args `backupSettings` for command `update_backup_settings`: ";
  // The accepted rows show that an unknown key is ignored and that an array in field order works
  // too. Names are matched by case, so `maxcount` is just another unknown key and `maxCount` is
  // reported missing. 4294967296 is one more than the largest u32. The first row enables the
  // schedule but with an interval of 0, so it starts no loop.
  const struct {
    const char* payload;
    std::string error;  // "" for success
  } cases[] = {
      {R"({"backupSettings":{"enabled":true,"intervalHours":0,"maxCount":0,"other":1}})", ""},
      {R"({"backupSettings":[false,1,2,null]})", ""},
      {R"({"backupSettings":[false,1,2,"/x"]})", ""},
      {R"({"backupSettings":{"enabled":true,"intervalHours":1}})",
       prefix + "missing field `maxCount`"},
      {R"({"backupSettings":{"enabled":true,"intervalHours":1,"maxCount":1,"maxCount":2}})",
       prefix + "duplicate field `maxCount`"},
      {R"({"backupSettings":{"Enabled":true,"enabled":true,"intervalHours":1,"maxcount":1}})",
       prefix + "missing field `maxCount`"},
      {R"({"backupSettings":{"enabled":1,"intervalHours":1,"maxCount":1}})",
       prefix + "invalid type: integer `1`, expected a boolean"},
      {R"({"backupSettings":{"enabled":true,"intervalHours":-1,"maxCount":1}})",
       prefix + "invalid value: integer `-1`, expected u32"},
      {R"({"backupSettings":{"enabled":true,"intervalHours":1.5,"maxCount":1}})",
       prefix + "invalid type: floating point `1.5`, expected u32"},
      {R"({"backupSettings":{"enabled":true,"intervalHours":4294967296,"maxCount":1}})",
       prefix + "invalid value: integer `4294967296`, expected u32"},
      {R"({"backupSettings":[true,1,2]})",
       prefix + "invalid length 3, expected struct AutoBackupSettings with 4 elements"},
      {R"({"backupSettings":[true,1,2,null,5]})",
       prefix + "invalid length 5, expected fewer elements in array"},
      {R"({})",
       "invalid args `backupSettings` for command `update_backup_settings`: command "
       "update_backup_settings missing required key backupSettings"},
  };
  for (const auto& c : cases) {
    const auto answer = call_text("update_backup_settings", c.payload);
    if (c.error.empty()) {
      EXPECT_EQ(answer.kind, platform::InvokeAnswer::Kind::Json) << c.payload << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.error) << c.payload;
    }
  }
}

TEST_F(BackupCommandsTest, CreateListAndDelete) {
  EXPECT_EQ(ok("list_backups"), Json::array());
  const Json bundle = ok("create_backup", {{"format", "sqlite"}});
  std::vector<std::string> keys;
  for (const auto& [key, value] : bundle.items()) keys.push_back(key);
  // `ElementsAre` compares the order of the keys as well as their names.
  EXPECT_THAT(keys,
              ElementsAre("id", "version", "createdAt", "encrypted", "checksum", "objectCountsJson",
                          "sourceAppVersion", "filePath", "fileSize", "owner", "homeId"));
  EXPECT_EQ(bundle["version"], "sqlite");
  EXPECT_EQ(bundle["encrypted"], false);
  EXPECT_THAT(bundle["filePath"].get<std::string>(),
              StartsWith((app_dir() / "backups" / "tarsk-backup-").string()));
  EXPECT_THAT(bundle["objectCountsJson"].get<std::string>(),
              MatchesRegex(R"(\{"conversations":0,"messages":0,"providers":[0-9]+\})"));

  const Json json = ok("create_backup", {{"format", "json"}});
  EXPECT_EQ(json["version"], "json");
  const Json listed = ok("list_backups");
  ASSERT_EQ(listed.size(), 2u);  // the bundle stays: no pruning after a manual backup

  // A batch stops at its first failure; what it deleted before stays deleted.
  const std::string a = bundle["id"], b = json["id"];
  // The batch deletes `a`, fails at `x` and does not reach `b`, which is why one row is left below
  // and the file of `a` is gone.
  EXPECT_EQ(error("batch_delete_backups", {{"backupIds", {a, "x", b}}}),
            "Not found: BackupManifest x");
  EXPECT_EQ(ok("list_backups").size(), 1u);
  EXPECT_FALSE(fs::exists(bundle["filePath"].get<std::string>()));
  EXPECT_EQ(ok("batch_delete_backups", {{"backupIds", Json::array()}}), Json());
  EXPECT_EQ(ok("delete_backup", {{"backupId", b}}), Json());
  // Deleting the same id again is an error, not a silent success.
  EXPECT_EQ(error("delete_backup", {{"backupId", b}}), "Not found: BackupManifest " + b);
  EXPECT_EQ(ok("list_backups"), Json::array());
}

TEST_F(BackupCommandsTest, CreateReportsAnUnwritableFolder) {
  tarsk::testing::write_file(db_.dir() / "a-file", "x");
  // The update accepts the folder without trying it; the failure shows only when a backup is
  // written. `a-file` is a regular file, so no folder can be created beneath it.
  ok("update_backup_settings", settings(false, 24, 10, (db_.dir() / "a-file" / "b").string()));
  EXPECT_THAT(error("create_backup", {{"format", "sqlite"}}),
              StartsWith("Gateway error: Failed to create backup directory: "));
}

TEST_F(BackupCommandsTest, RestoreStagesTheBackupWithItsRecordThenAnswersAndRestarts) {
  const Json json_backup = ok("create_backup", {{"format", "json"}});
  const std::string json_id = json_backup["id"];
  const Json bundle = ok("create_backup", {{"format", "sqlite"}});
  const Json removed = ok("create_backup", {{"format", "sqlite"}});
  const auto file_of = [](const Json& made) { return made["filePath"].get<std::string>(); };
  // Only the file goes, the row stays. This backup must therefore be missing from the kept ones
  // further down while still being listed.
  fs::remove(file_of(removed));
  // Both rows have no file path. `nofile` passes the version check and is refused for its file,
  // while `upper` is refused for its version, which shows that the version is checked first.
  db_.exec(
      "INSERT INTO backup_manifests (id, version, checksum, source_app_version) "
      "VALUES ('nofile', 'sqlite', 'c', '0.0.1'), ('upper', 'SQLite', 'c', '0.0.1')");
  const struct {
    std::string id;
    std::string error;
  } refusals[] = {
      {"missing", "Not found: BackupManifest missing"},
      {json_id, "Only SQLite backups can be restored directly"},
      {"upper", "Only SQLite backups can be restored directly"},
      {"nofile", "Backup file path not available"},
      {bundle["id"], "Gateway error: Restore is not available in this build"},
  };
  // The last case is a good bundle that passes the checks on its row and is refused because no
  // restore service has been registered yet. The same id succeeds once one is.
  for (const auto& c : refusals) EXPECT_EQ(error("restore_backup", {{"backupId", c.id}}), c.error);

  auto restore = std::make_shared<RecordingRestore>();
  states_.manage<BackupRestore>(restore);
  // The answer comes before the restart: the staged restore, and that the
  // program restarts.
  EXPECT_EQ(ok("restore_backup", {{"backupId", bundle["id"]}}),
            Json({{"restoreId", "staged-restore-id"},
                  {"restarting", true},
                  {"beforeRestoreBackupBytes", nullptr}}));
  EXPECT_EQ(restore->staged, file_of(bundle) + " | " + app_dir().string() + " | " +
                                 (db_.dir() / "Documents" / "tarsk").string());
  EXPECT_TRUE(restore->restarted);
  // Staging is told the root in use, the backups whose files exist, and
  // what the file must be (it checks its own copy).
  EXPECT_EQ(restore->current_root, docs());
  // The JSON export is among the kept backups: what counts is that the file exists, not the kind
  // of backup.
  std::vector<std::string> existing = {json_id, bundle["id"]};
  std::sort(existing.begin(), existing.end());
  EXPECT_EQ(restore->kept, existing);
  ASSERT_TRUE(restore->expected);
  EXPECT_EQ(restore->expected->size, bundle["fileSize"].get<std::int64_t>());
  EXPECT_EQ(restore->expected->sha256, bundle["checksum"].get<std::string>());
  // Three created backups and two inserted rows make 5.
  EXPECT_EQ(ok("list_backups").size(), 5u);  // nothing deleted
}

// The loop follows the last update: a disabled schedule or a zero interval
// leaves no loop; an asleep loop stops when replaced.
// A backup asked for while a restore is staged (the program is about to
// restart to apply it) is refused with a text, and writes nothing.
TEST_F(BackupCommandsTest, ABackupWhileARestoreIsStagedIsRefused) {
  // An empty folder of this name is enough for a restore to count as staged. Once it is removed,
  // the same command succeeds again below.
  fs::create_directories(app_dir() / ".pending-restore");
  EXPECT_EQ(error("create_backup", {{"format", "sqlite"}}),
            "Validation error: " + std::string(kBackupDuringRestore));
  EXPECT_EQ(ok("list_backups"), Json::array());
  fs::remove_all(app_dir() / ".pending-restore");
  EXPECT_EQ(ok("create_backup", {{"format", "sqlite"}})["version"], "sqlite");
}

TEST_F(BackupCommandsTest, UpdatesReplaceTheLoop) {
  ok("update_backup_settings", settings(true, 24, 10));
  EXPECT_TRUE(loops_settle(1));
  // `filled` tells whether the slot holds a loop, while `running_tasks` also counts a stopped one
  // that has not ended yet, so the two are checked separately.
  EXPECT_TRUE(state_->auto_backup_task.lock().filled());
  // A refused update changes nothing: the settings stay, the loop goes on.
  EXPECT_THAT(error("update_backup_settings",
                    {{"backupSettings", {{"enabled", false}, {"intervalHours", 1}}}}),
              ::testing::HasSubstr("missing field `maxCount`"));
  EXPECT_EQ(ok("get_backup_settings")["intervalHours"], 24);
  EXPECT_TRUE(state_->auto_backup_task.lock().filled());
  // Checked without waiting, unlike elsewhere: a refused update must not have touched the loop, so
  // there is nothing to settle.
  EXPECT_EQ(state_->auto_backup_task.running_tasks(), 1u);
  // The schedule is enabled here, so it is the interval of 0 alone that leaves the slot empty.
  ok("update_backup_settings", settings(true, 0, 10));
  EXPECT_TRUE(loops_settle(0));
  EXPECT_FALSE(state_->auto_backup_task.lock().filled());
  // The second update follows at once, so it may have to stop a loop that has barely begun.
  ok("update_backup_settings", settings(true, 1, 10));
  ok("update_backup_settings", settings(false, 1, 10));
  EXPECT_TRUE(loops_settle(0));
  EXPECT_EQ(ok("get_backup_settings")["enabled"], false);

  // Overlapping updates: exactly one loop remains.
  std::vector<std::thread> updates;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by copy, as the loop changes it while the threads run. The eight updates ask
    // for 10 to 17 hours; the slot's lock puts them in some order, and each stops the loop it
    // finds before starting its own.
    updates.emplace_back([this, i] {
      auto answer = call("update_backup_settings", settings(true, 10 + i, 10));
      EXPECT_EQ(answer.kind, platform::InvokeAnswer::Kind::Json) << answer.body;
    });
  }
  // All updates must be over before the count is taken; otherwise a count of 1 could be seen while
  // others had yet to start their loops.
  for (auto& update : updates) update.join();
  EXPECT_TRUE(loops_settle(1));
}

}  // namespace
}  // namespace tarsk::app
