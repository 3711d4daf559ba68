#include "core/backup/backup_temporaries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <optional>

#include "core/backup/home_identity.hpp"
#include "core/backup/remote_bundle.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr const char* kUuid = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

std::string with_uuid(std::string_view before, std::string_view after) {
  return std::string(before) + kUuid + std::string(after);
}

void age(const fs::path& file, std::time_t seconds) {
  const std::time_t then = std::time(nullptr) - seconds;
  const utimbuf times{then, then};
  ASSERT_EQ(::utime(file.c_str(), &times), 0) << file;
}

// Only the exact shapes earlier versions wrote: a uuid (and the
// milliseconds) where they put them.
TEST(BackupTemporaries, LegacyNames) {
  static const struct {
    std::string name;
    bool temporary;
  } cases[] = {
      {with_uuid(".tarsk-db-", ".migrating.db"), true},
      {with_uuid(".tarsk-bundle-", ".migrating"), true},
      {with_uuid(".tarsk-export-", ".migrating"), true},
      {with_uuid("_webdav_temp_1700000000000_", ".db"), true},
      {with_uuid("_webdav_upload_", ".zip"), true},
      {with_uuid("_s3_temp_0_", ".db"), true},
      {with_uuid("_s3_upload_", ".zip"), true},
      // A user's files of those prefixes and suffixes.
      {"_s3_upload_tax-return-2024.zip", false},
      {"_webdav_temp_wedding.db", false},
      {".tarsk-bundle-old-photos.migrating", false},
      {"_webdav_temp_1700000000000_wedding.db", false},
      {with_uuid("_webdav_temp_", ".db"), false},    // no milliseconds
      {with_uuid("_webdav_temp_x_", ".db"), false},  // not digits
      {with_uuid("_s3_upload_", ".zip.part"), false},
      {with_uuid("x_s3_upload_", ".zip"), false},
      {with_uuid(".tarsk-db-", ".migrating"), false},
      {"_s3_upload_0B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D.zip", false},  // capitals
      {"_s3_upload_0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4.zip", false},   // one short
      {"notes.txt", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_legacy_backup_temporary_name(c.name), c.temporary) << c.name;
}

// In the backup folder itself only an earlier version's temporary of the
// exact shape goes, and only once it is more than a day old.
TEST(BackupTemporaries, TheSweepTakesOnlyOldLegacyTemporariesFromTheBackupFolder) {
  tarsk::testing::TempDir dir;
  const fs::path folder = dir / "MyFiles";
  const std::string old_copy = with_uuid("_s3_temp_17_", ".db");
  const std::string fresh_bundle = with_uuid("_webdav_upload_", ".zip");
  const std::string linked = with_uuid(".tarsk-bundle-", ".migrating");
  for (const std::string& name :
       {old_copy, fresh_bundle, std::string("_s3_upload_tax-return-2024.zip"),
        std::string("_webdav_temp_wedding.db"), std::string(".tarsk-bundle-old-photos.migrating"),
        std::string("notes.txt")}) {
    tarsk::testing::write_file(folder / name, "x");
    if (name != fresh_bundle) {
      ASSERT_NO_FATAL_FAILURE(age(folder / name, 3 * 24 * 3600));
    }
  }
  age(folder / fresh_bundle, 23 * 3600);
  fs::create_symlink(folder / "notes.txt", folder / linked);

  EXPECT_EQ(sweep_backup_temporaries(folder), 1u);
  EXPECT_THAT(tarsk::testing::names_in(folder),
              UnorderedElementsAre(fresh_bundle, linked, "_s3_upload_tax-return-2024.zip",
                                   "_webdav_temp_wedding.db", ".tarsk-bundle-old-photos.migrating",
                                   "notes.txt"));
  EXPECT_EQ(sweep_backup_temporaries(dir / "none"), 0u);
}

// A run's temporaries stay while its lock is held (here or in any process);
// those of a run that is over go, also without their lock file. Nothing
// else in the folder is touched, nor another computer's folder.
TEST(BackupTemporaries, TheSweepTakesTheRunsThatAreOver) {
  tarsk::testing::TempDir dir;
  const fs::path folder = dir / "backups";
  const fs::path mine = backup_temporaries_dir(folder);
  fs::create_directories(folder);
  EXPECT_EQ(mine.parent_path(), folder / ".tarsk-temporaries");

  std::optional<BackupTemporaries> live(BackupTemporaries::begin(folder).value());
  tarsk::testing::write_file(live->database_copy(), "copy");
  tarsk::testing::write_file(live->bundle(), "bundle");
  // A remote run's pair.
  auto remote_temporaries = BackupTemporaries::begin(folder);
  ASSERT_TRUE(remote_temporaries) << remote_temporaries.error().display();
  std::optional<RemoteBundleFiles> run(std::in_place, std::move(*remote_temporaries));
  tarsk::testing::write_file(run->bundle(), "bundle");
  // A killed run: its lock file is there but nobody holds it.
  const std::string killed = "11111111-2222-4333-8444-555555555555";
  for (const char* suffix : {".lock", ".db", ".db-journal", ".zip"})
    tarsk::testing::write_file(mine / (killed + suffix), "left");
  // Files of a run without a lock file, and what is not ours to take.
  const std::string orphan = "66666666-7777-4888-8999-aaaaaaaaaaaa";
  tarsk::testing::write_file(mine / (orphan + ".json"), "export");
  tarsk::testing::write_file(mine / "notes.txt", "put here by hand");
  fs::create_directories(mine / (orphan + ".zip"));
  const fs::path other_host = folder / ".tarsk-temporaries" / "other-computer";
  tarsk::testing::write_file(other_host / (killed + ".zip"), "another computer's run");

  EXPECT_EQ(sweep_backup_temporaries(folder), 4u);
  const std::string live_name = live->bundle().stem().string();
  EXPECT_THAT(
      tarsk::testing::names_in(mine),
      UnorderedElementsAre(live_name + ".lock", live_name + ".db", live_name + ".zip",
                           run->bundle().filename().string(),
                           run->bundle().stem().string() + ".lock", "notes.txt", orphan + ".zip"));
  EXPECT_THAT(tarsk::testing::names_in(other_host), ElementsAre(killed + ".zip"));

  // A moved run keeps its lock; the last one gone takes the folders when
  // they are empty.
  BackupTemporaries moved = std::move(*live);
  live.reset();
  EXPECT_EQ(sweep_backup_temporaries(folder), 0u);
  moved.remove();
  run.reset();
  fs::remove(mine / "notes.txt");
  fs::remove(mine / (orphan + ".zip"));
  fs::remove_all(other_host);
  EXPECT_EQ(sweep_backup_temporaries(folder), 0u);
  EXPECT_THAT(tarsk::testing::names_in(folder), IsEmpty());
}

// A backup folder on a read-only file system is named as such.
TEST(BackupTemporaries, AReadOnlyBackupFolderIsNamed) {
  tarsk::testing::TempDir dir;
  const fs::path folder = dir / "backups";
  fs::create_directories(folder);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
    GTEST_SKIP() << "a read-only tmpfs cannot be mounted here (needs root)";
  const auto made = BackupTemporaries::begin(folder);
  ::umount(folder.c_str());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().display(),
            "Gateway error: Backup folder is read-only: " + folder.string());
}

}  // namespace
}  // namespace tarsk::core

namespace tarsk::core {
namespace {

// With a home id, a home's temporaries have a folder of their own: the
// sweep takes what this home's runs and this computer's earlier versions
// left, never another home's, whose lock may not reach here.
TEST(BackupTemporaries, EachHomeSweepsItsOwnFolder) {
  const std::string home = "11111111-2222-4333-8444-555555555555";
  const std::string other_home = "99999999-8888-4777-8666-555555555555";
  const std::string killed = "66666666-7777-4888-8999-aaaaaaaaaaaa";
  tarsk::testing::TempDir dir;
  const fs::path folder = dir / "backups";
  const std::string host = backup_temporaries_dir(folder).filename().string();
  set_this_home_id(home);
  struct Reset {
    ~Reset() { set_this_home_id(std::nullopt); }
  } reset;
  const fs::path mine = backup_temporaries_dir(folder);
  EXPECT_EQ(mine, folder / ".tarsk-temporaries" / (host + "." + home));
  const fs::path theirs = folder / ".tarsk-temporaries" / (host + "." + other_home);
  const fs::path earlier = folder / ".tarsk-temporaries" / host;
  for (const fs::path& at : {mine, theirs, earlier})
    tarsk::testing::write_file(at / (killed + ".zip"), "left");
  EXPECT_EQ(sweep_backup_temporaries(folder), 2u);
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_THAT(tarsk::testing::names_in(theirs), ElementsAre(killed + ".zip"));
}

}  // namespace
}  // namespace tarsk::core
