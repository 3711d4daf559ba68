#include "app/commands/backup/remote_sync_status.hpp"

#include <gtest/gtest.h>

#include "core/db.hpp"
#include "core/pending_restore/staging.hpp"
#include "core/repo/settings_store.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;

// A WebDAV run a restore cut short: staging writes it into the restored
// database as running, and the first start on that database records it
// failed at the time it began (a run of this process is left alone).
TEST(RemoteSyncStatusTest, ARunTheRestoreCutIsRecordedFailedAtTheNextStart) {
  tarsk::testing::TempDir dir;
  const fs::path source = dir / "backup.db";
  fs::copy_file(core::db_testing::migrated_template_file(), source);
  fs::create_directories(dir / "docs");
  core::pending_restore::StagingContext context;
  context.cut_backup_runs = {{"webdav", "2026-03-01T10:00:00+00:00"}};
  ASSERT_TRUE(
      core::pending_restore::stage_pending_restore(source, dir / "home", dir / "docs", context));
  auto db = core::DbPool::connect(dir / "home/.pending-restore/payload/tarsk.db");
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(core::get_setting(*db, "webdav_sync_running").value(),
            std::optional<std::string>("2026-03-01T10:00:00+00:00 cut-by-restore"));
  record_interrupted_remote_run(*db, "webdav", "WebDAV");
  EXPECT_EQ(core::get_setting(*db, "webdav_last_sync_status").value(),
            std::optional<std::string>("failed"));
  EXPECT_EQ(core::get_setting(*db, "webdav_last_sync_time").value(),
            std::optional<std::string>("2026-03-01T10:00:00+00:00"));
  EXPECT_EQ(core::get_setting(*db, "webdav_sync_running").value(), std::optional<std::string>(""));
  // This process's own run is not an interrupted one.
  RemoteRunRecord running(*db, "s3");
  record_interrupted_remote_run(*db, "s3", "S3");
  EXPECT_EQ(core::get_setting(*db, "s3_last_sync_status").value(), std::nullopt);
}

}  // namespace
}  // namespace tarsk::app
