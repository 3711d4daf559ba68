#include "core/backup/local_backup_store.hpp"

#include <gtest/gtest.h>

#include "core/path_vars.hpp"
#include "core/storage_paths.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

class LocalBackupStoreTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    set_documents_root_override(dir() / "docs");
  }
  void TearDown() override { set_documents_root_override(std::nullopt); }

  void insert(const std::string& id, const std::string& created_at,
              const std::optional<std::string>& file_path) {
    ASSERT_TRUE(conn()
                    .run("INSERT INTO backup_manifests (id, version, created_at, encrypted, "
                         "checksum, object_counts_json, source_app_version, file_path, file_size) "
                         "VALUES (?1, 'sqlite', ?2, 1, 'c', '{}', '0.0.1', ?3, 42)",
                         id, created_at, file_path)
                    .has_value());
  }
};

TEST_F(LocalBackupStoreTest, ListsNewestFirstWithPathsExpanded) {
  insert("old", "2026-01-01 00:00:00", std::nullopt);
  insert("new", "2026-02-01 00:00:00", "{{DOCUMENTS}}/backups/b.zip");
  const auto listed = list_backup_manifests(conn()).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "new");
  EXPECT_EQ(listed[0].file_path, (dir() / "docs" / "backups/b.zip").string());
  EXPECT_TRUE(listed[0].encrypted);
  EXPECT_EQ(listed[0].file_size, 42);
  EXPECT_EQ(listed[1].id, "old");
  EXPECT_EQ(listed[1].file_path, std::nullopt);
  EXPECT_EQ(get_backup_manifest(conn(), "new").value(), listed[0]);
  EXPECT_EQ(get_backup_manifest(conn(), "x").error().display(), "Not found: BackupManifest x");
}

TEST_F(LocalBackupStoreTest, DeletionRemovesTheFileThenTheRow) {
  const fs::path file = dir() / "docs/backups/b.zip";
  tarsk::testing::write_file(file, "zip");
  insert("present", "2026-01-01 00:00:00", "{{DOCUMENTS}}/backups/b.zip");
  insert("gone", "2026-01-01 00:00:00", (dir() / "removed-by-hand.zip").string());
  insert("none", "2026-01-01 00:00:00", std::nullopt);
  for (const char* id : {"present", "gone", "none"}) {
    EXPECT_TRUE(delete_backup_entry(conn(), id)) << id;
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(list_backup_manifests(conn()).value().empty());
  EXPECT_EQ(delete_backup_entry(conn(), "present").error().display(),
            "Not found: BackupManifest present");
}

}  // namespace
}  // namespace tarsk::core
