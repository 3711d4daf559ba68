#include "app/commands/backup/backup_runs.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;

// A restore waits for the backups running to end; one that runs on past the
// wait is stopped (its own stop, which the run heeds), told so, and named
// when it is a remote run; from the restore on, no backup begins.
TEST(BackupRunsTest, ARestoreWaitsForTheBackupsRunningThenStopsAndNamesThem) {
  tarsk::testing::TempDir home;
  // One that ends on its own within the wait: nothing cut.
  {
    auto quick = BackupRun::begin(home.path(), "local");
    ASSERT_TRUE(quick);
    std::thread ends([run = std::make_unique<BackupRun>(std::move(*quick))]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      run.reset();
    });
    const BackupsHeldForRestore held(std::chrono::seconds(30));
    EXPECT_TRUE(held.cut().empty());
    ends.join();
  }
  // Ones that run until stopped: each sees its stop, the remote one named.
  std::stop_source caller;
  auto remote = BackupRun::begin(home.path(), "webdav");
  auto local = BackupRun::begin(home.path(), "local");
  ASSERT_TRUE(remote && local);
  const std::stop_token remote_stop = remote->joined(caller.get_token());
  const std::stop_token local_stop = local->joined({});
  std::promise<bool> remote_cut, local_cut;
  auto remote_done = remote_cut.get_future();
  auto local_done = local_cut.get_future();
  std::thread remote_run([run = std::move(*remote), remote_stop, &remote_cut]() mutable {
    while (!remote_stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    remote_cut.set_value(run.cut_by_restore());
  });
  std::thread local_run([run = std::move(*local), local_stop, &local_cut]() mutable {
    while (!local_stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    local_cut.set_value(run.cut_by_restore());
  });
  {
    const BackupsHeldForRestore held(std::chrono::milliseconds(20));
    ASSERT_EQ(held.cut().size(), 1u);
    EXPECT_EQ(held.cut()[0].service, "webdav");
    EXPECT_FALSE(held.cut()[0].started_at.empty());
    auto refused = BackupRun::begin(home.path(), "s3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Validation error: " + std::string(kBackupDuringRestore));
  }
  remote_run.join();
  local_run.join();
  EXPECT_TRUE(remote_done.get());
  EXPECT_TRUE(local_done.get());
  // The restore gone (it could not be staged), backups begin again; the
  // caller's own stop still stops one, which no restore cut.
  auto again = BackupRun::begin(home.path(), "webdav");
  ASSERT_TRUE(again);
  std::stop_source own;
  const std::stop_token stop = again->joined(own.get_token());
  own.request_stop();
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_FALSE(again->cut_by_restore());
}

}  // namespace
}  // namespace tarsk::app
