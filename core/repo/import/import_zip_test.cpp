#include "core/repo/import/import_zip.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "core/testing/import_archives.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using namespace import_testing;

using testing::run_command;
using testing::shell_quote;

TEST(ImportZip, ZipExtensionInAnyAsciiCase) {
  EXPECT_TRUE(has_zip_extension("a/b.ZIP"));
  EXPECT_TRUE(has_zip_extension("b.zIp"));
  EXPECT_FALSE(has_zip_extension("b.zip.json"));
  EXPECT_FALSE(has_zip_extension("zip"));
  EXPECT_FALSE(has_zip_extension("b.zipx"));
}

TEST(ImportZip, ReadsEntriesByTheirExactStoredNames) {
  testing::TempDir dir;
  const auto zip = make_test_zip(dir, "a.zip", R"([
    {"name": "conversations.json", "data": "[1]"},
    {"name": "sub/conversations.json", "data": "[2]", "deflate": false},
    {"name": "..\\..\\x", "data": "slip"},
    {"name": "/abs/y", "data": "abs"}])");
  const auto entries = list_zip_entries(zip);
  ASSERT_TRUE(entries) << entries.error().message;
  std::vector<std::string> names;
  for (const ZipEntry& entry : *entries) names.push_back(entry.name);
  // Backslashes come back as the separators they stand for; nothing else of
  // a name is cleaned, so that callers see "..", absolute names and all.
  EXPECT_EQ(names, (std::vector<std::string>{"conversations.json", "sub/conversations.json",
                                             "../../x", "/abs/y"}));
  EXPECT_EQ(read_zip_entry(zip, "sub/conversations.json").value(), "[2]");
  EXPECT_EQ(read_zip_entry(zip, "../../x").value(), "slip");
  EXPECT_EQ(read_zip_entry(zip, "/abs/y").value(), "abs");
  EXPECT_EQ(read_zip_entry(zip, "CONVERSATIONS.json").error().kind, ZipError::Kind::Missing);
  EXPECT_EQ(run_command("unzip -tq " + shell_quote(zip.string())).exit_code, 0);
}

TEST(ImportZip, RefusesBadChecksumsOversizedEntriesEncryptionAndNonArchives) {
  testing::TempDir dir;
  const std::string big(4096, 'a');
  const auto bad_crc =
      make_test_zip(dir, "crc.zip", R"([{"name": "c.json", "data": "[1,2,3]", "bad_crc": true}])");
  EXPECT_NE(run_command("unzip -tq " + shell_quote(bad_crc.string())).exit_code, 0);
  auto read = read_zip_entry(bad_crc, "c.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ZipError::Kind::Io);
  EXPECT_TRUE(read.error().message.starts_with("Import file is damaged: c.json: ZIP bad CRC"))
      << read.error().message;

  // An entry that inflates past what it declares is damaged (or a bomb),
  // not large.
  const auto inflating = make_test_zip(
      dir, "big.zip", R"([{"name": "c.json", "data": ")" + big + R"(", "declared_size": 10}])");
  read = read_zip_entry(inflating, "c.json");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message.starts_with("Import file is damaged: c.json: "))
      << read.error().message;

  const auto fine =
      make_test_zip(dir, "fine.zip", R"([{"name": "c.json", "data": ")" + big + R"("}])");
  read = read_zip_entry(fine, "c.json", 100);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "Import file is too large: c.json is 4096 bytes, and a file read whole may hold at "
            "most 100 bytes");
  EXPECT_EQ(read_zip_entry(fine, "c.json")->size(), big.size());

  testing::write_file(dir / "plain.txt", "secret");
  const auto encrypted = dir / "enc.zip";
  const auto made =
      run_command("cd " + shell_quote(dir.path().string()) + " && zip -q -P pw enc.zip plain.txt");
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const auto listed = list_zip_entries(encrypted);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, ZipError::Kind::Invalid);
  EXPECT_EQ(listed.error().message, "encrypted entry plain.txt");

  testing::write_file(dir / "not.zip", "{}");
  EXPECT_EQ(list_zip_entries(dir / "not.zip").error().kind, ZipError::Kind::Invalid);
  EXPECT_EQ(read_zip_entry(dir / "missing.zip", "x").error().kind, ZipError::Kind::Io);
}

TEST(ImportZip, PlainFilesAreReadUnderTheLimit) {
  testing::TempDir dir;
  testing::write_file(dir / "f.json", "12345");
  EXPECT_EQ(read_import_file(dir / "f.json").value(), "12345");
  EXPECT_EQ(read_import_file(dir / "f.json", 4).error().display(),
            "IO error: Import file is too large: f.json is 5 bytes, and a file read whole may "
            "hold at most 4 bytes");
  EXPECT_EQ(read_import_file(dir / "nope.json").error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(read_import_file(dir.path()).error().kind(), CoreError::Kind::Io);
}

// What is there but is not a regular file is refused before it is opened
// (a FIFO would never answer, a device would never end), as archive and as
// plain file; a folder keeps the system's text.
TEST(ImportZip, RefusesFifosAndDevicesBeforeOpeningThem) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.json");
  std::filesystem::create_symlink("/dev/zero", dir / "zero.zip");
  EXPECT_EQ(read_zip_entry(dir / "pipe.zip", "x").error().message,
            "Import file is not a regular file: pipe.zip");
  EXPECT_EQ(list_zip_entries(dir / "zero.zip").error().message,
            "Import file is not a regular file: zero.zip");
  EXPECT_EQ(read_import_file(dir / "pipe.json").error().display(),
            "IO error: Import file is not a regular file: pipe.json");
  EXPECT_EQ(read_import_file(dir / "zero.json").error().display(),
            "IO error: Import file is not a regular file: zero.json");
  EXPECT_EQ(read_import_file(dir.path()).error().display(),
            "IO error: Is a directory (os error 21): " + dir.path().string());
  EXPECT_EQ(read_zip_entry(dir.path(), "x").error().message,
            "Is a directory (os error 21): " + dir.path().string());
  EXPECT_EQ(read_import_file(dir / "missing.json").error().display(),
            "IO error: No such file or directory (os error 2): " + (dir / "missing.json").string());
}

// An entry that declares more than the limit is refused from its header:
// the one below would fail its checksum if a byte of it were read.
TEST(ImportZip, AnEntryDeclaringMoreThanTheLimitIsRefusedUnread) {
  testing::TempDir dir;
  const auto zip = make_test_zip(
      dir, "big.zip",
      R"([{"name": "c.json", "data": ")" + std::string(4096, 'a') + R"(", "bad_crc": true}])");
  const std::string too_large =
      "Import file is too large: c.json is 4096 bytes, and a file read whole may hold at most "
      "4095 bytes";
  EXPECT_EQ(read_zip_entry(zip, "c.json", 4095).error().message, too_large);
  EXPECT_TRUE(read_zip_entry(zip, "c.json")
                  .error()
                  .message.starts_with("Import file is damaged: c.json: ZIP bad CRC"));
  auto stream = open_zip_entry_stream(zip, "c.json", 4095);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, too_large);
  // The limit is named as it is: whole gibibytes and mebibytes so.
  EXPECT_EQ(read_zip_entry(zip, "c.json", std::uint64_t{3} << 10).error().message,
            "Import file is too large: c.json is 4096 bytes, and a file read whole may hold at "
            "most 3 KiB");
}

// Names as archivers write them: past ASCII, in UTF-8 flagged with bit 11
// (Python's zipfile, 7-Zip, Info-ZIP's zip in a UTF-8 locale), whatever
// the program's own locale ("C"); a name in an old code page, unflagged,
// as its stored bytes. Every reading finds an entry by that name.
TEST(ImportZip, NamesPastAsciiAreReadAsTheArchiveSpellsThem) {
  testing::TempDir dir;
  const auto zip = make_test_zip(dir, "names.zip", R"([
    {"name": "upload/文档 1.pdf", "data": "zh"},
    {"name": "upload/Документ 2.txt", "data": "ru"},
    {"name": "upload/doc 3 résumé.pdf", "data": "fr"},
    {"name": "old/Ärger.txt", "data": "cp", "cp437": true}])");
  const auto entries = list_zip_entries(zip);
  ASSERT_TRUE(entries) << entries.error().message;
  std::vector<std::string> names;
  for (const ZipEntry& entry : *entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"upload/文档 1.pdf", "upload/Документ 2.txt",
                                             "upload/doc 3 résumé.pdf", "old/\x8erger.txt"}));
  EXPECT_EQ(read_zip_entry(zip, "upload/Документ 2.txt").value(), "ru");
  std::vector<std::string> seen;
  ASSERT_TRUE(read_zip_entries(zip, {"upload/文档 1.pdf", "upload/doc 3 résumé.pdf"},
                               [&](const std::string& name, std::string&& bytes) {
                                 seen.push_back(name + "=" + bytes);
                                 return true;
                               }));
  EXPECT_EQ(seen, (std::vector<std::string>{"upload/文档 1.pdf=zh", "upload/doc 3 résumé.pdf=fr"}));
  auto stream = open_zip_entry_stream(zip, "old/\x8erger.txt");
  ASSERT_TRUE(stream) << stream.error().message;
}

// An entry that is a symbolic link is told as one wherever it is opened,
// and listed as one; nothing of it is read.
TEST(ImportZip, AnEntryThatIsALinkIsToldAsALink) {
  testing::TempDir dir;
  const auto zip = make_test_zip(dir, "link.zip", R"([
    {"name": "conversations.json", "data": "/etc/passwd", "symlink": true},
    {"name": "a", "data": "A"}])");
  const auto entries = list_zip_entries(zip);
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_TRUE(entries->front().is_link);
  EXPECT_FALSE(entries->back().is_link);
  const std::string told = "Import file is a symbolic link: conversations.json";
  EXPECT_EQ(read_zip_entry(zip, "conversations.json").error().message, told);
  EXPECT_EQ(open_zip_entry_stream(zip, "conversations.json").error().message, told);
  EXPECT_EQ(read_zip_entries(zip, {"conversations.json"},
                             [](const std::string&, std::string&&) { return true; })
                .error()
                .message,
            told);
}

// One pass over the archive gives the wanted entries in archive order and
// skips the rest; a wanted name the archive does not hold is left out.
TEST(ImportZip, ReadsTheWantedEntriesInOnePass) {
  testing::TempDir dir;
  const auto zip = make_test_zip(dir, "many.zip", R"([
    {"name": "b", "data": "B"}, {"name": "skip", "data": "S"},
    {"name": "a", "data": "A"}, {"name": "c", "data": "C", "bad_crc": true}])");
  std::vector<std::string> seen;
  auto read = read_zip_entries(zip, {"a", "b", "missing"},
                               [&](const std::string& name, std::string&& bytes) {
                                 seen.push_back(name + "=" + bytes);
                                 return true;
                               });
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(seen, (std::vector<std::string>{"b=B", "a=A"}));

  seen.clear();
  read = read_zip_entries(zip, {"a", "b"}, [&](const std::string& name, std::string&&) {
    seen.push_back(name);
    return false;
  });
  EXPECT_TRUE(read);
  EXPECT_EQ(seen, (std::vector<std::string>{"b"}));
  read = read_zip_entries(zip, {"c"}, [](const std::string&, std::string&&) { return true; });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ZipError::Kind::Io);
}

}  // namespace
}  // namespace tarsk::core
