// Local backups through the real program: the safety backup before the
// start-up move of inline images, the commands over the bridge, and backups
// cut short by SIGKILL at random moments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/base64.hpp"
#include "core/file_store.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class BackupE2eTest : public testing::ProgramTest {
 protected:
  // A bundle of a database of tens of megabytes takes seconds, and many
  // more on a machine busy with other work.
  BackupE2eTest() { command_timeout_ = std::chrono::minutes(3); }

  fs::path data() const { return home_.path() / ".tarsk"; }
  fs::path backups() const { return data() / "backups"; }

  std::string sqlite3(const fs::path& db, const std::string& sql) {
    return testing::run_command(testing::shell_quote(testing::sqlite3_cli()) + " " +
                                testing::shell_quote(db.string()) + " " + testing::shell_quote(sql))
        .output;
  }
  // Every recorded backup matches its checksum, and every bundle under a
  // final name is whole.
  void expect_backups_sound() {
    for (const auto& row : column("SELECT file_path || '|' || checksum FROM backup_manifests")) {
      const std::string path = row.substr(0, row.find('|'));
      const std::string expanded =
          path.starts_with("{{TARSK_HOME}}") ? data().string() + path.substr(14) : path;
      EXPECT_EQ(core::sha256_file(fs::path(expanded)).value_or("unreadable"),
                row.substr(row.find('|') + 1))
          << expanded;
    }
    std::error_code ec;
    for (fs::directory_iterator it(backups(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with("tarsk-backup-")) continue;
      const auto tested =
          testing::run_command("unzip -tq " + testing::shell_quote(it->path().string()));
      EXPECT_EQ(tested.exit_code, 0) << name << ": " << tested.output;
    }
  }
};

TEST_F(BackupE2eTest, AStartWithAnInlineImageBacksUpBeforeTheMove) {
  // The first start makes the database. The message goes in while the
  // program is stopped: written while it runs, a start-up scan that came
  // late on a busy machine would find it, back up and move it already.
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(run_->stop());
  const std::string png = "\x89PNG\r\n\x1a\nimage bytes";
  exec(
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('c1', 't', 'm', 'p', 1, 1);"
      "INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES ('m1', 'c1', "
      "'user', '![a](data:image/png;base64," +
      base::base64_encode(png) + ")', 1)");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(run_->wait_for("Created backup before inline media migration"));
  // The move runs on its own thread after the backup.
  EXPECT_TRUE(run_->wait_for("Historical inline media migration finished migrated=1"))
      << run_->output();

  // The safety backup went to the documents root's folder, a whole bundle
  // of the database as it was before the move.
  const Json listed = ok("list_backups");
  ASSERT_EQ(listed.size(), 1u);
  const fs::path bundle = listed[0]["filePath"].get<std::string>();
  EXPECT_EQ(bundle.parent_path(), home_.path() / "Documents" / "tarsk" / "backups");
  EXPECT_EQ(testing::run_command("unzip -tq " + testing::shell_quote(bundle.string())).exit_code,
            0);
  testing::run_command("unzip -p " + testing::shell_quote(bundle.string()) + " tarsk.db > " +
                       testing::shell_quote((home_.path() / "before.db").string()));
  EXPECT_THAT(sqlite3(home_.path() / "before.db", "SELECT content FROM messages"),
              HasSubstr("data:image/png;base64,"));
  EXPECT_THAT(column("SELECT content FROM messages")[0], StartsWith("![a](tarsk-media://stored/"));
}

TEST_F(BackupE2eTest, CommandsOverTheBridge) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(ok("list_backups"), Json::array());
  const Json made = ok("create_backup", {{"format", "sqlite"}});
  EXPECT_EQ(fs::path(made["filePath"].get<std::string>()).parent_path(), backups());
  EXPECT_EQ(ok("get_backup_settings")["backupDir"], backups().string());
  EXPECT_EQ(ok("update_backup_settings",
               {{"backupSettings", {{"enabled", true}, {"intervalHours", 24}, {"maxCount", 5}}}}),
            Json());
  EXPECT_EQ(ok("delete_backup", {{"backupId", made["id"]}}), Json());
  EXPECT_FALSE(fs::exists(made["filePath"].get<std::string>()));
}

// A format no restore knows is refused with the two that are; a backup
// folder on a read-only file system is named as such, by a local backup of
// either format and by the remote runs, which write their bundle there too.
TEST_F(BackupE2eTest, AnUnknownFormatAndAReadOnlyFolderAreRefusedInWords) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char* format : {"zip", "foo"}) {
    EXPECT_EQ(error("create_backup", {{"format", format}}),
              std::string("Validation error: Unknown backup format \"") + format +
                  "\": the formats are \"sqlite\" and \"json\"");
  }
  EXPECT_EQ(ok("list_backups"), Json::array());

  const fs::path read_only = home_.path() / "read-only";
  fs::create_directories(read_only);
  if (::mount("tmpfs", read_only.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
    GTEST_SKIP() << "a read-only tmpfs cannot be mounted here (needs root)";
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount(path.c_str()); }
  } unmount{read_only};
  save_backup_targets(read_only, "http://127.0.0.1:9");
  const std::string named = "Gateway error: Backup folder is read-only: " + read_only.string();
  EXPECT_EQ(error("create_backup", {{"format", "sqlite"}}), named);
  EXPECT_EQ(error("create_backup", {{"format", "json"}}), named);
  EXPECT_EQ(error("webdav_backup", Json::object()), named);
  EXPECT_EQ(error("s3_backup", Json::object()), named);
  EXPECT_EQ(ok("list_backups"), Json::array());
}

// A backup killed at any moment leaves the live database sound, every
// recorded backup whole, and no partial file under a backup's name; the
// next backup sweeps what the killed one left.
TEST_F(BackupE2eTest, KilledBackupsLeaveNothingBroken) {
  ASSERT_NO_FATAL_FAILURE(start());
  exec(
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('c1', 't', 'm', 'p', 1, 1);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
      "INSERT INTO messages (id, conversation_id, role, content, created_at) "
      "SELECT 'm' || i, 'c1', 'user', hex(randomblob(1500)), i FROM n");
  const auto began = std::chrono::steady_clock::now();
  ok("create_backup", {{"format", "sqlite"}});
  const auto one_backup = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> moment(0, one_backup.count() + 50);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // A request whose answer may never come: the program is killed under it.
    std::thread backup([port = info_.port, token = info_.token] {
      platform::LoopbackHttpClient client(port, std::chrono::seconds(60));
      platform::HttpCall request;
      request.method = "POST";
      request.target = "/ipc/create_backup";
      request.headers = {{"Authorization", "Bearer " + token},
                         {"Content-Type", "application/json"}};
      request.body = R"({"format":"sqlite"})";
      (void)client.send(request);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    run_->kill();
    backup.join();
    EXPECT_EQ(sqlite3(data() / "tarsk.db", "PRAGMA integrity_check"), "ok\n");
    expect_backups_sound();
    ASSERT_NO_FATAL_FAILURE(start());
  }
  // A backup sweeps what the killed ones left, and its own folder of
  // temporaries goes with its last file.
  ok("create_backup", {{"format", "sqlite"}});
  EXPECT_FALSE(fs::exists(backups() / ".tarsk-temporaries"));
  expect_backups_sound();
}

}  // namespace
}  // namespace tarsk
