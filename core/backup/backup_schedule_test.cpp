/*
 * Checks the delay calculation with fixed times, then the two database lookups against the real
 * clock, where a range is accepted in place of one value.
 */
#include "core/backup/backup_schedule.hpp"

#include <gtest/gtest.h>

#include "core/repo/settings_store.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

using base::time::UnixTime;

constexpr std::uint64_t kDay = 24 * 3600;

TEST(BackupScheduleTest, FirstDelayKeepsTheRhythm) {
  // The half second matters: a last run at 999,990.9 is 9.6 seconds ago, which counts as 9 and
  // gives kDay − 9.
  const UnixTime now{1'000'000, 500'000'000};
  const struct {
    const char* name;
    std::optional<UnixTime> last_run;
    std::uint64_t expected;
  } cases[] = {
      {"newest 2 h ago", UnixTime{1'000'000 - 7200, 500'000'000}, kDay - 7200},
      {"newest 30 h ago", UnixTime{1'000'000 - 30 * 3600, 0}, 0},
      {"exactly one interval ago", UnixTime{1'000'000 - kDay, 500'000'000}, 0},
      {"a fraction short of a second", UnixTime{1'000'000 - 10, 900'000'000}, kDay - 9},
      {"in the future", UnixTime{1'000'000 + 3600, 0}, kDay},
      {"none", std::nullopt, kDay},
  };
  for (const auto& c : cases)
    EXPECT_EQ(first_delay_seconds(kDay, c.last_run, now), c.expected) << c.name;
}

class BackupScheduleDbTest : public db_testing::MigratedDatabaseTest {};

TEST_F(BackupScheduleDbTest, LocalLoopsCountFromTheNewestBackup) {
  EXPECT_EQ(local_backup_first_delay(pool(), kDay), kDay);  // no backup
  const std::int64_t two_hours_ago = base::time::now_unix_seconds() - 7200;
  exec(
      "INSERT INTO backup_manifests (id, version, created_at, checksum, source_app_version) "
      "VALUES ('old', 'json', '2001-01-01 00:00:00', 'c', '0.0.1'), ('new', 'sqlite', '" +
      base::time::format_sqlite_utc(two_hours_ago) + "', 'c', '0.0.1')");
  const auto delay = local_backup_first_delay(pool(), kDay);
  EXPECT_LE(delay, kDay - 7200);
  // The clock runs on between the insert and the call, which can only shorten the delay; up to a
  // minute is allowed.
  EXPECT_GE(delay, kDay - 7200 - 60);
  // Still the newest row, but with a "T". Falling back to the 2001 row would give 0, so the full
  // interval shows that no older backup is tried.
  exec("UPDATE backup_manifests SET created_at = '2999-01-01T00:00:00' WHERE id = 'new'");
  EXPECT_EQ(local_backup_first_delay(pool(), kDay), kDay);  // not the database's form
}

TEST_F(BackupScheduleDbTest, RemoteLoopsReadTheLastSyncTime) {
  EXPECT_EQ(remote_sync_first_delay(pool(), "webdav_last_sync_time", 3600), 3600u);
  const std::int64_t now = base::time::now_unix_seconds();
  // 15 minutes ago, written with a +02:00 offset and a fraction.
  const std::string text =
      base::time::format_sqlite_utc(now - 900 + 7200).replace(10, 1, "T") + ".250+02:00";
  ASSERT_TRUE(set_setting(pool(), "webdav_last_sync_time", text));
  const auto delay = remote_sync_first_delay(pool(), "webdav_last_sync_time", 3600);
  // The .250 puts the last run a quarter second later, so 899 whole seconds may have passed: 3600
  // − 899 = 2701.
  EXPECT_LE(delay, 2701u);
  EXPECT_GE(delay, 2700u - 60);
  ASSERT_TRUE(set_setting(pool(), "s3_last_sync_time", "yesterday"));
  EXPECT_EQ(remote_sync_first_delay(pool(), "s3_last_sync_time", 3600), 3600u);
}

}  // namespace
}  // namespace tarsk::core
