/*
 * Exercises the start tasks against a real settings database and temporary folders. The fixture
 * redirects the home and documents folders into the test's directory, `change` edits the stored
 * settings, and `settles` waits for a slot to reach a number of running loops. The tests call the
 * start functions directly, so the slot checks that follow need no worker pool. Where a loop does
 * its work in the background, they poll up to a deadline instead of expecting the result at once.
 */
#include "app/startup/backup_start_tasks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/commands/backup/backup_commands.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/time.hpp"
#include "core/backup/backup_temporaries.hpp"
#include "core/repo/settings_store.hpp"
#include "core/storage_paths.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;

class BackupStartTasksTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function; the wrapper stops this
    // one too, before it uses a database that may not be there.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    const std::string profile = db_.dir().path().string();
    // HOME is the one name that gets an answer, so lookups through this provider cannot reach the
    // real folders of whoever runs the tests. The lambda holds its own copy of the path because
    // the provider outlives SetUp.
    core::set_known_folders_for_testing(std::make_shared<core::EnvironmentKnownFolders>(
        [profile](const char* name) -> std::optional<std::string> {
          if (std::string_view(name) == "HOME") return profile;
          return std::nullopt;
        }));
    core::set_documents_root_override(db_.dir() / "docs");
  }
  void TearDown() override {
    // Both overrides outlast the fixture object, so without this reset a later test would be
    // pointed at this test's directory.
    core::set_documents_root_override(std::nullopt);
    core::set_known_folders_for_testing(nullptr);
  }

  // Loads, edits and stores the whole settings record, so edits add up within a test: a flag set
  // by one call is still set in the next unless that call changes it.
  void change(const std::function<void(core::AppSettings&)>& edit) {
    auto settings = core::load_settings(db_.pool()).value();
    edit(settings);
    ASSERT_TRUE(core::store_settings(db_.pool(), settings));
  }
  // A loop starts and ends on its own time, so the count is polled every 5 ms. Giving up after 30
  // seconds turns a stuck loop into a failed expectation instead of a hang.
  static bool settles(const BackgroundTaskSlot& slot, std::size_t running) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (slot.running_tasks() != running) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// The sweep looks in the configured backup folder, the default one and the
// documents root's, and takes only the temporaries of runs that are over.
TEST_F(BackupStartTasksTest, TheSweepTakesTheLeftoversOfEveryBackupFolder) {
  const std::filesystem::path configured = db_.dir() / "my backups";
  change([&](core::AppSettings& s) { s.backup_dir = configured.string(); });
  const std::filesystem::path folders[] = {configured, state_->app_dir / "backups",
                                           db_.dir() / "docs" / "backups"};
  for (const auto& folder : folders) {
    // Each of the three folders gets one leftover to be removed and one ordinary archive that has
    // to stay, which is where the 3 in the log line comes from.
    tarsk::testing::write_file(
        core::backup_temporaries_dir(folder) / "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d.zip", "left");
    tarsk::testing::write_file(folder / "kept.zip", "the user's");
  }
  // Has to exist before the sweep: it claims a temporary in the same folder as a leftover, so the
  // test can tell claimed from unclaimed.
  auto in_use = core::BackupTemporaries::begin(configured);
  ASSERT_TRUE(in_use);
  tarsk::testing::write_file(in_use->bundle(), "uploading");
  tarsk::testing::LogCapture log;
  sweep_backup_leftovers(*state_);
  EXPECT_THAT(log.starting_with("Removed "),
              ::testing::ElementsAre("Removed 3 backup temporaries left by an earlier run"));
  // The temporaries folder stays here because it still holds the claimed bundle. In the other two
  // folders the sweep leaves nothing inside it, and the folder itself goes too.
  EXPECT_THAT(tarsk::testing::names_in(configured),
              ::testing::UnorderedElementsAre("kept.zip", ".tarsk-temporaries"));
  EXPECT_TRUE(std::filesystem::exists(in_use->bundle()));
  for (const auto& folder : {folders[1], folders[2]})
    EXPECT_THAT(tarsk::testing::names_in(folder), ::testing::ElementsAre("kept.zip"));
}

TEST_F(BackupStartTasksTest, TheLocalScheduleStartsOnlyWhenOn) {
  start_auto_backup(*state_);  // defaults: off
  EXPECT_FALSE(state_->auto_backup_task.lock().filled());
  // Switched on with a zero interval, so that only the interval check can keep the loop from
  // starting.
  change([](core::AppSettings& s) {
    s.auto_backup_enabled = true;
    s.auto_backup_interval_hours = 0;
  });
  start_auto_backup(*state_);
  EXPECT_FALSE(state_->auto_backup_task.lock().filled());

  // On, with the newest backup 30 hours old: the first run comes at once.
  change([](core::AppSettings& s) {
    s.auto_backup_interval_hours = 24;
    s.backup_dir = "{{DOCUMENTS}}/auto";
  });
  // The row is 30 * 3600 = 108000 seconds old against an interval of 86400, so the next backup is
  // 21600 seconds overdue.
  db_.exec(
      "INSERT INTO backup_manifests (id, version, created_at, checksum, source_app_version) "
      "VALUES ('old', 'json', '" +
      base::time::format_sqlite_utc(base::time::now_unix_seconds() - 30 * 3600) +
      "', 'c', '0.0.1')");
  // Installed before the start, or the loop could log its line before anyone listens.
  tarsk::testing::LogCapture log(base::log::Level::Info);
  start_auto_backup(*state_);
  EXPECT_TRUE(state_->auto_backup_task.lock().filled());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (log.starting_with("Auto-backup created").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Fatal on purpose: the next line indexes the first entry, which would not exist after a
  // timeout.
  ASSERT_EQ(log.lines_starting_with("Auto-backup created").size(), 1u);
  EXPECT_EQ(log.lines_starting_with("Auto-backup created")[0].target, "tarsk_lib");
  // The setting is expanded for the loop, yet the recorded path carries the placeholder again. The
  // id condition leaves out the row inserted above.
  EXPECT_EQ(db_.value("SELECT file_path LIKE '{{DOCUMENTS}}/auto/tarsk-backup-%' FROM "
                      "backup_manifests WHERE id != 'old'"),
            "1");
}

// A loop a command put into the slot first stays; the start task adds none.
TEST_F(BackupStartTasksTest, AFilledSlotIsLeftAlone) {
  change([](core::AppSettings& s) { s.auto_backup_enabled = true; });
  // Turns true only once the loop is told to stop, so a false value after start_auto_backup shows
  // that the first loop was not replaced.
  std::atomic<bool> stopped{false};
  state_->auto_backup_task.lock().start([&](std::stop_token stop) {
    wait_for_stop(stop, std::chrono::hours(1));
    stopped = true;
  });
  start_auto_backup(*state_);
  EXPECT_TRUE(settles(state_->auto_backup_task, 1));
  EXPECT_FALSE(stopped);
  state_->auto_backup_task.lock().stop();
  // The loop body writes to a local of this test, so its end has to be seen before the test
  // returns.
  EXPECT_TRUE(settles(state_->auto_backup_task, 0));
}

// The start task and a settings update at once: one loop remains.
TEST_F(BackupStartTasksTest, AStartTaskAndAnUpdateLeaveOneLoop) {
  add_commands(backup_commands());
  change([](core::AppSettings& s) { s.auto_backup_enabled = true; });
  // Which side takes the slot's lock first varies from run to run; repeating the race gives both
  // orders a chance to occur.
  for (int round = 0; round < 10; ++round) {
    std::thread start([this] { start_auto_backup(*state_); });
    auto answer =
        call("update_backup_settings",
             {{"backupSettings", {{"enabled", true}, {"intervalHours", 48}, {"maxCount", 3}}}});
    EXPECT_EQ(answer.kind, platform::InvokeAnswer::Kind::Json) << answer.body;
    start.join();
    // Waits for the count because a loop that was replaced may need a moment to end.
    EXPECT_TRUE(settles(state_->auto_backup_task, 1)) << round;
    state_->auto_backup_task.lock().stop();
  }
}

TEST_F(BackupStartTasksTest, RemoteLoopsStartWithTheirFirstDelay) {
  std::mutex mutex;
  std::vector<std::string> started;
  // Stands in for a sync service: it notes the interval, the first delay and the first key byte it
  // was handed, then returns a body that only waits.
  const RemoteSyncLoop loop = [&](RemoteSyncStart start) -> BackgroundTaskBody {
    std::lock_guard lock(mutex);
    started.push_back(std::to_string(start.interval_minutes) + " " +
                      std::to_string(start.first_delay_seconds) + " " +
                      std::to_string(start.master_key->bytes()[0]));
    return [](std::stop_token stop) { wait_for_stop(stop, std::chrono::hours(1)); };
  };

  start_webdav_sync(*state_, nullptr);  // no WebDAV in this build: nothing starts
  // Two refusals at once: WebDAV is on but will get a null loop, while S3 gets a loop but is
  // switched off with a valid interval.
  change([](core::AppSettings& s) {
    s.webdav_sync_enabled = true;
    s.webdav_sync_interval_minutes = 60;
    s.s3_sync_enabled = false;
    s.s3_sync_interval_minutes = 60;
  });
  start_webdav_sync(*state_, nullptr);
  start_s3_sync(*state_, loop);
  EXPECT_FALSE(state_->webdav_sync_task.lock().filled());
  EXPECT_FALSE(state_->s3_sync_task.lock().filled());

  // The formatter takes nanoseconds, hence the factor of a billion on the seconds.
  const std::string fifteen_minutes_ago =
      base::time::format_rfc3339_utc((base::time::now_unix_seconds() - 900) * 1'000'000'000);
  ASSERT_TRUE(core::set_setting(db_.pool(), "webdav_last_sync_time", fifteen_minutes_ago));
  start_webdav_sync(*state_, loop);
  EXPECT_TRUE(state_->webdav_sync_task.lock().filled());
  ASSERT_EQ(started.size(), 1u);
  // 60 minutes are 3600 seconds, and 900 have passed, which leaves 2700. The pattern accepts down
  // to 2690 for time spent between writing the setting and reading it.
  EXPECT_THAT(started[0], ::testing::MatchesRegex("60 (2700|2699|269[0-9]) 90"));  // key byte 0x5a
  start_webdav_sync(*state_, loop);  // filled: nothing more
  EXPECT_EQ(started.size(), 1u);
}

}  // namespace
}  // namespace tarsk::app
