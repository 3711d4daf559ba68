/*
 * Writes real bundles in temporary folders and reads them back, so that the entry list, the
 * metadata and the checksums are judged from the archive and not from the writer's own account. A
 * scene supplies a request that succeeds as it stands; a test then changes the disk or the request
 * before it calls the writer. The table test covers contents and refusals, and the tests after it
 * cover the metadata text, the checksum taken during the write, the name helpers, the size limit
 * and the stop token.
 */
#include "core/backup/backup_bundle.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/file_store.hpp"
#include "core/testing/backup_archives.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

// A documents root, a database file and the request that names them.
struct BundleScene {
  // Declared before `docs`, whose initialiser uses it: members are initialised in declaration
  // order.
  tarsk::testing::TempDir dir;
  fs::path docs = dir / "docs";
  BackupBundleRequest request;

  // The documents root is only named here. It appears on disk with the first stored file, so a
  // case that adds none runs without it.
  BundleScene() {
    // Plain text will do for a database, since the writer takes the file as bytes and does not
    // open it as one.
    write_file(dir / "db", "a database copy");
    request.bundle_path = dir / "out.zip";
    request.database_path = dir / "db";
    request.documents_root = docs;
    request.object_counts = R"({"conversations":1,"messages":2,"providers":0})";
  }
  // A stored file on disk and its record.
  void media(const std::string& path, const std::string& bytes) {
    write_file(docs / path, bytes);
    // The digest and size come from the argument, not from the disk, so a case that later edits or
    // removes the file leaves a record that no longer fits it.
    request.media.push_back({path, sha256_hex(bytes), bytes.size()});
  }
};

// The edge cases of a bundle, each over a real documents root: the entries
// written (or the error, with no archive left), and the include flags.
TEST(BackupBundleTest, EntriesFlagsAndRefusals) {
  const struct {
    const char* name;
    std::function<void(BundleScene&)> setup;
    std::vector<std::string> entries;
    // Empty when the write should succeed. Otherwise it is the whole display text with its kind in
    // front, and `entries` and `flags` are not looked at.
    std::string error;
    // One digit a flag: "110" is documents asked for, as a whole folder, without a workspace.
    const char* flags;  // include_documents, include_all_documents, include_workspace
  } cases[] = {
      {"nothing to add", [](BundleScene&) {}, {"tarsk.db", "metadata.json"}, "", "000"},
      {"one file listed twice alike",
       [](BundleScene& s) {
         s.media("images/a.png", "png");
         // Passing the vector's own last element is allowed even if push_back reallocates. All
         // three fields are equal, so the second record is dropped and the image gets one entry.
         s.request.media.push_back(s.request.media.back());
       },
       {"tarsk.db", "metadata.json", "documents/images/a.png"},
       "",
       "100"},
      {"one path listed with two sizes",
       [](BundleScene& s) {
         s.media("images/a.png", "png");
         // The same digest but 4 bytes instead of 3: the records differ in one field, so this is a
         // contradiction and not a duplicate to drop.
         s.request.media.push_back({"images/a.png", sha256_hex("png"), 4});
       },
       {},
       "Validation error: Stored-file metadata disagrees for backup path: images/a.png",
       ""},
      {"byte order of paths",
       [](BundleScene& s) {
         // Added with images/ first, yet files/ is expected first in the archive, because "f"
         // sorts before "i".
         s.media("images/a.png", "png");
         s.media("files/b.txt", "text");
       },
       {"tarsk.db", "metadata.json", "documents/files/b.txt", "documents/images/a.png"},
       "",
       "100"},
      {"a file edited on disk, same size",
       [](BundleScene& s) {
         s.media("images/a.png", "png");
         // "PNG" is three bytes like "png", so the size still agrees and only the digest can show
         // the edit.
         write_file(s.docs / "images/a.png", "PNG");
       },
       {},
       "Validation error: Required backup media does not match stored-file metadata: images/a.png",
       ""},
      // The stored files are checked beside the database's copy: their
      // failure is still the one given, and no archive is left.
      {"a database gone and a file edited on disk",
       [](BundleScene& s) {
         s.media("images/a.png", "png");
         write_file(s.docs / "images/a.png", "PNG");
         fs::remove(s.dir / "db");
       },
       {},
       "Validation error: Required backup media does not match stored-file metadata: images/a.png",
       ""},
      {"a digest recorded in upper case",
       [](BundleScene& s) {
         s.media("images/a.png", "png");
         // The digest is compared as text, so the same value in capitals does not match although
         // the file is unchanged.
         for (char& c : s.request.media.back().sha256) c = static_cast<char>(std::toupper(c));
       },
       {},
       "Validation error: Required backup media does not match stored-file metadata: images/a.png",
       ""},
      {"a path under backups/",
       [](BundleScene& s) { s.media("backups/old.zip", "zip"); },
       {},
       "Validation error: Stored file path must be a direct child of images/ or files/",
       ""},
      {"a path in a sub-folder",
       [](BundleScene& s) { s.media("images/sub/x.png", "png"); },
       {},
       "Validation error: Stored file path must be a direct child of images/ or files/",
       ""},
      {"a file gone from disk",
       [](BundleScene& s) {
         s.media("images/gone.png", "png");
         fs::remove(s.docs / "images/gone.png");
       },
       {},
       "Not found: Required backup media is missing: images/gone.png",
       ""},
      // The files are read side by side; the failure is still the first
      // in path order.
      {"many files, two of them wrong",
       [](BundleScene& s) {
         // The names run from 100.png to 139.png, all with three digits, so byte order is also
         // number order and 120.png must be reported before 131.png.
         for (int i = 0; i < 40; ++i) s.media("images/" + std::to_string(100 + i) + ".png", "png");
         write_file(s.docs / "images/120.png", "PNG");
         fs::remove(s.docs / "images/131.png");
       },
       {},
       "Validation error: Required backup media does not match stored-file metadata: "
       "images/120.png",
       ""},
      {"a file that is a link",
       [](BundleScene& s) {
         s.media("images/real.png", "png");
         // Drops the real file's record, leaving the link as the only entry. The link leads to
         // bytes with the recorded digest and size, so the refusal can only come from its being a
         // link.
         s.request.media.clear();
         fs::create_symlink(s.docs / "images/real.png", s.docs / "images/link.png");
         s.request.media.push_back({"images/link.png", sha256_hex("png"), 3});
       },
       {},
       "Not found: Required backup media is missing: images/link.png",
       ""},
      {"a master key path that does not exist",
       [](BundleScene& s) { s.request.master_key_path = s.dir / "master.key"; },
       {"tarsk.db", "metadata.json"},
       "",
       "000"},
      {"a master key",
       [](BundleScene& s) {
         write_file(s.dir / "master.key", std::string(32, 'k'));
         s.request.master_key_path = s.dir / "master.key";
         s.media("files/n.txt", "n");
       },
       {"tarsk.db", "metadata.json", "master.key", "documents/files/n.txt"},
       "",
       "100"},
      {"a documents folder with skill runtimes",
       [](BundleScene& s) {
         write_file(s.docs / "images/a.png", "png");
         write_file(s.docs / ".tarsk-skills-runtime/x", "x");
         // A runtime folder below the top, to show that the skip holds at depth. Its parent
         // files/deep/ keeps an entry although nothing else is in it.
         write_file(s.docs / "files/deep/.tarsk-skills-runtime/y", "y");
         s.request.documents_folder = s.docs;
         s.media("files/n.txt", "n");  // not written in this mode
       },
       // Each folder has an entry of its own (its times and owner).
       {"tarsk.db", "metadata.json", "documents/files/", "documents/files/deep/",
        "documents/files/n.txt", "documents/images/", "documents/images/a.png"},
       "",
       "110"},
      {"a workspace with an empty folder and a link out",
       [](BundleScene& s) {
         write_file(s.dir / "ws/a.txt", "a");
         fs::create_directories(s.dir / "ws/empty");
         write_file(s.dir / "outside/secret", "s");
         // One link to a folder and one to a file, both leading outside: neither may appear as an
         // entry, nor may the file behind them. The empty folder, by contrast, is kept as an entry
         // of its own.
         fs::create_directory_symlink(s.dir / "outside", s.dir / "ws/out");
         fs::create_symlink(s.dir / "outside/secret", s.dir / "ws/secret");
         s.request.workspace_folder = s.dir / "ws";
       },
       {"tarsk.db", "metadata.json", "workspace/a.txt", "workspace/empty/"},
       "",
       "001"},
      {"a documents folder removed before the write",
       [](BundleScene& s) { s.request.documents_folder = s.dir / "removed"; },
       {"tarsk.db", "metadata.json"},
       "",
       "110"},
      {"a walked name that is not UTF-8",
       [](BundleScene& s) {
         // The single byte FF is not valid UTF-8 and comes back as U+FFFD, the three bytes EF BF
         // BD. In both literals the "." ends the hexadecimal escape.
         write_file(s.dir / "ws/x\xff.txt", "x");
         s.request.workspace_folder = s.dir / "ws";
       },
       {"tarsk.db", "metadata.json", "workspace/x\xef\xbf\xbd.txt"},
       "",
       "001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene for each case, so no file or record carries over to the next.
    BundleScene scene;
    c.setup(scene);
    const auto written = write_backup_zip(scene.request);
    if (!c.error.empty()) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().display(), c.error);
      EXPECT_FALSE(fs::exists(scene.request.bundle_path));  // nothing on disk before the check
      continue;
    }
    ASSERT_TRUE(written) << written.error().display();
    std::vector<std::string> names;
    base::json::Json meta;
    for (const auto& [name, bytes] : testing::libarchive_entries(scene.request.bundle_path)) {
      names.push_back(name);
      if (name == "metadata.json") meta = base::json::parse(bytes).value();
    }
    if (scene.request.documents_folder) {
      // Walk order is the listing's; compare the folder entries as a set.
      std::sort(names.begin() + 2, names.end());
    }
    EXPECT_THAT(names, ElementsAreArray(c.entries));
    const std::string flags = std::string(meta["include_documents"] ? "1" : "0") +
                              (meta["include_all_documents"] ? "1" : "0") +
                              (meta["include_workspace"] ? "1" : "0");
    EXPECT_EQ(flags, c.flags);
  }
}

// metadata.json, byte for byte but for the time and the host: keys in
// order, two-space indentation, no final newline, the counts as a string,
// the digest of the stored database.
TEST(BackupBundleTest, MetadataDescribesTheBundle) {
  BundleScene scene;
  scene.media("images/a.png", "png");
  ASSERT_TRUE(write_backup_zip(scene.request));
  const std::string text = testing::zipfile_entry_bytes(scene.request.bundle_path, "metadata.json");
  const auto meta = base::json::parse(text).value();
  // Printing the parsed value again gives the same text only when the writer used the same
  // indentation and spacing.
  EXPECT_EQ(text, base::json::pretty(meta));
  EXPECT_NE(text.back(), '\n');
  std::vector<std::string> keys;
  for (const auto& [key, value] : meta.items()) keys.push_back(key);
  EXPECT_THAT(keys,
              ElementsAre("version", "app_version", "created_at", "platform", "arch", "hostname",
                          "db_checksum", "include_documents", "include_all_documents",
                          "include_workspace", "object_counts", "media_files"));
  EXPECT_EQ(meta["version"], 2);
  EXPECT_EQ(meta["app_version"], "0.0.1");
  EXPECT_THAT(meta["created_at"].get<std::string>(),
              MatchesRegex(R"(20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\.[0-9]+)?\+00:00)"));
  EXPECT_EQ(meta["platform"], "linux");
  EXPECT_EQ(meta["arch"], "x86_64");
  const auto host = tarsk::testing::run_command("hostname");
  // The command's output ends with a newline that the writer trims, so it is put back before
  // comparing.
  EXPECT_EQ(meta["hostname"].get<std::string>() + "\n", host.output);
  // Hashes the entry as read out of the archive, which ties the recorded digest to what a restore
  // would get.
  EXPECT_EQ(meta["db_checksum"],
            sha256_hex(testing::zipfile_entry_bytes(scene.request.bundle_path, "tarsk.db")));
  // Equal to the caller's text, so the counts are a JSON string and not a nested object.
  EXPECT_EQ(meta["object_counts"], scene.request.object_counts);
  EXPECT_EQ(base::json::compact(meta["media_files"]),
            R"([{"path":"images/a.png","sha256":")" + sha256_hex("png") + R"(","size":3}])");
}

// The checksum taken as the bundle is written is the file's, whatever the
// entries (a database over several read blocks, its entry's CRC-32
// declared beside its copy when stored, hundreds of small stored files, a
// master key) and whether they
// are stored or deflated; the database's digest is its bytes'.
TEST(BackupBundleTest, TheChecksumTakenAsItIsWrittenIsTheFiles) {
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored" : "deflated");
    BundleScene scene;
    // The size, 3,145,745 bytes, is odd, so with any even block size the last read is a short one.
    std::string database(3 * 1024 * 1024 + 17, '\0');
    // Gives varied bytes without a random source: the low eight bits for i = 0, 1 and 2 are 0, 221
    // and 187.
    for (std::size_t i = 0; i < database.size(); ++i)
      database[i] = static_cast<char>((i * 7919) >> 3);
    write_file(scene.dir / "db", database);
    // Sizes grow by 37 bytes a file, from 1,000 to 12,063, so the entries start at irregular
    // offsets in the archive.
    for (int i = 0; i < 300; ++i)
      scene.media("images/" + std::to_string(i) + ".png",
                  std::string(1000 + i * 37, static_cast<char>('a' + i % 26)));
    write_file(scene.dir / "master.key", std::string(32, 'k'));
    scene.request.master_key_path = scene.dir / "master.key";
    scene.request.stored = stored;
    const auto checksum = write_backup_zip_with_checksum(scene.request);
    ASSERT_TRUE(checksum) << checksum.error().display();
    // The expected value comes from a separate pass over the finished file. A stretch hashed
    // before its bytes were final would make the two differ.
    EXPECT_EQ(*checksum, *sha256_file(scene.request.bundle_path));
    const auto meta =
        base::json::parse(testing::zipfile_entry_bytes(scene.request.bundle_path, "metadata.json"))
            .value();
    EXPECT_EQ(meta["db_checksum"], sha256_hex(database));
    EXPECT_EQ(testing::zipfile_entry_bytes(scene.request.bundle_path, "tarsk.db"), database);
    // `unzip -t` reads each entry and checks its CRC-32, which the digest comparisons above do not
    // cover.
    EXPECT_EQ(tarsk::testing::run_command(
                  "unzip -tq " + tarsk::testing::shell_quote(scene.request.bundle_path.string()))
                  .exit_code,
              0);
  }
}

TEST(BackupBundleTest, HostNameFallsBackToUnknown) {
  // An empty folder as the whole PATH means that no `hostname` command can be found.
  tarsk::testing::TempDir empty;
  tarsk::testing::ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(local_hostname(), "unknown");
}

TEST(BackupBundleTest, FileNames) {
  // Optional so that the override can be ended before the last `tzset`, which makes the C library
  // read the zone again. Left to the end of the scope, it would go after that call.
  std::optional<tarsk::testing::ScopedEnv> tz;
  tz.emplace("TZ", "UTC");
  tzset();
  EXPECT_EQ(local_backup_file_name("0123abcd-5555", "sqlite", 1781676123),
            "tarsk-backup-20260617_060203-0123abcd.zip");
  // An id shorter than eight characters is used whole, and "JSON" gets .json because it is not
  // exactly "sqlite".
  EXPECT_EQ(local_backup_file_name("abc", "JSON", 1781676123),
            "tarsk-backup-20260617_060203-abc.json");
  EXPECT_EQ(backup_file_name(1781676123, "box.local"),
            "tarsk-backup-20260617_060203.box.local.zip");
  tz.reset();
  tzset();
}

// A database copy past 4 GiB (a sparse file) is refused as the ZIP writer
// refuses an entry that large; the partial archive is the caller's to remove.
TEST(BackupBundleTest, ADatabaseOverFourGibIsRefused) {
  BundleScene scene;
  // No O_CREAT: the scene has already written the file, and this only extends it.
  const int fd = ::open((scene.dir / "db").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Sets the length to 4,294,967,297 bytes, one more than 4 GiB. The added part is a hole, so the
  // test needs little disk space.
  ASSERT_EQ(::ftruncate(fd, (off_t{1} << 32) + 1), 0);
  ::close(fd);
  const auto written = write_backup_zip(scene.request);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(),
            "Gateway error: ZIP write error: Large file option has not been set");
}

TEST(BackupBundleTest, AStopEndsTheWrite) {
  BundleScene scene;
  scene.media("images/a.png", "png");
  std::stop_source stop;
  // Requested before the write begins, so the outcome does not depend on timing or on a second
  // thread.
  stop.request_stop();
  scene.request.stop = stop.get_token();
  EXPECT_EQ(write_backup_zip(scene.request).error().display(), "Gateway error: Backup stopped");
}

}  // namespace
}  // namespace tarsk::core
