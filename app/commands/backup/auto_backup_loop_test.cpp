/*
 * Runs the real loops on threads against a migrated test database and judges them by the captured
 * log, the manifest rows and the files in the backup folder. The tests wait for a number of log
 * lines rather than for a length of time, then stop the loop and look at what it left. In most of
 * them a `jthread` in an inner scope does the stopping: its destructor requests the stop and
 * joins, so the checks after the scope run with no loop at work.
 */
#include "app/commands/backup/auto_backup_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/repo/settings_store.hpp"
#include "core/storage_paths.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::LogCapture;
using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Loops run with intervals of a second; each test waits for the runs it
// needs (with a generous deadline), then stops the loop.
class AutoBackupLoopTest : public core::db_testing::MigratedDatabaseTest {
 protected:
  // The documents root is overridden to a folder of this test's own, and `TearDown` clears the
  // override so that it does not carry over to the next test.
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    core::set_documents_root_override(dir() / "docs");
  }
  void TearDown() override { core::set_documents_root_override(std::nullopt); }

  // The fields are filled by position: the interval is fixed at 1 second, between the home folder
  // and the first delay. With `app` as the home folder, the default backup folder is
  // `app/backups`.
  AutoBackupSchedule schedule(std::uint64_t first_delay, std::uint32_t keep) const {
    return {pool(), dir() / "app", 1, first_delay, keep};
  }
  // Waits until `log` holds `count` lines beginning with `prefix`.
  static bool lines_reach(const LogCapture& log, std::string_view prefix, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // More lines than asked for also satisfy the wait, since a loop may log again between two
    // looks. A timeout is returned as false, so callers assert on the result.
    while (log.starting_with(prefix).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::size_t backups_in(const fs::path& folder) const {
    // A missing folder sets `ec` and counts as 0. Entries of any kind are counted, so a temporary
    // file left behind would show up in the number.
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
};

TEST_F(AutoBackupLoopTest, RunsAtOnceThenEveryIntervalAndPrunes) {
  LogCapture log(base::log::Level::Info);
  {
    std::jthread loop(
        [s = schedule(0, 2)](std::stop_token stop) { auto_backup_loop_task(stop, s); });
    // The third success line is logged before that run prunes. Leaving the scope joins the loop,
    // so that pruning is over when the rows and files are counted.
    ASSERT_TRUE(lines_reach(log, "Auto-backup created successfully", 3));
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM backup_manifests"), "2");
  EXPECT_EQ(backups_in(dir() / "app/backups"), 2u);
  for (const auto& line : log.lines_starting_with("Auto-backup")) {
    EXPECT_EQ(line.target, "tarsk_lib::commands::backup");
  }
}

// A keep count of 0 means no limit, never "delete every backup".
TEST_F(AutoBackupLoopTest, KeepZeroPrunesNothing) {
  exec(
      "INSERT INTO backup_manifests (id, version, checksum, source_app_version) "
      "VALUES ('by-hand', 'json', 'c', '0.0.1')");
  LogCapture log(base::log::Level::Info);
  {
    std::jthread loop(
        [s = schedule(0, 0)](std::stop_token stop) { auto_backup_loop_task(stop, s); });
    ASSERT_TRUE(lines_reach(log, "Auto-backup created successfully", 2));
  }
  // Two awaited runs plus the row inserted by hand make 3; a further run may finish before the
  // stop, hence "at least".
  EXPECT_GE(std::stoi(value("SELECT COUNT(*) FROM backup_manifests")), 3);
  EXPECT_EQ(value("SELECT COUNT(*) FROM backup_manifests WHERE id = 'by-hand'"), "1");
}

// The folder is read at every run; a failing run is logged and the loop
// goes on.
TEST_F(AutoBackupLoopTest, FailuresAreLoggedAndTheLoopGoesOn) {
  // A regular file stands where a parent folder is needed, so creating `a-file/sub` fails.
  tarsk::testing::write_file(dir() / "a-file", "x");
  auto settings = core::load_settings(pool()).value();
  settings.backup_dir = (dir() / "a-file" / "sub").string();
  ASSERT_TRUE(core::store_settings(pool(), settings));
  LogCapture log(base::log::Level::Info);
  {
    std::jthread loop(
        [s = schedule(0, 3)](std::stop_token stop) { auto_backup_loop_task(stop, s); });
    // The second failure shows that the loop outlived the first. The setting is then changed under
    // the same running loop, so the success that follows is possible only if the folder is read
    // again.
    ASSERT_TRUE(lines_reach(log, "Auto-backup failed: ", 2));
    settings.backup_dir = (dir() / "moved").string();
    ASSERT_TRUE(core::store_settings(pool(), settings));
    ASSERT_TRUE(lines_reach(log, "Auto-backup created successfully", 1));
  }
  EXPECT_THAT(log.starting_with("Auto-backup failed: "),
              Each(StartsWith("Auto-backup failed: Gateway error: Failed to create backup "
                              "directory: ")));
  EXPECT_EQ(log.lines_starting_with("Auto-backup failed: ")[0].level, base::log::Level::Warn);
  EXPECT_GE(backups_in(dir() / "moved"), 1u);
}

// The start-up loop keeps the folder it was given and logs its own lines.
TEST_F(AutoBackupLoopTest, TheStartUpLoopWritesWhereItWasToldAndSaysSo) {
  LogCapture log(base::log::Level::Info);
  {
    std::jthread loop(
        [s = schedule(0, 1), folder = (dir() / "fixed").string()](std::stop_token stop) {
          startup_auto_backup_loop_task(stop, s, folder);
        });
    // This prefix also matches the other loop's "Auto-backup created successfully", so the exact
    // message is compared below.
    ASSERT_TRUE(lines_reach(log, "Auto-backup created", 2));
  }
  const auto lines = log.lines_starting_with("Auto-backup");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.target, "tarsk_lib");
    EXPECT_EQ(line.message, "Auto-backup created");
  }
  // With a keep count of 1, the pruning after the second run removes the first bundle.
  EXPECT_EQ(backups_in(dir() / "fixed"), 1u);
}

// Asleep before its first run, a loop ends as soon as it is stopped, having
// written nothing and logged nothing.
TEST_F(AutoBackupLoopTest, AStopWhileAsleepEndsTheLoop) {
  LogCapture log(base::log::Level::Info);
  std::stop_source stop;
  std::thread loop(
      [s = schedule(7200, 1), token = stop.get_token()] { auto_backup_loop_task(token, s); });
  // Gives the thread time to enter its first wait. That wait is 7200 seconds, 240 times the 30
  // allowed below, so a pass means the stop cut it short.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
  EXPECT_EQ(value("SELECT COUNT(*) FROM backup_manifests"), "0");
  EXPECT_THAT(log.starting_with("Auto-backup"), IsEmpty());
}

}  // namespace
}  // namespace tarsk::app
