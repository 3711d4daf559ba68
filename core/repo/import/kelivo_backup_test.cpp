/*
 * Runs the backup reader against real folders and archives made in a temporary directory. The
 * tests cover how a path is recognised as folder or archive, which errors the documents give, how
 * single files are looked up, and how links in a folder are treated. Error texts are compared
 * literally or by prefix, so rewording one in the reader means changing it here as well.
 */
#include "core/repo/import/kelivo_backup.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/import_archives.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using namespace import_testing;

namespace fs = std::filesystem;

constexpr const char* kChats = R"({"conversations": [{"id": "c1"}]})";

// Gives a successful read a text of its own, so that a test expecting an error fails with a
// readable difference instead of asking a good result for its error.
std::string error_of(const Result<KelivoBackup>& backup) {
  return backup ? std::string("(read)") : backup.error().message();
}

TEST(KelivoBackup, RecognisesFoldersAndZipFilesByKind) {
  testing::TempDir dir;
  // A folder whose name ends in .zip is a folder.
  testing::write_file(dir / "folder.zip" / "chats.json", kChats);
  testing::write_file(dir / "folder.zip" / "settings.json", "[1]");
  // The reader asks whether the path is a directory before it looks at the extension; in the other
  // order this folder would be opened as an archive.
  auto folder = read_kelivo_backup(dir / "folder.zip");
  ASSERT_TRUE(folder) << error_of(folder);
  EXPECT_TRUE(folder->is_directory);
  EXPECT_TRUE(folder->warnings.empty());
  EXPECT_EQ((*folder->settings)->dump(), "[1]");  // any JSON value loads
  EXPECT_EQ(folder->chats.conversations.at(0).id, "c1");

  // The upper-case extension is accepted. After JSON unescaping the last entry is stored with one
  // backslash, while "upload/" stands for a folder.
  const auto zip = make_test_zip(dir, "B.ZIP", R"([{"name": "chats.json", "data": "{}"},
      {"name": "upload/", "data": ""}, {"name": "upload\\a.png", "data": "png"}])");
  auto archive = read_kelivo_backup(zip);
  ASSERT_TRUE(archive) << error_of(archive);
  EXPECT_FALSE(archive->is_directory);
  // Missing settings cost only a warning, whereas a missing chats.json fails the read.
  EXPECT_FALSE(archive->settings);
  ASSERT_EQ(archive->warnings.size(), 1u);
  EXPECT_EQ(archive->warnings[0],
            (ImportWarning{"missing_settings",
                           "Kelivo settings.json is missing; provider API keys cannot be "
                           "imported.",
                           std::nullopt}));
  // The folder entry is left out, and the backslash name is listed with "/".
  EXPECT_EQ(archive->files, (std::set<std::string>{"chats.json", "upload/a.png"}));

  testing::write_file(dir / "b.tar", "x");
  // One path exists and the other does not, yet the error is the same: neither is a directory or
  // has the zip extension.
  for (const fs::path& path : {dir / "b.tar", dir / "none"}) {
    EXPECT_EQ(error_of(read_kelivo_backup(path)),
              "Kelivo import requires a zip backup or an extracted backup directory containing "
              "chats.json");
  }
  // The name passes the extension check, so the failure comes from opening the file and has the Io
  // kind.
  EXPECT_EQ(read_kelivo_backup(dir / "absent.zip").error().kind(), CoreError::Kind::Io);
}

TEST(KelivoBackup, DocumentErrors) {
  testing::TempDir dir;
  // The error is a prefix, which leaves the JSON parser's own wording after "settings.json: "
  // open. The first case shows that chats.json counts only at the root, not one folder down.
  struct Case {
    const char* entries;
    const char* error;
  } cases[] = {
      {R"([{"name": "backup/chats.json", "data": "{}"}])", "Kelivo backup is missing chats.json"},
      {R"([{"name": "chats.json", "data": "{\"messages\": 1}"}])",
       "Invalid Kelivo chats.json: invalid type: integer `1`, expected a sequence"},
      {R"([{"name": "chats.json", "data": "{}"}, {"name": "settings.json", "data": "{,"}])",
       "Invalid Kelivo settings.json: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives the cases separate archives and entry lists in the shared directory:
    // e0.zip, e1.zip, e2.zip.
    const auto zip = make_test_zip(dir, "e" + std::to_string(n++) + ".zip", c.entries);
    EXPECT_TRUE(error_of(read_kelivo_backup(zip)).starts_with(c.error)) << c.entries;
  }
  testing::write_file(dir / "not.zip", "plain text");
  // Unlike the absent file above, this one opens but is no archive, so the message is the
  // validation one.
  EXPECT_TRUE(
      error_of(read_kelivo_backup(dir / "not.zip")).starts_with("Invalid Kelivo zip backup: "));

  testing::write_file(dir / "enc" / "chats.json", "{}");
  // Changing into the folder first stores the entry as plain "chats.json", the name the expected
  // message ends with.
  const auto made = testing::run_command("cd " + testing::shell_quote((dir / "enc").string()) +
                                         " && zip -q -P pw ../enc.zip chats.json");
  ASSERT_EQ(made.exit_code, 0) << made.output;
  EXPECT_EQ(error_of(read_kelivo_backup(dir / "enc.zip")),
            "Invalid Kelivo zip backup entry: encrypted entry chats.json");
}

TEST(KelivoBackup, ReadsFilesByExactNameInArchivesAndFolders) {
  testing::TempDir dir;
  const auto zip = make_test_zip(dir, "a.zip", R"([{"name": "chats.json", "data": "{}"},
      {"name": "upload/a.png", "data": "png"}])");
  auto archive = open_kelivo_source(zip, false);
  ASSERT_TRUE(archive);
  // The backslash is turned into "/" before the lookup. Case and a leading "/" are not adjusted,
  // so the next two reads miss.
  EXPECT_EQ(read_kelivo_backup_file(*archive, "upload\\a.png").value(), "png");
  EXPECT_EQ(read_kelivo_backup_file(*archive, "Upload/a.png").error().message(),
            "Kelivo backup is missing Upload/a.png");
  EXPECT_EQ(read_kelivo_backup_file(*archive, "/upload/a.png").error().message(),
            "Kelivo backup is missing /upload/a.png");

  testing::write_file(dir / "f" / "upload" / "a.png", "png");
  // A folder source needs no entry names: its reads go to the disk.
  const KelivoSource folder{dir / "f", true, {}, {}};
  EXPECT_EQ(read_kelivo_backup_file(folder, "upload\\a.png").value(), "png");
  // A directory is not a regular file, so it is reported as missing.
  EXPECT_EQ(read_kelivo_backup_file(folder, "upload").error().message(),
            "Kelivo backup is missing upload");
}

// A backup folder may hold links; none of them lets the import read a file
// outside the backup, and a link loop does not stall the listing.
TEST(KelivoBackup, FolderLinksNeverLeadOutOfTheBackup) {
  testing::TempDir dir;
  const fs::path root = dir / "backup";
  testing::write_file(root / "chats.json", "{}");
  testing::write_file(root / "upload" / "in.png", "in");
  testing::write_file(dir / "outside" / "secret.txt", "secret");
  // Four links: a folder outside, the root itself, a file outside, and a file inside the backup.
  // Only the last may be listed.
  fs::create_directory_symlink(dir / "outside", root / "upload" / "linked");
  fs::create_directory_symlink(root, root / "upload" / "loop");
  fs::create_symlink(dir / "outside" / "secret.txt", root / "upload" / "secret.txt");
  fs::create_symlink(root / "upload" / "in.png", root / "images.png");

  auto backup = read_kelivo_backup(root);
  ASSERT_TRUE(backup) << error_of(backup);
  // The inner link appears under its own name beside its target, so one file is listed twice.
  EXPECT_EQ(backup->files, (std::set<std::string>{"chats.json", "images.png", "upload/in.png"}));

  // Reading does not consult the listing, so it has to refuse outside paths by itself.
  const KelivoSource source{root, true, {}, {}};
  EXPECT_EQ(read_kelivo_backup_file(source, "images.png").value(), "in");
  // These paths lead to an existing regular file through a linked file, a linked folder and "..".
  // Only the comparison of resolved paths with the root turns them away.
  for (const char* path :
       {"upload/secret.txt", "upload/linked/secret.txt", "../outside/secret.txt"}) {
    const auto read = read_kelivo_backup_file(source, path);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().message(), std::string("Kelivo backup is missing ") + path);
  }
}

}  // namespace
}  // namespace tarsk::core
