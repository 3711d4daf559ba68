/*
 * Reads the list of entries from a ZIP archive's central directory without touching the entries'
 * data. It searches the file's tail for the end record, follows the ZIP64 locator when a field
 * there is at its maximum, checks the directory's place and entry count against the file size, and
 * then walks the records in one in-memory copy. Lengths and offsets from the archive are checked
 * before they are used to index or allocate. Reads go through pread, so the descriptor's own
 * position does not move.
 */
#include "core/backup/zip_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace tarsk::core {
namespace {

// The fixed parts of the two records; the name, extra fields and comments of variable length
// follow them.
constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kCentralRecordBytes = 46;

// `length` bytes at `offset`; false when the file ends first or a read fails.
bool pread_all(int fd, std::uint64_t offset, std::size_t length, std::string& out) {
  // The buffer is sized up front and filled by as many reads as it takes. After a false result its
  // contents are incomplete and must not be used.
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::unexpected<CoreError> failed(std::string why) {
  return std::unexpected(CoreError::validation(std::move(why)));
}

// Tells a failed read from a short file by errno, so callers set errno to 0 before pread_all: a
// read that returns 0 bytes leaves it alone.
std::string read_failure() {
  return errno != 0 ? std::error_code(errno, std::generic_category()).message()
                    : std::string("the archive ends early");
}

}  // namespace

// Assembled byte by byte, so neither the alignment of the address nor the host's byte order
// matters: the bytes 34 12 give 0x1234.
std::uint16_t zip_le16(const void* at) {
  const auto* p = static_cast<const unsigned char*>(at);
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t zip_le32(const void* at) {
  const auto* p = static_cast<const unsigned char*>(at);
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t zip_le64(const void* at) {
  const auto* p = static_cast<const unsigned char*>(at);
  return static_cast<std::uint64_t>(zip_le32(p)) |
         (static_cast<std::uint64_t>(zip_le32(p + 4)) << 32);
}

// The upper half holds a mode just when the high byte of made_by is 3; for other systems those
// bits mean something else, so 0 is returned.
std::uint32_t ZipDirectoryEntry::unix_mode() const {
  return (made_by >> 8) == 3 ? external_attributes >> 16 : 0;
}

bool ZipDirectoryEntry::is_directory() const {
  return name.ends_with('/') || (unix_mode() & S_IFMT) == S_IFDIR;
}

// Each field is a 2-byte id, a 2-byte length and the data. A length that runs past the end stops
// the search, even if a matching field might follow. The view points into extra and is valid only
// while that string is unchanged.
std::optional<std::string_view> ZipDirectoryEntry::extra_field(std::uint16_t id) const {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t field = zip_le16(extra.data() + at);
    const std::size_t length = zip_le16(extra.data() + at + 2);
    if (at + 4 + length > extra.size()) return std::nullopt;
    if (field == id) return std::string_view(extra).substr(at + 4, length);
    at += 4 + length;
  }
  return std::nullopt;
}

Result<std::vector<ZipDirectoryEntry>> read_zip_directory(int fd, std::uint64_t file_size,
                                                          std::size_t max_entries) {
  if (file_size < kEndRecordBytes) return failed("no end of central directory record");
  // The archive comment's length is a 16-bit field, so the end record starts at most 22 + 65535 =
  // 65557 bytes before the end of the file.
  const std::uint64_t tail_length = std::min<std::uint64_t>(file_size, kEndRecordBytes + 0xFFFF);
  std::string tail;
  errno = 0;
  if (!pread_all(fd, file_size - tail_length, static_cast<std::size_t>(tail_length), tail))
    return failed("could not read the end of the archive: " + read_failure());
  // Starts one past the last place the record fits, as the loop condition decrements before the
  // body runs: a 22-byte tail starts at 1 and tests position 0. Searching backwards takes the
  // match nearest the end.
  std::size_t end = tail.size() - kEndRecordBytes + 1;
  bool found = false;
  while (end-- > 0)
    if (std::memcmp(tail.data() + end, "PK\5\6", 4) == 0) {
      found = true;
      break;
    }
  if (!found) return failed("no end of central directory record");
  const char* eocd = tail.data() + end;
  if (zip_le16(eocd + 4) != 0 || zip_le16(eocd + 6) != 0)
    return failed("multi-disk archives are not supported");
  std::uint64_t count = zip_le16(eocd + 10);
  std::uint64_t directory_size = zip_le32(eocd + 12);
  std::uint64_t directory_at = zip_le32(eocd + 16);
  // A field at its maximum says the real value is in the ZIP64 record. All three are then taken
  // from there.
  if (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_at == 0xFFFFFFFF) {
    const std::uint64_t eocd_at = file_size - tail_length + end;
    std::string locator, record;
    // The 20-byte locator sits directly before the end record. The size test comes first so that
    // the subtraction cannot wrap below zero.
    if (eocd_at < 20 || !pread_all(fd, eocd_at - 20, 20, locator) ||
        zip_le32(locator.data()) != 0x07064b50)
      return failed("inconsistent ZIP64 records");
    const std::uint64_t record_at = zip_le64(locator.data() + 8);
    if (record_at > file_size || !pread_all(fd, record_at, 56, record) ||
        zip_le32(record.data()) != 0x06064b50)
      return failed("inconsistent ZIP64 records");
    count = zip_le64(record.data() + 32);
    directory_size = zip_le64(record.data() + 40);
    directory_at = zip_le64(record.data() + 48);
  }
  // directory_at is tested first, so file_size - directory_at cannot wrap; adding the two values
  // instead could overflow with 64-bit input. The count is held to what the directory's bytes
  // could contain, with one to spare (100 bytes allow 3), which bounds the reserve below. The loop
  // rejects a record that does not fit.
  if (directory_at > file_size || directory_size > file_size - directory_at ||
      count > directory_size / kCentralRecordBytes + 1)
    return failed("central directory out of bounds");
  if (count > max_entries)
    return failed("the archive has " + std::to_string(count) + " entries, more than " +
                  std::to_string(max_entries));
  std::string directory;
  errno = 0;
  if (!pread_all(fd, directory_at, static_cast<std::size_t>(directory_size), directory))
    return failed("could not read the central directory: " + read_failure());
  std::vector<ZipDirectoryEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // at never passes the directory's size, because the lengths of each record are checked before
    // at is advanced; the subtraction therefore cannot wrap.
    if (directory.size() - at < kCentralRecordBytes ||
        zip_le32(directory.data() + at) != 0x02014b50)
      return failed("invalid central directory record");
    const char* r = directory.data() + at;
    const std::size_t name_length = zip_le16(r + 28);
    const std::size_t extra_length = zip_le16(r + 30);
    const std::size_t comment_length = zip_le16(r + 32);
    if (directory.size() - at - kCentralRecordBytes < name_length + extra_length + comment_length)
      return failed("invalid central directory record");
    ZipDirectoryEntry entry;
    entry.made_by = zip_le16(r + 4);
    entry.flags = zip_le16(r + 8);
    entry.method = zip_le16(r + 10);
    entry.crc = zip_le32(r + 16);
    entry.compressed_size = zip_le32(r + 20);
    entry.size = zip_le32(r + 24);
    entry.external_attributes = zip_le32(r + 38);
    entry.local_header = zip_le32(r + 42);
    entry.name.assign(r + kCentralRecordBytes, name_length);
    entry.extra.assign(r + kCentralRecordBytes + name_length, extra_length);
    // ZIP64 sizes and offset, in the order of the fields that overflowed.
    if (const auto zip64 = entry.extra_field(1)) {
      std::size_t f = 0;
      // The ZIP64 field holds values only for the fields at 0xFFFFFFFF, packed without gaps: if
      // the local header offset alone overflowed, its 8 bytes are at position 0. A field too short
      // for a value leaves the 32-bit marker in place.
      for (std::uint64_t* field : {&entry.size, &entry.compressed_size, &entry.local_header}) {
        if (*field != 0xFFFFFFFF || f + 8 > zip64->size()) continue;
        *field = zip_le64(zip64->data() + f);
        f += 8;
      }
    }
    entries.push_back(std::move(entry));
    at += kCentralRecordBytes + name_length + extra_length + comment_length;
  }
  return entries;
}

// The error text is built from errno before close() can change it, and the descriptor is closed
// whether or not the read succeeded.
Result<std::vector<ZipDirectoryEntry>> read_zip_directory(const std::filesystem::path& archive,
                                                          std::size_t max_entries) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(std::error_code(errno, std::generic_category()).message());
  struct stat st {};
  Result<std::vector<ZipDirectoryEntry>> read =
      ::fstat(fd, &st) == 0
          ? read_zip_directory(fd, static_cast<std::uint64_t>(st.st_size), max_entries)
          : failed(std::error_code(errno, std::generic_category()).message());
  ::close(fd);
  return read;
}

}  // namespace tarsk::core
