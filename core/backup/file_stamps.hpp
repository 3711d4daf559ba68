#pragma once

// What a bundle's entry records of its file or folder beyond its bytes,
// permission bits and modification time in seconds (core/backup/zip_writer.hpp
// `FileStamp`), so that a restore gives it back as it was: its times in full
// (seconds since 1970 as 64 bits, before 1970 and after 2038 too, with their
// nanoseconds), its owner and group, its extended attributes (the user's
// own, "user.*", and the ACLs, "system.posix_acl_access" and
// "system.posix_acl_default"; never "security.*" or "trusted.*", which grant
// rights a bundle from elsewhere must not hand out) and, for a sparse file,
// its holes.
//
// Carried in an extra field of the entry's central-directory record alone
// (id 0x4b54, "TK"; readers that do not know it pass it over):
//   u8 version (1), u8 flags (1 times, 2 owner, 4 holes, 8 extended
//   attributes, 16 attributes left out, 32 the bits without the ACL),
//   [i64 mtime, u32 ns, i64 atime, u32
//   ns], [u32 uid, u32 gid], [u32 n, n × (u64 offset, u64 length)],
//   [u16 n, n × (u8 name length, name, u16 value length, value)],
//   [u16 the permission bits that grant no more than the ACL did]
// all little-endian. At most kMaxFileRecordBytes: holes past that are not
// recorded (the file comes back allocated), attributes past it are left
// out (flag 16), and then, for a file with an ACL, the bits that stand in
// for it are recorded, so that a restore never grants more than the file
// did; its reader refuses a longer one. A reader of outside input:
// `parse_file_record_field` takes any bytes
// (fuzz/zip_directory_fuzz.cpp).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tarsk::core {

inline constexpr std::uint16_t kFileRecordField = 0x4b54;
inline constexpr std::size_t kMaxFileRecordBytes = 60 * 1024;

struct FileRecord {
  bool has_times = false;
  struct timespec mtime {};
  struct timespec atime {};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> owner;  // uid, gid
  // Ranges of a sparse file that hold no data, in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> holes;
  std::vector<std::pair<std::string, std::string>> attributes;
  // The file had extended attributes the record could not hold.
  bool attributes_left_out = false;
  // The permission bits that grant no more than the file's ACL did (its
  // owning group's entry in the group's place): what a restore that cannot
  // give the ACL back sets. None where the file has no ACL or it is kept.
  std::optional<std::uint32_t> bits_without_acl;
};

bool operator==(const FileRecord& a, const FileRecord& b);

// The record of the file or folder open at `fd` (looked at with fstat),
// its holes taken where it is a regular file that has fewer blocks than its
// size. What cannot be read (attributes of a file system without them) is
// left out.
FileRecord record_of_file(int fd, const struct stat& st);

// The extra field (its id and length included), or "" for an empty record.
std::string file_record_field(const FileRecord& record);
// The record of a field's data (without id and length); none when it is
// not one of this version's.
std::optional<FileRecord> parse_file_record_field(std::string_view data);

// Gives the record back to what is at `path` (never through a link): the
// holes punched (a file), the extended attributes set, the owner and group
// when the process runs as root, the permission bits `mode` (narrowed as
// `bits_without_acl` says where the ACL is not given back), the times last.
// What the file system cannot take (attributes on a file system without
// them) is left, but for the narrowing. Io, naming what failed.
Result<void> give_file_record(const std::filesystem::path& path, const FileRecord& record,
                              std::uint32_t mode);

struct ExtractedFile;
// After the verifier unpacked `bundle` into `payload`: each documents and
// workspace file and folder its entry records gets its record back (the
// files first, then the folders, the deepest first, so that a folder's
// times are those it had), and each file's `written` state in `extracted`
// is taken again, so that what staging lists of it is the file as it now
// stands. A folder keeps its owner's right to enter and write into it.
Result<void> give_back_bundle_records(const std::filesystem::path& bundle,
                                      const std::filesystem::path& payload,
                                      std::vector<ExtractedFile>& extracted);

}  // namespace tarsk::core
