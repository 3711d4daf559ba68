#include "app/commands/backup/backup_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/commands/backup/backup_restore.hpp"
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
  core::Result<void> stage(const fs::path& bundle, const fs::path& app_dir,
                           const fs::path& fallback,
                           const core::pending_restore::StagingContext& context) override {
    staged = bundle.string() + " | " + app_dir.string() + " | " + fallback.string();
    current_root = context.current_documents_root;
    for (const auto& row : context.kept_backups) kept.push_back(row.id);
    std::sort(kept.begin(), kept.end());
    return {};
  }
  std::optional<fs::path> current_root;
  std::vector<std::string> kept;
  void restart(const AppHandle&) override { restarted = true; }
  std::string staged;
  bool restarted = false;
};

class BackupCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_app(".tarsk"));
    const std::string profile = db_.dir().path().string();
    core::set_known_folders_for_testing(std::make_shared<core::EnvironmentKnownFolders>(
        [profile](const char* name) -> std::optional<std::string> {
          if (std::string_view(name) == "HOME") return profile;
          return std::nullopt;
        }));
    core::set_documents_root_override(docs());
    add_commands(backup_commands());
  }
  void TearDown() override {
    core::set_documents_root_override(std::nullopt);
    core::set_known_folders_for_testing(nullptr);
  }

  fs::path docs() const { return db_.dir() / "docs"; }
  fs::path app_dir() const { return db_.dir() / ".tarsk"; }
  Json settings(bool enabled, std::uint32_t hours, std::uint32_t count, Json dir = nullptr) {
    return {{"backupSettings",
             {{"enabled", enabled},
              {"intervalHours", hours},
              {"maxCount", count},
              {"backupDir", dir}}}};
  }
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
  EXPECT_EQ(db_.value("SELECT value FROM settings WHERE key = 'backup_dir'"),
            "\"{{DOCUMENTS}}/mine\"");
  EXPECT_EQ(
      ok("get_backup_settings"),
      Json(
          {{"enabled", false}, {"intervalHours", 6}, {"maxCount", 3}, {"backupDir", inside_docs}}));

  ok("update_backup_settings", settings(false, 6, 3, ""));
  EXPECT_EQ(ok("get_backup_settings")["backupDir"], "");
  ok("update_backup_settings", settings(false, 6, 3));
  EXPECT_EQ(ok("get_backup_settings")["backupDir"], (app_dir() / "backups").string());
}

TEST_F(BackupCommandsTest, SettingsArgumentsAreReadStrictly) {
  const std::string prefix = "invalid args `backupSettings` for command `update_backup_settings`: ";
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
  EXPECT_THAT(keys, ElementsAre("id", "version", "createdAt", "encrypted", "checksum",
                                "objectCountsJson", "sourceAppVersion", "filePath", "fileSize"));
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
  EXPECT_EQ(error("batch_delete_backups", {{"backupIds", {a, "x", b}}}),
            "Not found: BackupManifest x");
  EXPECT_EQ(ok("list_backups").size(), 1u);
  EXPECT_FALSE(fs::exists(bundle["filePath"].get<std::string>()));
  EXPECT_EQ(ok("batch_delete_backups", {{"backupIds", Json::array()}}), Json());
  EXPECT_EQ(ok("delete_backup", {{"backupId", b}}), Json());
  EXPECT_EQ(error("delete_backup", {{"backupId", b}}), "Not found: BackupManifest " + b);
  EXPECT_EQ(ok("list_backups"), Json::array());
}

TEST_F(BackupCommandsTest, CreateReportsAnUnwritableFolder) {
  tarsk::testing::write_file(db_.dir() / "a-file", "x");
  ok("update_backup_settings", settings(false, 24, 10, (db_.dir() / "a-file" / "b").string()));
  EXPECT_THAT(error("create_backup", {{"format", "sqlite"}}),
              StartsWith("Gateway error: Failed to create backup directory: "));
}

TEST_F(BackupCommandsTest, RestoreChecksTheBackupThenStagesAndRestarts) {
  const Json json_backup = ok("create_backup", {{"format", "json"}});
  const std::string json_id = json_backup["id"];
  const Json bundle = ok("create_backup", {{"format", "sqlite"}});
  // Bundles whose file no longer is what their row records.
  const Json truncated = ok("create_backup", {{"format", "sqlite"}});
  const Json changed = ok("create_backup", {{"format", "sqlite"}});
  const Json removed = ok("create_backup", {{"format", "sqlite"}});
  const auto file_of = [](const Json& made) { return made["filePath"].get<std::string>(); };
  fs::resize_file(file_of(truncated), 0);
  std::string bytes = tarsk::testing::read_file(file_of(changed));
  bytes[bytes.size() / 2] ^= 1;
  tarsk::testing::write_file(file_of(changed), bytes);
  fs::remove(file_of(removed));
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
      {truncated["id"], "Validation error: Backup file " + file_of(truncated) +
                            " is 0 bytes, but its record says " +
                            std::to_string(truncated["fileSize"].get<std::int64_t>())},
      {changed["id"], "Validation error: Backup file " + file_of(changed) +
                          " does not match its recorded checksum"},
      {removed["id"], "Not found: Restore source not found: " + file_of(removed)},
      {bundle["id"], "Gateway error: Restore is not available in this build"},
  };
  for (const auto& c : refusals) EXPECT_EQ(error("restore_backup", {{"backupId", c.id}}), c.error);

  auto restore = std::make_shared<RecordingRestore>();
  states_.manage<BackupRestore>(restore);
  call("restore_backup", {{"backupId", bundle["id"]}});
  EXPECT_EQ(restore->staged, file_of(bundle) + " | " + app_dir().string() + " | " +
                                 (db_.dir() / "Documents" / "tarsk").string());
  EXPECT_TRUE(restore->restarted);
  // Staging is told the root in use and the backups whose files exist.
  EXPECT_EQ(restore->current_root, docs());
  std::vector<std::string> existing = {json_id, bundle["id"], truncated["id"], changed["id"]};
  std::sort(existing.begin(), existing.end());
  EXPECT_EQ(restore->kept, existing);
  EXPECT_EQ(ok("list_backups").size(), 7u);  // nothing deleted
}

// The loop follows the last update: a disabled schedule or a zero interval
// leaves no loop; an asleep loop stops when replaced.
TEST_F(BackupCommandsTest, UpdatesReplaceTheLoop) {
  ok("update_backup_settings", settings(true, 24, 10));
  EXPECT_TRUE(loops_settle(1));
  EXPECT_TRUE(state_->auto_backup_task.lock().filled());
  // A refused update changes nothing: the settings stay, the loop goes on.
  EXPECT_THAT(error("update_backup_settings",
                    {{"backupSettings", {{"enabled", false}, {"intervalHours", 1}}}}),
              ::testing::HasSubstr("missing field `maxCount`"));
  EXPECT_EQ(ok("get_backup_settings")["intervalHours"], 24);
  EXPECT_TRUE(state_->auto_backup_task.lock().filled());
  EXPECT_EQ(state_->auto_backup_task.running_tasks(), 1u);
  ok("update_backup_settings", settings(true, 0, 10));
  EXPECT_TRUE(loops_settle(0));
  EXPECT_FALSE(state_->auto_backup_task.lock().filled());
  ok("update_backup_settings", settings(true, 1, 10));
  ok("update_backup_settings", settings(false, 1, 10));
  EXPECT_TRUE(loops_settle(0));
  EXPECT_EQ(ok("get_backup_settings")["enabled"], false);

  // Overlapping updates: exactly one loop remains.
  std::vector<std::thread> updates;
  for (int i = 0; i < 8; ++i) {
    updates.emplace_back([this, i] {
      auto answer = call("update_backup_settings", settings(true, 10 + i, 10));
      EXPECT_EQ(answer.kind, platform::InvokeAnswer::Kind::Json) << answer.body;
    });
  }
  for (auto& update : updates) update.join();
  EXPECT_TRUE(loops_settle(1));
}

}  // namespace
}  // namespace tarsk::app
