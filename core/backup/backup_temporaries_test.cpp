#include "core/backup/backup_temporaries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "core/backup/remote_bundle.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

TEST(BackupTemporaries, Names) {
  static const struct {
    const char* name;
    bool temporary;
  } cases[] = {
      {".tarsk-db-0b1c.migrating.db", true},
      {".tarsk-bundle-0b1c.migrating", true},
      {".tarsk-export-0b1c.migrating", true},
      {"_webdav_temp_1700000000000_0b1c.db", true},
      {"_webdav_upload_0b1c.zip", true},
      {"_s3_temp_1700000000000_0b1c.db", true},
      {"_s3_upload_0b1c.zip", true},
      {"tarsk-backup-20250101_000000-0b1c2d3e.zip", false},
      {"tarsk-backup-20250101_000000.pc.zip", false},
      {"_webdav_upload_.zip", false},  // nothing between the two parts
      {"_webdav_upload_0b1c.zip.part", false},
      {"x_s3_temp_1_0b1c.db", false},
      {".tarsk-db-0b1c.migrating", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_backup_temporary_name(c.name), c.temporary) << c.name;
}

// The sweep takes only regular files under temporary names that nothing in
// this process claims; a claim ends with its owner, which removes its files.
TEST(BackupTemporaries, TheSweepLeavesWhatThisProcessClaims) {
  tarsk::testing::TempDir dir;
  const fs::path folder = dir / "backups";
  for (const char* name :
       {"_s3_temp_1_a.db", ".tarsk-db-b.migrating.db", "_webdav_upload_c.zip",
        "tarsk-backup-20250101_000000-0b1c2d3e.zip", "notes.txt", "_s3_upload_e.zip"})
    tarsk::testing::write_file(folder / name, "x");
  fs::create_directories(folder / "_s3_upload_dir.zip");
  fs::create_symlink(folder / "notes.txt", folder / ".tarsk-bundle-link.migrating");

  std::optional<ClaimedTemporaries> claimed(std::in_place);
  claimed->add(folder / "_webdav_upload_c.zip");
  // A remote run's pair, claimed before the files exist.
  std::optional<RemoteBundleFiles> run(std::in_place, folder / "_s3_temp_2_d.db",
                                       folder / "_s3_upload_d.zip");
  tarsk::testing::write_file(run->database_copy(), "copy");
  tarsk::testing::write_file(run->bundle(), "bundle");
  // A claim that moved keeps holding.
  ClaimedTemporaries moved = std::move(*claimed);
  claimed.reset();

  EXPECT_EQ(sweep_backup_temporaries(folder), 3u);
  EXPECT_THAT(tarsk::testing::names_in(folder),
              UnorderedElementsAre("_webdav_upload_c.zip", "_s3_temp_2_d.db", "_s3_upload_d.zip",
                                   "tarsk-backup-20250101_000000-0b1c2d3e.zip", "notes.txt",
                                   "_s3_upload_dir.zip", ".tarsk-bundle-link.migrating"));

  run.reset();
  moved.remove();
  EXPECT_EQ(sweep_backup_temporaries(folder), 0u);
  EXPECT_THAT(tarsk::testing::names_in(folder),
              UnorderedElementsAre("tarsk-backup-20250101_000000-0b1c2d3e.zip", "notes.txt",
                                   "_s3_upload_dir.zip", ".tarsk-bundle-link.migrating"));
  EXPECT_EQ(sweep_backup_temporaries(dir / "none"), 0u);
}

}  // namespace
}  // namespace tarsk::core
