#include "core/pending_restore/replaced_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/backup/local_backup_store.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::names_in;
using tarsk::testing::read_file;
using tarsk::testing::write_file;

constexpr const char* kKeptRestoreId = "0f8e2a1c-7b3d-4e5f-9a6b-1c2d3e4f5a6b";
constexpr const char* kKeptBackupId = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// A home with a kept home of a restore: its database, texts and documents.
struct KeptScene {
  tarsk::testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path kept = home / (std::string(".replaced-home-") + kKeptRestoreId);

  KeptScene() {
    fs::create_directories(kept / "documents/notes");
    fs::copy_file(db_testing::migrated_template_file(), home / "tarsk.db");
    fs::copy_file(db_testing::migrated_template_file(), kept / "tarsk.db");
    write_file(kept / "backup-id", kKeptBackupId);
    write_file(kept / "backup-folder", (home / "backups").string());
    write_file(kept / "created-at", "2026-03-01 10:00:00");
    write_file(kept / "documents/notes/a.txt", "a");
    write_file(kept / "documents/notes/b.txt", "bb");
  }
  fs::path bundle() const {
    return home / "backups" /
           ("tarsk-backup-before-restore-" + std::string(kKeptRestoreId) + ".zip");
  }
  ReplacedHomeBackup request() const {
    ReplacedHomeBackup request;
    request.database = kept / "tarsk.db";
    request.folder = home / "backups";
    request.documents_root = kept / "documents";
    request.documents_folder = kept / "documents";
    request.restore_id = kKeptRestoreId;
    request.backup_id = kKeptBackupId;
    request.created_at = "2026-03-01 10:00:00";
    return request;
  }
};

// The check before a kept home may go: its backup read back holds each of
// its files at its size; a file it lacks or one of another size is told
// with its path, and what a bundle cannot hold (a link) is answered.
TEST(ReplacedHomeTest, TheBackupMustHoldEachFileOfTheKeptHome) {
  KeptScene scene;
  ASSERT_TRUE(write_replaced_home_backup(scene.request()));
  auto held = check_backup_holds_kept_home(scene.kept, scene.bundle());
  ASSERT_TRUE(held) << held.error().display();
  EXPECT_TRUE(held->empty());

  write_file(scene.kept / "documents/notes/late.txt", "came after");
  held = check_backup_holds_kept_home(scene.kept, scene.bundle());
  ASSERT_FALSE(held);
  EXPECT_NE(
      held.error().message().find("lacks " + (scene.kept / "documents/notes/late.txt").string()),
      std::string::npos)
      << held.error().message();
  fs::remove(scene.kept / "documents/notes/late.txt");

  write_file(scene.kept / "documents/notes/b.txt", "bbb");
  held = check_backup_holds_kept_home(scene.kept, scene.bundle());
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().message().find("holds 2 bytes of"), std::string::npos)
      << held.error().message();
  write_file(scene.kept / "documents/notes/b.txt", "bb");

  fs::create_symlink("a.txt", scene.kept / "documents/notes/link.txt");
  held = check_backup_holds_kept_home(scene.kept, scene.bundle());
  ASSERT_TRUE(held) << held.error().display();
  EXPECT_EQ(*held, std::vector<fs::path>{"documents/notes/link.txt"});
}

// A kept home holding what a bundle cannot (a link of the user's): written
// once, everything its backup holds goes, the link stays where it was, and
// a later start does not write it again.
TEST(ReplacedHomeTest, WhatABackupCannotHoldStaysAndIsNotWrittenAgain) {
  KeptScene scene;
  fs::create_symlink("a.txt", scene.kept / "documents/notes/link.txt");
  auto live = tarsk::testing::open_test_database(scene.home / "tarsk.db");
  const auto written = write_kept_replaced_homes(scene.home, live);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(fs::exists(scene.bundle()));
  EXPECT_EQ(tarsk::testing::query_value(live, "SELECT id FROM backup_manifests"), kKeptBackupId);
  EXPECT_EQ(names_in(scene.kept / "documents/notes"), std::vector<std::string>{"link.txt"});
  EXPECT_EQ(fs::read_symlink(scene.kept / "documents/notes/link.txt"), "a.txt");
  EXPECT_FALSE(fs::exists(scene.kept / "tarsk.db"));
  EXPECT_TRUE(write_kept_replaced_homes(scene.home, live).empty());
  EXPECT_TRUE(fs::is_symlink(scene.kept / "documents/notes/link.txt"));
}

}  // namespace
}  // namespace tarsk::core::pending_restore
