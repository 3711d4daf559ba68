// WebDAV backups through the real program against `rclone serve webdav`:
// the target saved (its password only sealed), checked, backed up, listed,
// restored through the restart and deleted; the status rows; the schedule
// restarted; and the start-up scheduler's first delay counted from the
// last run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/time.hpp"
#include "tests/e2e_support/data_set.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kPassword = "webdav-pass-7f3a9c";

class WebDavE2eTest : public testing::ProgramTest {
 protected:
  WebDavE2eTest() { command_timeout_ = std::chrono::minutes(2); }

  // Starts the server but not the program: the tests call start() themselves, as one of them has
  // to stop the program, change its settings and start it again.
  void SetUp() override {
    ASSERT_FALSE(testing::rclone_program().empty()) << "rclone is not installed (scripts/setup)";
    fs::create_directories(served_.path());
    rclone_ = testing::ProxyProcess::start_rclone_webdav(testing::rclone_program(),
                                                         {served_.path(), "me", kPassword, {}, {}});
    ASSERT_NE(rclone_, nullptr);
  }

  fs::path data() const { return home_.path() / ".tarsk"; }
  fs::path images() const { return home_.path() / "Documents" / "tarsk" / "images"; }
  // The folder on disk behind the target's path /backups/. It is not made here; the first test
  // expects to find it after the connection check.
  fs::path remote() const { return served_.path() / "backups"; }
  Json target() const {
    return {{"host", "http://127.0.0.1:" + std::to_string(rclone_->port())},
            {"username", "me"},
            {"password", kPassword},
            {"path", "/backups/"},
            {"acceptInvalidCerts", false}};
  }

  void run_sql(const std::string& sql) {
    ASSERT_NO_FATAL_FAILURE(testing::run_program_sql(data(), sql));
  }
  std::vector<std::string> values(const std::string& sql) {
    return testing::program_values(data(), sql);
  }
  void write_set(int rows, const std::string& bytes) {
    ASSERT_NO_FATAL_FAILURE(testing::write_data_set(data(), images(), rows, bytes));
  }
  std::string messages() { return values("SELECT count(*) FROM messages").at(0); }

  // Looks every 50 ms until the folder holds at least count names, and gives false at the
  // deadline. The folder may not exist yet, so that is asked before its names are read. Any name
  // counts, not just a bundle's.
  bool wait_for_remote_files(std::size_t count, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(remote()) && testing::names_in(remote()).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Declared before rclone_ and so destroyed after it, since members go in reverse order: the
  // served folder outlives the object that holds the server process.
  testing::TempDir served_;
  std::unique_ptr<testing::ProxyProcess> rclone_;
};

TEST_F(WebDavE2eTest, SaveCheckBackUpListRestoreAndDelete) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(ok("save_webdav_config", {{"config", target()}}), Json());
  EXPECT_EQ(ok("get_webdav_config"), target());
  EXPECT_EQ(ok("webdav_check_connection", {{"config", target()}}), Json(true));
  EXPECT_TRUE(fs::is_directory(remote()));

  write_set(5, "backed-up image");
  const std::string file = ok("webdav_backup");
  EXPECT_EQ(ok("get_webdav_sync_status")["lastSyncStatus"], "success");
  const Json listed = ok("webdav_list_backups");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["fileName"], file);
  EXPECT_EQ(listed[0]["size"], static_cast<std::int64_t>(fs::file_size(remote() / file)));
  EXPECT_TRUE(testing::names_in(data() / "backups").empty());

  // Other rows and other image bytes than in the backed-up set, so that 5 messages and the old
  // image after the restore show that both came back from the bundle.
  write_set(9, "later image");
  ASSERT_EQ(messages(), "9");
  // The restore answers once it is staged, and the program restarts.
  std::optional<int> status;
  // The call runs in a thread of its own because the test has to follow the restart meanwhile.
  // That thread fills in status, so it is read after the join.
  std::thread restore = post_in_background("webdav_restore", {{"fileName", file}}, &status);
  ASSERT_TRUE(await_restart(info_.token, "get_webdav_sync_status")) << run_->output();
  restore.join();
  EXPECT_EQ(status, std::optional<int>(200));
  EXPECT_TRUE(run_->wait_for("Pending restore applied before database startup")) << run_->output();
  EXPECT_EQ(messages(), "5");
  EXPECT_EQ(testing::read_file(images() / "a.png"), "backed-up image");
  EXPECT_EQ(values("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Of the download nothing stays; the home the restore replaced is kept as
  // a local backup, and listed.
  ASSERT_TRUE(run_->wait_for("Kept the data a restore replaced as a backup")) << run_->output();
  const auto kept = testing::names_in(data() / "backups");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("tarsk-backup-before-restore-")) << kept[0];
  EXPECT_EQ(ok("list_backups").size(), 1u);
  // The restored database holds the target too; the remote bundle stays.
  EXPECT_EQ(ok("webdav_list_backups").size(), 1u);

  EXPECT_EQ(ok("webdav_delete_backup", {{"fileName", file}}), Json());
  EXPECT_EQ(ok("webdav_list_backups"), Json::array());
  EXPECT_EQ(ok("restart_webdav_sync"), Json());
  EXPECT_EQ(ok("restart_webdav_sync"), Json());
  expect_secret_nowhere(kPassword);
}

TEST_F(WebDavE2eTest, StartUpSchedulesTheFirstRunFromTheLastOne) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(ok("save_webdav_config", {{"config", target()}}), Json());
  ASSERT_TRUE(run_->stop());
  // 20 * 60 is 1200 seconds, taken off the current time before the product turns seconds into the
  // nanoseconds that the formatter is given.
  const std::string twenty_minutes_ago =
      base::time::format_rfc3339_utc((base::time::now_unix_seconds() - 20 * 60) * 1'000'000'000LL);
  // Called while the program is stopped, so that the next start finds the new values. OR REPLACE
  // lets the second call overwrite the first one's interval; the time of the last run is the same
  // string in both.
  const auto schedule = [&](int interval_minutes) {
    run_sql(
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('webdav_sync_enabled', 'true'), "
        "('webdav_sync_interval_minutes', '" +
        std::to_string(interval_minutes) +
        "'), "
        "('webdav_last_sync_time', '" +
        twenty_minutes_ago + "')");
  };

  // 60 minutes, the last run 20 minutes ago: the first run is 40 minutes out.
  schedule(60);
  ASSERT_NO_FATAL_FAILURE(start());
  // Five seconds without a file show that the run does not come at once; they do not measure the
  // 40 minutes.
  EXPECT_FALSE(wait_for_remote_files(1, std::chrono::seconds(5)));
  ASSERT_TRUE(run_->stop());

  // 20 minutes, the last run 20 minutes ago: it runs at once.
  schedule(20);
  ASSERT_NO_FATAL_FAILURE(start());
  // A name in the folder shows that the run has begun to write there, not that the bundle is
  // whole; the log line awaited next marks its completion.
  EXPECT_TRUE(wait_for_remote_files(1, std::chrono::seconds(60))) << run_->output();
  EXPECT_TRUE(run_->wait_for("WebDAV auto-sync completed: tarsk-backup-", std::chrono::seconds(60)))
      << run_->output();
}

}  // namespace
}  // namespace tarsk
