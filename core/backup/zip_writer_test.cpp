#include "core/backup/zip_writer.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <zlib.h>

#include "core/testing/backup_archives.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string bytes_of(const std::filesystem::path& file) { return tarsk::testing::read_file(file); }

bool has_signature(const std::string& bytes, std::uint32_t signature) {
  const char s[4] = {
      static_cast<char>(signature & 0xFF), static_cast<char>((signature >> 8) & 0xFF),
      static_cast<char>((signature >> 16) & 0xFF), static_cast<char>(signature >> 24)};
  return bytes.find(std::string(s, 4)) != std::string::npos;
}

constexpr std::uint32_t kZip64EndRecord = 0x06064b50;

TEST(ZipWriterTest, DosTimesAndTheirLimits) {
  const struct {
    std::int64_t unix_seconds;
    DosDateTime expected;
  } cases[] = {
      {1781676123,
       {static_cast<std::uint16_t>((46 << 9) | (6 << 5) | 17),
        static_cast<std::uint16_t>((6 << 11) | (2 << 5) | 1)}},  // 2026-06-17 06:02:03
      {315532800, {(0 << 9) | (1 << 5) | 1, 0}},                 // 1980-01-01
      {315532799, {(0 << 9) | (1 << 5) | 1, 0}},                 // 1979: clamped
      {4354819199,
       {static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31),
        static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29)}},  // 2107-12-31
      {4354819200, {(0 << 9) | (1 << 5) | 1, 0}},                   // 2108: clamped
      {-1, {(0 << 9) | (1 << 5) | 1, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dos_date_time(c.unix_seconds), c.expected) << c.unix_seconds;
}

// What three readers see: names in order, Deflate, Unix with 0100644, the
// time given, the UTF-8 flag only on a name that needs it, sound CRCs.
TEST(ZipWriterTest, StandardToolsReadTheEntriesAsWritten) {
  tarsk::testing::TempDir dir;
  const auto file = dir / "a.zip";
  auto zip = ZipWriter::create(file);
  ASSERT_TRUE(zip) << zip.error().display();
  const DosDateTime time = dos_date_time(1781676123);
  const std::string big(300'000, 'x');
  ASSERT_TRUE(zip->start_entry("tarsk.db", time));
  ASSERT_TRUE(zip->write(big));
  ASSERT_TRUE(zip->write(std::string_view("tail")));
  ASSERT_TRUE(zip->start_entry("documents/images/caf\xc3\xa9.png", time));
  ASSERT_TRUE(zip->write(std::string_view("\x89PNG")));
  ASSERT_TRUE(zip->start_entry("empty", dos_date_time(315532800)));
  ASSERT_TRUE(zip->finish());

  EXPECT_THAT(
      testing::zipfile_entries(file),
      ElementsAre("tarsk.db|8|3|0o100644|2026-06-17 06:02:02|0|300004",
                  "documents/images/caf\xc3\xa9.png|8|3|0o100644|2026-06-17 06:02:02|2048|4",
                  "empty|8|3|0o100644|1980-01-01 00:00:00|0|0"));
  EXPECT_EQ(testing::zipfile_entry_bytes(file, "tarsk.db"), big + "tail");
  EXPECT_EQ(testing::unzip_test(file), "");
  EXPECT_THAT(testing::bsdtar_names(file),
              ElementsAre("tarsk.db", "documents/images/caf\xc3\xa9.png", "empty"));
  EXPECT_FALSE(has_signature(bytes_of(file), kZip64EndRecord));
  EXPECT_LT(std::filesystem::file_size(file), 4096u);  // compressed
}

// An entry stamped with its file's mode and time carries them, in either
// kind of archive (a sized entry too): the readers list its mode and its
// time (the DOS fields, two-second steps), `unzip` gives it the exact
// second (the extended-timestamp field); an unstamped entry is as ever.
TEST(ZipWriterTest, StampedEntriesCarryTheirFilesModeAndTime) {
  tarsk::testing::TempDir dir;
  const DosDateTime time = dos_date_time(1781676123);
  const FileStamp script{0755, 1577934245};  // 2020-01-02 03:04:05
  const FileStamp secret{0440, 1590969601};  // 2020-06-01 00:00:01
  for (const auto method : {ZipWriter::Method::Deflate, ZipWriter::Method::Stored}) {
    const bool stored = method == ZipWriter::Method::Stored;
    SCOPED_TRACE(stored ? "stored" : "deflated");
    const auto file = dir / (stored ? "stored.zip" : "deflated.zip");
    auto zip = ZipWriter::create(file, method);
    ASSERT_TRUE(zip) << zip.error().display();
    ASSERT_TRUE(zip->start_entry("tarsk.db", time));
    ASSERT_TRUE(zip->write(std::string_view("db")));
    ASSERT_TRUE(zip->start_entry("documents/notes/script.sh", time, script));
    ASSERT_TRUE(zip->write(std::string_view("#!/bin/sh\n")));
    if (stored) {
      ASSERT_TRUE(zip->start_sized_entry("documents/files/secret.txt", time, 6, secret));
    } else {
      ASSERT_TRUE(zip->start_entry("documents/files/secret.txt", time, secret));
    }
    ASSERT_TRUE(zip->write(std::string_view("secret")));
    ASSERT_TRUE(zip->finish());
    const std::string m = stored ? "0" : "8";
    EXPECT_THAT(
        testing::zipfile_entries(file),
        ElementsAre("tarsk.db|" + m + "|3|0o100644|2026-06-17 06:02:02|0|2",
                    "documents/notes/script.sh|" + m + "|3|0o100755|2020-01-02 03:04:04|0|10",
                    "documents/files/secret.txt|" + m + "|3|0o100440|2020-06-01 00:00:00|0|6"));
    EXPECT_EQ(testing::unzip_test(file), "");
    const auto out = dir / (stored ? "stored-out" : "deflated-out");
    const auto unzipped = tarsk::testing::run_command(
        "TZ=UTC unzip -q " + tarsk::testing::shell_quote(file.string()) + " -d " +
        tarsk::testing::shell_quote(out.string()) + " 2>&1");
    ASSERT_EQ(unzipped.exit_code, 0) << unzipped.output;
    struct stat st {};
    ASSERT_EQ(::stat((out / "documents/notes/script.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, script.mtime);
    ASSERT_EQ(::stat((out / "documents/files/secret.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, secret.mtime);
  }
}

// An archive created to be stored: method 0, the bytes as they are, read
// back by the same tools.
TEST(ZipWriterTest, StoredEntriesAreReadAsWritten) {
  tarsk::testing::TempDir dir;
  const auto file = dir / "stored.zip";
  auto zip = ZipWriter::create(file, ZipWriter::Method::Stored);
  ASSERT_TRUE(zip) << zip.error().display();
  const DosDateTime time = dos_date_time(1781676123);
  const std::string big(300'000, 'x');
  ASSERT_TRUE(zip->start_entry("tarsk.db", time));
  ASSERT_TRUE(zip->write(big));
  ASSERT_TRUE(zip->start_entry("empty", time));
  ASSERT_TRUE(zip->start_entry("documents/images/a.png", time));
  ASSERT_TRUE(zip->write(std::string_view("\x89PNG")));
  ASSERT_TRUE(zip->finish());

  EXPECT_THAT(testing::zipfile_entries(file),
              ElementsAre("tarsk.db|0|3|0o100644|2026-06-17 06:02:02|0|300000",
                          "empty|0|3|0o100644|2026-06-17 06:02:02|0|0",
                          "documents/images/a.png|0|3|0o100644|2026-06-17 06:02:02|0|4"));
  EXPECT_EQ(testing::zipfile_entry_bytes(file, "tarsk.db"), big);
  EXPECT_EQ(testing::unzip_test(file), "");
  EXPECT_THAT(testing::bsdtar_names(file),
              ElementsAre("tarsk.db", "empty", "documents/images/a.png"));
  EXPECT_GT(std::filesystem::file_size(file), 300'000u);
}

// A declared entry's header is final before its bytes: what reached the
// file counts as settled while the entry is in progress, the archive reads
// as any other, and bytes other than those declared fail the entry.
TEST(ZipWriterTest, DeclaredEntriesAreFinalAsTheyAreWrittenAndChecked) {
  tarsk::testing::TempDir dir;
  const DosDateTime time = dos_date_time(1781676123);
  const std::string big(600'000, 'y');
  const ZipWriter::Declared right{
      big.size(), static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(big.data()),
                                                   static_cast<uInt>(big.size())))};
  {
    auto zip = ZipWriter::create(dir / "declared.zip", ZipWriter::Method::Stored);
    ASSERT_TRUE(zip);
    ASSERT_TRUE(zip->start_entry("tarsk.db", time, right));
    ASSERT_TRUE(zip->write(std::string_view(big).substr(0, 300'000)));
    // The header (38 bytes with its name) and the bytes so far.
    EXPECT_EQ(zip->settled(), 38u + 300'000u);
    ASSERT_TRUE(zip->write(std::string_view(big).substr(300'000)));
    ASSERT_TRUE(zip->start_entry("metadata.json", time));
    ASSERT_TRUE(zip->write(std::string_view("{}")));
    ASSERT_TRUE(zip->finish());
    EXPECT_EQ(testing::zipfile_entry_bytes(dir / "declared.zip", "tarsk.db"), big);
    EXPECT_EQ(testing::unzip_test(dir / "declared.zip"), "");
  }
  const struct {
    const char* name;
    ZipWriter::Declared declared;
  } wrong[] = {{"another CRC", {big.size(), right.crc ^ 1}},
               {"another size", {big.size() + 1, right.crc}}};
  for (const auto& c : wrong) {
    auto zip = ZipWriter::create(dir / "wrong.zip", ZipWriter::Method::Stored);
    ASSERT_TRUE(zip);
    ASSERT_TRUE(zip->start_entry("tarsk.db", time, c.declared));
    ASSERT_TRUE(zip->write(big));
    const auto finished = zip->finish();
    ASSERT_FALSE(finished) << c.name;
    EXPECT_EQ(finished.error(),
              CoreError::io("the entry's bytes are not those it was started with"))
        << c.name;
  }
  // Only a stored archive declares.
  auto deflated = ZipWriter::create(dir / "deflated.zip");
  ASSERT_TRUE(deflated);
  EXPECT_FALSE(deflated->start_entry("tarsk.db", time, right));
}

// A sized entry's header is final once its CRC-32 is declared, whether the
// header is still in the writer's buffer or in the file by then; one never
// given it ends as an undeclared entry does, and a wrong one fails it.
TEST(ZipWriterTest, SizedEntriesAreFinalOnceTheirCrcIsDeclared) {
  tarsk::testing::TempDir dir;
  const DosDateTime time = dos_date_time(1781676123);
  const std::string big(600'000, 'z');
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(big.data()), static_cast<uInt>(big.size())));
  const struct {
    const char* name;
    std::optional<std::size_t> declared_after;  // bytes written first
  } cases[] = {{"header in the buffer", 1'000}, {"header in the file", 300'000}, {"never", {}}};
  for (const auto& c : cases) {
    const auto file = dir / "sized.zip";
    auto zip = ZipWriter::create(file, ZipWriter::Method::Stored);
    ASSERT_TRUE(zip);
    ASSERT_TRUE(zip->start_sized_entry("tarsk.db", time, big.size()));
    const std::size_t first = c.declared_after.value_or(300'000);
    ASSERT_TRUE(zip->write(std::string_view(big).substr(0, first)));
    EXPECT_EQ(zip->settled(), 0u) << c.name;
    if (c.declared_after) {
      ASSERT_TRUE(zip->declare_crc(crc)) << c.name;
      EXPECT_FALSE(zip->declare_crc(crc)) << c.name;  // once
    }
    ASSERT_TRUE(zip->write(std::string_view(big).substr(first)));
    // The header (38 bytes with its name) and the bytes, once declared.
    EXPECT_EQ(zip->settled(), c.declared_after ? 38u + big.size() : 0u) << c.name;
    ASSERT_TRUE(zip->start_entry("metadata.json", time));
    ASSERT_TRUE(zip->write(std::string_view("{}")));
    ASSERT_TRUE(zip->finish()) << c.name;
    EXPECT_EQ(testing::zipfile_entry_bytes(file, "tarsk.db"), big) << c.name;
    EXPECT_EQ(testing::unzip_test(file), "") << c.name;
  }
  auto wrong = ZipWriter::create(dir / "wrong.zip", ZipWriter::Method::Stored);
  ASSERT_TRUE(wrong);
  ASSERT_TRUE(wrong->start_sized_entry("tarsk.db", time, big.size()));
  ASSERT_TRUE(wrong->declare_crc(crc ^ 1));
  ASSERT_TRUE(wrong->write(big));
  const auto finished = wrong->finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), CoreError::io("the entry's bytes are not those it was started with"));
}

// More entries than the end record can count: the ZIP64 end records carry
// the count, and readers find every entry.
TEST(ZipWriterTest, MoreThan65534EntriesUseTheZip64EndRecords) {
  tarsk::testing::TempDir dir;
  const auto file = dir / "many.zip";
  auto zip = ZipWriter::create(file);
  ASSERT_TRUE(zip);
  constexpr int kEntries = 65'536;
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_TRUE(zip->start_entry("f/" + std::to_string(i), {}));
    ASSERT_TRUE(zip->write(std::to_string(i)));
  }
  ASSERT_TRUE(zip->finish());
  EXPECT_TRUE(has_signature(bytes_of(file), kZip64EndRecord));
  const auto entries = testing::zipfile_entries(file);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kEntries));
  EXPECT_THAT(entries.back(), HasSubstr("f/65535|8|3|0o100644|"));
  EXPECT_EQ(testing::unzip_test(file), "");
}

// An archive that starts past 4 GiB into its file (a sparse hole in front):
// its local header offsets and the directory's offset need the ZIP64 forms.
TEST(ZipWriterTest, OffsetsPastFourGibUseZip64Records) {
  tarsk::testing::TempDir dir;
  const auto file = dir / "far.zip";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, off_t{5} << 30, SEEK_SET), off_t{5} << 30);
  auto zip = ZipWriter::adopt(fd);
  ASSERT_TRUE(zip);
  ASSERT_TRUE(zip->start_entry("tarsk.db", {}));
  ASSERT_TRUE(zip->write(std::string_view("database")));
  ASSERT_TRUE(zip->start_entry("metadata.json", {}));
  ASSERT_TRUE(zip->write(std::string_view("{}")));
  ASSERT_TRUE(zip->finish());

  EXPECT_THAT(testing::zipfile_entries(file),
              ElementsAre("tarsk.db|8|3|0o100644|1980-00-00 00:00:00|0|8",
                          "metadata.json|8|3|0o100644|1980-00-00 00:00:00|0|2"));
  EXPECT_EQ(testing::zipfile_entry_bytes(file, "metadata.json"), "{}");
  EXPECT_EQ(testing::unzip_test(file), "");
}

// No entry takes the large-file form: data reaching 4 GiB is refused before
// any of it is read (the region is a sparse file mapped, never touched).
TEST(ZipWriterTest, AnEntryOfFourGibIsRefused) {
  tarsk::testing::TempDir dir;
  const auto sparse = dir / "sparse";
  const int fd = ::open(sparse.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  constexpr std::size_t kFourGib = std::size_t{1} << 32;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kFourGib)), 0);
  void* region = ::mmap(nullptr, kFourGib, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(region, MAP_FAILED);

  auto zip = ZipWriter::create(dir / "big.zip");
  ASSERT_TRUE(zip);
  ASSERT_TRUE(zip->start_entry("tarsk.db", {}));
  ASSERT_TRUE(zip->write(std::string_view("x")));
  const auto refused =
      zip->write(std::span(static_cast<const std::uint8_t*>(region), kFourGib - 1));
  ::munmap(region, kFourGib);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::io("Large file option has not been set"));
}

}  // namespace
}  // namespace tarsk::core
