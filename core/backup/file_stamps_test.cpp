#include "core/backup/file_stamps.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/backup/zip_directory.hpp"
#include "core/backup/zip_writer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::read_file;
using tarsk::testing::write_file;

FileRecord record_at(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  FileRecord record = record_of_file(fd, st);
  ::close(fd);
  return record;
}

// An access ACL granting user 65534 read, as its attribute holds it: the
// owner rw, the owning group r, the named user r, the mask r, others none.
std::string acl_granting_a_reader() {
  std::string acl;
  const auto put = [&acl](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(2, 4);
  for (const auto& [tag, perm, id] : {std::tuple{0x01u, 6u, 0xFFFFFFFFu},
                                      {0x02u, 4u, 65534u},
                                      {0x04u, 4u, 0xFFFFFFFFu},
                                      {0x10u, 4u, 0xFFFFFFFFu},
                                      {0x20u, 0u, 0xFFFFFFFFu}}) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return acl;
}

// A record read from a file writes a field that reads back as itself: times
// before 1970 and after 2038 with their nanoseconds, the owner, user
// attributes, and a sparse file's holes.
TEST(FileStampsTest, ARecordOfAFileReadsBackAsItself) {
  tarsk::testing::TempDir dir;
  const fs::path file = dir / "disk.img";
  write_file(file, "");
  fs::resize_file(file, 8u << 20);
  {
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "x", 1, 4u << 20), 1);
    ::close(fd);
  }
  const bool attributes = ::setxattr(file.c_str(), "user.colour", "blue", 4, 0) == 0;
  for (const timespec& mtime : {timespec{-115480800, 123456789}, timespec{4102444800, 987654321}}) {
    const timespec times[2] = {{1, 2}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const FileRecord record = record_at(file);
    EXPECT_EQ(record.mtime.tv_sec, mtime.tv_sec);
    EXPECT_EQ(record.mtime.tv_nsec, mtime.tv_nsec);
    ASSERT_TRUE(record.owner);
    EXPECT_EQ(record.owner->first, ::geteuid());
    if (attributes) {
      ASSERT_EQ(record.attributes.size(), 1u);
      EXPECT_EQ(record.attributes[0], (std::pair<std::string, std::string>{"user.colour", "blue"}));
    }
    ASSERT_FALSE(record.holes.empty());
    EXPECT_EQ(record.holes.front().first, 0u);
    EXPECT_LE(record.holes.front().second, 4u << 20);
    const std::string field = file_record_field(record);
    ASSERT_GT(field.size(), 4u);
    EXPECT_EQ(zip_le16(field.data()), kFileRecordField);
    EXPECT_EQ(zip_le16(field.data() + 2), field.size() - 4);
    EXPECT_EQ(parse_file_record_field(std::string_view(field).substr(4)), record);
  }
}

// Data that is not a record of this version is none: another version,
// unknown flags, fields cut short or left over, nanoseconds past a second,
// holes out of order or empty, an attribute without a name.
TEST(FileStampsTest, WhatIsNotARecordIsNone) {
  FileRecord record;
  record.has_times = true;
  record.owner = std::pair{1000u, 1000u};
  record.holes = {{0, 4096}, {8192, 4096}};
  record.attributes = {{"user.a", "b"}};
  const std::string good = file_record_field(record).substr(4);
  ASSERT_TRUE(parse_file_record_field(good));
  const auto with = [&](std::size_t at, char byte) {
    std::string changed = good;
    changed[at] = byte;
    return changed;
  };
  const struct {
    const char* label;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"another version", with(0, 2)},
      {"unknown flags", with(1, static_cast<char>(0x40 | good[1]))},
      {"cut short", good.substr(0, good.size() - 1)},
      {"left over", good + "x"},
      {"nanoseconds past a second", with(13, static_cast<char>(0xFF))},  // mtime ns, high byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(parse_file_record_field(c.data));
  }
  FileRecord overlapping = record;
  overlapping.holes = {{8192, 4096}, {0, 4096}};
  EXPECT_FALSE(parse_file_record_field(file_record_field(overlapping).substr(4)));
  FileRecord nameless = record;
  nameless.attributes = {{"", "b"}};
  EXPECT_FALSE(parse_file_record_field(file_record_field(nameless).substr(4)));
}

// Giving a record back: the holes punched only where the file holds zeros
// (a record from elsewhere that names data as a hole changes nothing), the
// attributes the user's own and the ACLs only, the times last; where the
// ACL is not given back, the bits it implies stand in, never wider.
TEST(FileStampsTest, GivingARecordBackNeverWidensOrWritesOverData) {
  tarsk::testing::TempDir dir;
  const fs::path file = dir / "f.bin";
  std::string bytes(1u << 20, '\0');
  bytes[700000] = 'x';
  write_file(file, bytes);
  FileRecord record;
  record.has_times = true;
  record.mtime = {-115480800, 123456789};
  record.atime = {1, 0};
  record.holes = {{0, 512 * 1024}, {512 * 1024, 512 * 1024}};  // the second holds the 'x'
  record.attributes = {{"user.colour", "blue"}, {"security.capability", "x"}, {"trusted.t", "y"}};
  record.bits_without_acl = 0640;
  ASSERT_TRUE(give_file_record(file, record, 0664));
  EXPECT_EQ(read_file(file), bytes);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, -115480800);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  // No ACL in the record: the bits it stood for, not the wider ones.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  char value[16] = {};
  if (::getxattr(file.c_str(), "user.colour", value, sizeof value) > 0) EXPECT_STREQ(value, "blue");
  EXPECT_LT(::getxattr(file.c_str(), "security.capability", value, sizeof value), 0);
  EXPECT_LT(::getxattr(file.c_str(), "trusted.t", value, sizeof value), 0);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, bytes.size())
      << "the zeros stay written";

  // The ACL given back: its bits stand, the mask as recorded.
  FileRecord with_acl;
  with_acl.attributes = {{"system.posix_acl_access", acl_granting_a_reader()}};
  with_acl.bits_without_acl = 0640;
  const fs::path other = dir / "acl.txt";
  write_file(other, "acl");
  ASSERT_TRUE(give_file_record(other, with_acl, 0640));
  ASSERT_EQ(::lstat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A bundle's central directory read back: names, sizes, the Unix mode, a
// folder's entry, and the file record in its own field.
TEST(FileStampsTest, ABundlesDirectoryHoldsTheRecords) {
  tarsk::testing::TempDir dir;
  auto zip = ZipWriter::create(dir / "b.zip", ZipWriter::Method::Stored);
  ASSERT_TRUE(zip);
  FileRecord record;
  record.has_times = true;
  record.mtime = {4102444800, 987654321};
  FileStamp stamp{0640, 4102444800, 0100000, file_record_field(record)};
  ASSERT_TRUE(zip->start_entry("documents/a/x.txt", {}, stamp));
  ASSERT_TRUE(zip->write(std::string_view("hello")));
  ASSERT_TRUE(zip->add_directory("documents/a/", stamp));
  ASSERT_TRUE(zip->finish());
  const auto entries = read_zip_directory(dir / "b.zip", 10);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "documents/a/x.txt");
  EXPECT_EQ((*entries)[0].size, 5u);
  EXPECT_EQ((*entries)[0].unix_mode(), 0100640u);
  EXPECT_FALSE((*entries)[0].is_directory());
  EXPECT_TRUE((*entries)[1].is_directory());
  EXPECT_EQ((*entries)[1].unix_mode(), 040640u);
  for (const auto& entry : *entries) {
    const auto field = entry.extra_field(kFileRecordField);
    ASSERT_TRUE(field);
    EXPECT_EQ(parse_file_record_field(*field), record);
  }
  EXPECT_FALSE(read_zip_directory(dir / "b.zip", 1));
  write_file(dir / "text.zip", "not an archive");
  EXPECT_EQ(read_zip_directory(dir / "text.zip", 10).error().message(),
            "no end of central directory record");
}

}  // namespace
}  // namespace tarsk::core
