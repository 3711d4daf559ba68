/*
 * Runs the folder check, the root change, the reset and the inventory on real temporary folders,
 * with a migrated database where settings are involved. The current root and the known folders are
 * process-wide state, so the fixture sets both before a test and clears them afterwards. Two
 * helpers build the old tree and check the outcome of a migration, which lets the rename test and
 * the copy test share the same expectations.
 */
#include "core/repo/documents_root.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "base/log.hpp"
#include "core/repo/settings_store.hpp"
#include "core/storage_paths.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::names_in;
using tarsk::testing::read_file;
using tarsk::testing::write_file;

// Derives the known folders from one given home, so that the default root can be predicted: for
// home "h" the documents folder is "h/Documents", and the reset test expects the root "tarsk"
// below it. It only answers paths and creates nothing.
class FixedFolders final : public KnownFolders {
 public:
  explicit FixedFolders(fs::path home) : home_(std::move(home)) {}
  std::optional<fs::path> profile_dir() const override { return home_; }
  std::optional<fs::path> documents_dir() const override { return home_ / "Documents"; }

 private:
  fs::path home_;
};

// Collects the warnings logged while it lives.
class Warnings {
 public:
  Warnings() {
    base::log::set_sink_for_testing(
        [this](base::log::Level level, std::string_view target, std::string_view message) {
          // Other levels are dropped, so a test can compare the whole list with the warnings it
          // expects.
          if (level != base::log::Level::Warn) return;
          std::lock_guard lock(mutex_);
          // The target is kept in front of the message, so one comparison checks both.
          lines_.push_back(std::string(target) + ": " + std::string(message));
        });
  }
  // The sink holds a pointer to this object, so it has to be replaced before the members are
  // destroyed.
  ~Warnings() { base::log::set_sink_for_testing({}); }
  std::vector<std::string> lines() {
    // The copy is made under the lock the sink takes, so a warning logged meanwhile cannot change
    // the list being copied.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(ValidateDocumentsRootTest, ProbesAndLeavesTheFolderAsItWas) {
  testing::TempDir dir;
  write_file(dir / "used/notes.txt", "mine");
  fs::create_directory(dir / "empty");
  // The expected values follow the member order exists, is_empty, writable. For "new/deeper",
  // {false, true, true} means missing before the check, empty once the probe is gone, and
  // writable; there_after is false because the check removes a folder it created.
  static const struct {
    const char* folder;
    DocumentsRootValidation expected;
    bool there_after;
  } cases[] = {
      {"new/deeper", {false, true, true}, false},
      {"used", {true, false, true}, true},
      {"empty", {true, true, true}, true},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir / c.folder;
    EXPECT_EQ(validate_documents_root(folder.string()), c.expected) << c.folder;
    EXPECT_EQ(fs::exists(folder), c.there_after) << c.folder;
    if (c.there_after) {
      EXPECT_FALSE(fs::exists(folder / kWriteProbeName)) << c.folder;
    }
  }
  EXPECT_TRUE(fs::is_directory(dir / "new"));  // a parent it created stays
  EXPECT_EQ(names_in(dir / "used"), std::vector<std::string>{"notes.txt"});

  EXPECT_EQ(validate_documents_root("relative/docs").error(), "路径必须是绝对路径");
  // A plain file stands in the middle of this path, so creating the folder below it fails with the
  // system's "not a directory" error.
  EXPECT_EQ(validate_documents_root((dir / "used/notes.txt/sub").string()).error(),
            "无法创建目录: Not a directory (os error 20)");
}

class DocumentsRootChangeTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    set_known_folders_for_testing(std::make_shared<FixedFolders>(dir() / "home"));
    // Sets the root in memory only. The settings table gets no row for it, which is why a refused
    // change can be checked by finding no stored override.
    set_documents_root_override(old_root());
  }
  void TearDown() override {
    set_documents_root_override(std::nullopt);
    set_known_folders_for_testing(nullptr);
  }
  fs::path old_root() const { return dir() / "old"; }
  // The raw JSON text of the setting: a path comes back with its quotes, a reset setting as the
  // text null, and a setting without a row as nullopt.
  std::optional<std::string> stored_override() {
    return get_setting(pool(), "documents_root_override").value();
  }
};

TEST_F(DocumentsRootChangeTest, RefusalsComeBeforeAnythingChanges) {
  // Nothing in this test has created the old root yet, so this refusal rests on comparing the path
  // components.
  EXPECT_EQ(change_documents_root(pool(), old_root().string(), true).error(),
            "新目录与当前目录相同");
  // Other names of the same folder: moving files onto themselves would lose them.
  write_file(old_root() / "images/a.png", "a");
  fs::create_directory_symlink(old_root(), dir() / "alias");
  // The first two spellings add a trailing slash and a "." component, which the component
  // comparison ignores. The alias has different components and is recognised only because both
  // paths lead to the same existing folder.
  for (const fs::path& same : {old_root() / "", old_root() / "." / "", dir() / "alias"}) {
    EXPECT_EQ(change_documents_root(pool(), same.string(), true).error(), "新目录与当前目录相同")
        << same;
  }
  EXPECT_EQ(read_file(old_root() / "images/a.png"), "a");
  EXPECT_EQ(change_documents_root(pool(), "elsewhere", true).error(), "路径必须是绝对路径");
  write_file(dir() / "blocker", "a file where a folder should be");
  // The images bucket is created first, so its name is the one in the error.
  EXPECT_EQ(change_documents_root(pool(), (dir() / "blocker/root").string(), true).error(),
            "无法创建目录 images: Not a directory (os error 20)");
  EXPECT_EQ(documents_root().value(), old_root());
  EXPECT_EQ(stored_override(), std::nullopt);
}

TEST_F(DocumentsRootChangeTest, WithoutMigrationOnlyTheFoldersAndTheSettingChange) {
  write_file(old_root() / "images/a.png", "a");
  const fs::path target = dir() / "new";
  // Both counts stay zero because no file is looked at without migration; a.png is neither moved
  // nor failed.
  EXPECT_EQ(change_documents_root(pool(), target.string(), false), (DocumentsRootChange{0, 0}));
  EXPECT_EQ(names_in(target), (std::vector<std::string>{"backups", "files", "images"}));
  EXPECT_TRUE(names_in(target / "images").empty());
  EXPECT_EQ(read_file(old_root() / "images/a.png"), "a");
  EXPECT_EQ(documents_root().value(), target);
  EXPECT_EQ(stored_override(), "\"" + target.string() + "\"");

  // Back to the default at once, without files moving or folders appearing.
  ASSERT_TRUE(reset_documents_root(pool()));
  EXPECT_EQ(documents_root().value(), dir() / "home/Documents/tarsk");
  // Resetting keeps the row and stores JSON null in it. Loading the settings has to read that as
  // no override, which the last check of this test confirms.
  EXPECT_EQ(stored_override(), "null");
  EXPECT_FALSE(fs::exists(dir() / "home"));
  EXPECT_EQ(load_settings(pool()).value().documents_root_override, std::nullopt);
}

// The old root: a plain file in each bucket, a nested folder and a link in
// images, a file whose identical copy is already at the target and one whose
// name is taken there by different bytes.
void fill_old_root(const fs::path& root, const fs::path& target) {
  write_file(root / "images/a.png", "image a");
  write_file(root / "files/b.txt", "file b");
  write_file(root / "backups/c.zip", "backup c");
  write_file(root / "images/nested/d.png", "nested");
  // The link points to a file that migrates later, so it ends up dangling in the old root. It must
  // stay there under its own name, neither followed nor moved.
  fs::create_symlink(root / "files/b.txt", root / "images/link.png");
  write_file(root / "files/same.txt", "same");
  write_file(target / "files/same.txt", "same");
  write_file(root / "files/clash.txt", "ours");
  write_file(target / "files/clash.txt", "theirs");
}

void expect_migrated(const fs::path& old_root, const fs::path& target,
                     const std::vector<std::string>& kept_files = {"clash.txt"}) {
  EXPECT_EQ(read_file(target / "images/a.png"), "image a");
  EXPECT_EQ(read_file(target / "files/b.txt"), "file b");
  EXPECT_EQ(read_file(target / "backups/c.zip"), "backup c");
  EXPECT_EQ(read_file(target / "files/same.txt"), "same");
  EXPECT_EQ(read_file(target / "files/clash.txt"), "theirs");
  EXPECT_EQ(names_in(target / "images"), std::vector<std::string>{"a.png"});
  // What stays behind: the clash, the nested folder and the link.
  EXPECT_EQ(names_in(old_root / "images"), (std::vector<std::string>{"link.png", "nested"}));
  // The file same.txt is missing from the default list because its identical copy at the target
  // allows the source to be deleted.
  EXPECT_EQ(names_in(old_root / "files"), kept_files);
  EXPECT_EQ(read_file(old_root / "files/clash.txt"), "ours");
  EXPECT_TRUE(names_in(old_root / "backups").empty());
}

TEST_F(DocumentsRootChangeTest, MigrationMovesPlainFilesAndKeepsWhatItCannotProve) {
  const fs::path target = dir() / "new";
  fill_old_root(old_root(), target);
  Warnings warnings;
  // Four moved: a.png, b.txt, c.zip and same.txt, the last one by proof of equal content. One
  // failed: clash.txt. The nested folder and the link enter neither count.
  EXPECT_EQ(change_documents_root(pool(), target.string(), true), (DocumentsRootChange{4, 1}));
  expect_migrated(old_root(), target);
  const std::string src = (old_root() / "files/clash.txt").string();
  const std::string dst = (target / "files/clash.txt").string();
  EXPECT_EQ(
      warnings.lines(),
      std::vector<std::string>{
          "tarsk_lib::commands::storage: failed to move file during documents root change "
          "src=\"" +
          src + "\" dst=\"" + dst + "\" error=\"a different file already exists at the target\""});
  EXPECT_EQ(documents_root().value(), target);
}

TEST_F(DocumentsRootChangeTest, ABucketThatIsTheOldOneUnderAnotherNameKeepsItsFiles) {
  write_file(old_root() / "images/a.png", "a");
  const fs::path target = dir() / "new";
  fs::create_directories(target);
  // Source and destination are now one file. Without the check for equivalent paths, the hashes
  // would match and the only copy would be deleted as a leftover source; with it, the file counts
  // as moved and stays.
  fs::create_directory_symlink(old_root() / "images", target / "images");
  EXPECT_EQ(change_documents_root(pool(), target.string(), true), (DocumentsRootChange{1, 0}));
  EXPECT_EQ(read_file(target / "images/a.png"), "a");
}

TEST_F(DocumentsRootChangeTest, MigrationAcrossFileSystemsCopies) {
  struct stat here {
  }, shm{};
  // Different device numbers mean that a rename between the two folders fails, which forces the
  // copying path this test is about.
  if (::stat(dir().path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The name of the temporary folder is reused below /dev/shm, which is outside that folder, so
  // the test clears it before and after by itself.
  const fs::path target = fs::path("/dev/shm") / dir().path().filename();
  fs::remove_all(target);
  fill_old_root(old_root(), target);
  // A pipe cannot be copied: it stays and counts as failed.
  ASSERT_EQ(::mkfifo((old_root() / "files/pipe").c_str(), 0600), 0);
  // The same four files move as with a rename. The pipe joins clash.txt as the second failure,
  // since it can be neither renamed across file systems nor copied as a regular file.
  EXPECT_EQ(change_documents_root(pool(), target.string(), true), (DocumentsRootChange{4, 2}));
  expect_migrated(old_root(), target, {"clash.txt", "pipe"});
  EXPECT_FALSE(fs::exists(target / "files/pipe"));
  fs::remove_all(target);
}

TEST_F(DocumentsRootChangeTest, ASettingThatCannotBeStoredKeepsTheOldRoot) {
  write_file(old_root() / "images/a.png", "a");
  // The trigger lets reads through and aborts inserts. The change therefore passes its early
  // settings check, moves the file and fails only when it stores the new root.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON settings "
      "BEGIN SELECT RAISE(ABORT, 'read-only settings'); END");
  const fs::path target = dir() / "new";
  EXPECT_EQ(change_documents_root(pool(), target.string(), true).error(),
            "Database error: read-only settings");
  EXPECT_EQ(documents_root().value(), old_root());
  EXPECT_EQ(read_file(target / "images/a.png"), "a");  // moved files stay moved
}

TEST(StorageInventoryTest, CountsPlainFilesDirectlyInEachBucket) {
  testing::TempDir root;
  // No bucket folder exists yet; each bucket is still listed, in fixed order and with zeros.
  const auto fresh = storage_inventory(root.path());
  EXPECT_EQ(fresh.documents_root, root.path().string());
  EXPECT_EQ(fresh.buckets, (std::vector<StorageBucketUsage>{
                               {"images", 0, 0}, {"files", 0, 0}, {"backups", 0, 0}}));

  write_file(root / "images/a.png", "12345");
  write_file(root / "images/b.png", "123");
  write_file(root / "images/sub/c.png", "not counted");
  fs::create_symlink(root / "images/a.png", root / "images/link.png");
  write_file(root / "backups/x.zip", "1");
  // Images holds two counted files of 5 and 3 bytes, so 8 in total; the nested file and the link
  // add nothing.
  EXPECT_EQ(
      storage_inventory(root.path()).buckets,
      (std::vector<StorageBucketUsage>{{"images", 2, 8}, {"files", 0, 0}, {"backups", 1, 1}}));
}

}  // namespace
}  // namespace tarsk::core
