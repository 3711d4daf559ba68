/*
 * Serializes a file's times, owner, holes and attributes into a small binary field and, on
 * restore, applies them to the unpacked tree. record_of_file fills a FileRecord from an open
 * descriptor and measures it by running file_record_field on it, so the size limit and the written
 * layout stay in step. parse_file_record_field reads that layout back in the same order, and
 * give_back_bundle_records hands the result to give_file_record for the path it belongs to. Inside
 * give_file_record the order of the system calls matters: holes, owner, mode, attributes, narrowed
 * mode, then times.
 */
#include "core/backup/file_stamps.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>

#include "base/atomic_file.hpp"
#include "core/backup/bundle_verifier.hpp"
#include "core/backup/zip_directory.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kVersion = 1;
// One bit for each optional part of the record; a record with times, owner and holes has flags 1 +
// 2 + 4 = 7. The parser refuses flags of 64 and up, so a further bit needs that check changed too.
constexpr std::uint8_t kTimes = 1;
constexpr std::uint8_t kOwner = 2;
constexpr std::uint8_t kHoles = 4;
constexpr std::uint8_t kAttributes = 8;
constexpr std::uint8_t kAttributesLeftOut = 16;
constexpr std::uint8_t kBitsWithoutAcl = 32;
constexpr std::string_view kAccessAcl = "system.posix_acl_access";
constexpr std::string_view kDefaultAcl = "system.posix_acl_default";

// The attributes a record carries and a restore gives back: the user's own
// and the ACLs, never those that grant a program rights (security.*) or are
// the system's (trusted.*), which a bundle from elsewhere must not set.
bool carried_attribute(std::string_view name) {
  return name.starts_with("user.") || name == kAccessAcl || name == kDefaultAcl;
}

// Appends the low `bytes` bytes of the value, lowest first: put(out, 0x1234, 2) appends 0x34, then
// 0x12. Higher bytes are dropped silently, so callers clamp lengths that might not fit.
void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The permission bits that grant no more than an access ACL (its xattr
// form: a version word, then entries of tag, permissions and id): the
// owner's, the owning group's and the others' entries.
std::optional<std::uint32_t> bits_granted_by(std::string_view acl) {
  // The length must be 4 + 8n: the three required entries alone make 28 bytes. A value of another
  // version or length gives no bits rather than a guess.
  if (acl.size() < 4 || zip_le32(acl.data()) != 2 || (acl.size() - 4) % 8 != 0) return std::nullopt;
  std::optional<std::uint32_t> user, group, other;
  for (std::size_t at = 4; at < acl.size(); at += 8) {
    const std::uint16_t tag = zip_le16(acl.data() + at);
    const std::uint32_t perm = zip_le16(acl.data() + at + 2) & 7;
    // Entries with other tags, such as named users, named groups and the mask, are passed over;
    // they have no place in the nine permission bits.
    if (tag == 0x01) user = perm;
    if (tag == 0x04) group = perm;
    if (tag == 0x20) other = perm;
  }
  if (!user || !group || !other) return std::nullopt;
  // An owner entry of 6, a group entry of 4 and an others entry of 0 give 0640.
  return (*user << 6) | (*group << 3) | *other;
}

// Reads the record's fields in order.
class FieldReader {
 public:
  explicit FieldReader(std::string_view data) : data_(data) {}
  // Undoes `put`. It advances only when enough bytes remain, so `at_` never passes the end and the
  // subtraction cannot wrap. `bytes` must be at most 8 to keep the shift within 64 bits.
  bool take(std::uint64_t& value, int bytes) {
    if (data_.size() - at_ < static_cast<std::size_t>(bytes)) return false;
    value = 0;
    for (int i = 0; i < bytes; ++i)
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[at_ + i])) << (8 * i);
    at_ += static_cast<std::size_t>(bytes);
    return true;
  }
  bool take_text(std::string& out, std::size_t length) {
    if (data_.size() - at_ < length) return false;
    out.assign(data_.substr(at_, length));
    at_ += length;
    return true;
  }
  bool done() const { return at_ == data_.size(); }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

// Whether the `length` bytes at `offset` of the open file are all zeros.
bool all_zeros(int fd, std::uint64_t offset, std::uint64_t length) {
  std::vector<char> block(256 * 1024);
  while (length > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, block.size()));
    const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const auto* bytes = block.data();
    if (std::any_of(bytes, bytes + n, [](char c) { return c != 0; })) return false;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// Takes the errno value as an argument, so it is captured at the call, before building the message
// can change it.
CoreError failed(std::string_view step, const fs::path& path, int error) {
  return CoreError::io(std::string(step) + " " + path.string() + ": " +
                       CoreError(std::error_code(error, std::generic_category())).message());
}

}  // namespace

// Order counts: two records with the same attributes listed in a different order are unequal.
bool operator==(const FileRecord& a, const FileRecord& b) {
  const auto same = [](const timespec& x, const timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  return a.has_times == b.has_times && same(a.mtime, b.mtime) && same(a.atime, b.atime) &&
         a.owner == b.owner && a.holes == b.holes && a.attributes == b.attributes &&
         a.attributes_left_out == b.attributes_left_out && a.bits_without_acl == b.bits_without_acl;
}

FileRecord record_of_file(int fd, const struct stat& st) {
  FileRecord record;
  record.has_times = true;
  record.mtime = st.st_mtim;
  record.atime = st.st_atim;
  record.owner =
      std::pair{static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid)};
  if (auto attributes = base::file_attributes(fd)) {
    for (auto& [name, value] : attributes->extended) {
      // Must come before the move below, which empties `value`.
      if (name == kAccessAcl) record.bits_without_acl = bits_granted_by(value);
      if (carried_attribute(name))
        record.attributes.emplace_back(std::move(name), std::move(value));
    }
  }
  // st_blocks counts units of 512 bytes, so a 1 MiB file with 8 blocks has 4096 bytes allocated
  // and is searched for holes. A fully allocated file skips the seeks.
  if (S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t at = 0;
    // Alternates between the next data and the next hole. For a 1 MiB file with data in its first
    // 4096 bytes, the first pass finds data at 0 and a hole at 4096; the second finds no more data
    // and records (4096, 1044480).
    while (at < size) {
      const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
      if (data < 0) {
        // ENXIO means no data follows, so the rest of the file is one hole. Any other error ends
        // the search and keeps the holes found so far.
        if (errno == ENXIO) record.holes.emplace_back(at, size - at);
        break;
      }
      if (static_cast<std::uint64_t>(data) > at)
        record.holes.emplace_back(at, static_cast<std::uint64_t>(data) - at);
      const off_t hole = ::lseek(fd, data, SEEK_HOLE);
      if (hole < 0) break;
      at = static_cast<std::uint64_t>(hole);
    }
    (void)::lseek(fd, 0, SEEK_SET);
  }
  // What does not fit: the holes first, then the attributes.
  const auto bytes = [&] { return file_record_field(record).size(); };
  // The 4 is the field's id and length, which the limit does not count. With times and owner but
  // no attributes, 2 + 24 + 8 + 4 bytes come before the holes, so 3837 of them at 16 bytes each
  // still fit.
  if (bytes() > kMaxFileRecordBytes + 4) record.holes.clear();
  // Measured again, since dropping the holes may have been enough to keep the attributes.
  if (bytes() > kMaxFileRecordBytes + 4) {
    record.attributes.clear();
    record.attributes_left_out = true;
  }
  return record;
}

// The parts follow one another without markers, so their order here must match
// parse_file_record_field exactly; the flags tell the reader which are present.
std::string file_record_field(const FileRecord& record) {
  std::uint8_t flags = 0;
  if (record.has_times) flags |= kTimes;
  if (record.owner) flags |= kOwner;
  if (!record.holes.empty()) flags |= kHoles;
  if (!record.attributes.empty()) flags |= kAttributes;
  if (record.attributes_left_out) flags |= kAttributesLeftOut;
  if (record.bits_without_acl) flags |= kBitsWithoutAcl;
  if (flags == 0) return "";
  std::string data;
  put(data, kVersion, 1);
  put(data, flags, 1);
  if (record.has_times) {
    for (const timespec& time : {record.mtime, record.atime}) {
      // Times before 1970 are negative: -1 becomes eight 0xFF bytes, which the parser turns back
      // through int64_t.
      put(data, static_cast<std::uint64_t>(time.tv_sec), 8);
      put(data, static_cast<std::uint64_t>(time.tv_nsec), 4);
    }
  }
  if (record.owner) {
    put(data, record.owner->first, 4);
    put(data, record.owner->second, 4);
  }
  if (!record.holes.empty()) {
    put(data, record.holes.size(), 4);
    for (const auto& [offset, length] : record.holes) {
      put(data, offset, 8);
      put(data, length, 8);
    }
  }
  if (!record.attributes.empty()) {
    put(data, record.attributes.size(), 2);
    for (const auto& [name, value] : record.attributes) {
      put(data, std::min<std::size_t>(name.size(), 0xFF), 1);
      data += name.substr(0, 0xFF);
      // The clamp keeps length and bytes in agreement. A value over 0xFFFF bytes already exceeds
      // kMaxFileRecordBytes, so record_of_file drops the attributes rather than keep a shortened
      // one.
      put(data, std::min<std::size_t>(value.size(), 0xFFFF), 2);
      data += value.substr(0, 0xFFFF);
    }
  }
  if (record.bits_without_acl) put(data, *record.bits_without_acl & 0777, 2);
  std::string field;
  put(field, kFileRecordField, 2);
  put(field, std::min<std::size_t>(data.size(), 0xFFFF), 2);
  return field + data;
}

std::optional<FileRecord> parse_file_record_field(std::string_view data) {
  if (data.size() > kMaxFileRecordBytes) return std::nullopt;  // its writer keeps within it
  FieldReader in(data);
  std::uint64_t version = 0, flags = 0;
  // An unknown flag would mean a part whose length is not known here, so the whole field is
  // refused.
  if (!in.take(version, 1) || version != kVersion || !in.take(flags, 1) || flags >= 64)
    return std::nullopt;
  FileRecord record;
  if ((flags & kTimes) != 0) {
    record.has_times = true;
    for (timespec* time : {&record.mtime, &record.atime}) {
      std::uint64_t seconds = 0, nanoseconds = 0;
      // The bound also keeps out UTIME_NOW and UTIME_OMIT, special nanosecond values above
      // 999999999 that futimens would take as orders instead of a time.
      if (!in.take(seconds, 8) || !in.take(nanoseconds, 4) || nanoseconds >= 1000000000)
        return std::nullopt;
      time->tv_sec = static_cast<time_t>(static_cast<std::int64_t>(seconds));
      time->tv_nsec = static_cast<long>(nanoseconds);
    }
  }
  if ((flags & kOwner) != 0) {
    std::uint64_t uid = 0, gid = 0;
    if (!in.take(uid, 4) || !in.take(gid, 4)) return std::nullopt;
    record.owner = std::pair{static_cast<std::uint32_t>(uid), static_cast<std::uint32_t>(gid)};
  }
  if ((flags & kHoles) != 0) {
    std::uint64_t count = 0;
    // Each hole takes 16 bytes, so a count the data could not hold is refused before the loop: 60
    // bytes allow at most 3.
    if (!in.take(count, 4) || count > data.size() / 16) return std::nullopt;
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t offset = 0, length = 0;
      if (!in.take(offset, 8) || !in.take(length, 8)) return std::nullopt;
      // In order, apart, and within what a file can hold.
      if (offset < end || length == 0 || length > (1ull << 62) || offset > (1ull << 62))
        return std::nullopt;
      // Both terms are at most 2^62, so the sum fits here and in give_file_record's comparison
      // with the file size. The next range may start exactly at `end`.
      end = offset + length;
      record.holes.emplace_back(offset, length);
    }
  }
  if ((flags & kAttributes) != 0) {
    std::uint64_t count = 0;
    if (!in.take(count, 2)) return std::nullopt;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t name_length = 0, value_length = 0;
      std::string name, value;
      // A name with a NUL inside is refused because fsetxattr gets it as a C string and would see
      // a shorter name than the one carried_attribute checked.
      if (!in.take(name_length, 1) || name_length == 0 || !in.take_text(name, name_length) ||
          name.find('\0') != std::string::npos || !in.take(value_length, 2) ||
          !in.take_text(value, value_length))
        return std::nullopt;
      record.attributes.emplace_back(std::move(name), std::move(value));
    }
  }
  record.attributes_left_out = (flags & kAttributesLeftOut) != 0;
  if ((flags & kBitsWithoutAcl) != 0) {
    std::uint64_t bits = 0;
    if (!in.take(bits, 2) || bits > 0777) return std::nullopt;
    record.bits_without_acl = static_cast<std::uint32_t>(bits);
  }
  // Bytes left over mean the field does not follow this layout, so nothing of it is used.
  if (!in.done()) return std::nullopt;
  return record;
}

Result<void> give_file_record(const fs::path& path, const FileRecord& record, std::uint32_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(failed("look at", path, errno));
  // A link or special file counts as success and is left untouched.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return {};
  const bool root = ::geteuid() == 0;
  const bool regular = S_ISREG(st.st_mode);
  // Punching holes and setting attributes take a descriptor open for
  // writing: a read-only file of the user's is its owner's to open so for
  // the time it takes.
  const bool writes = regular && (!record.holes.empty() || !record.attributes.empty());
  // Without the owner's write bit, O_RDWR would be refused to a process that is not root. A file
  // of 0444 becomes 0644 here, and the fchmod below replaces that with `mode`.
  if (writes && !root && (st.st_mode & S_IWUSR) == 0 &&
      ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0)
    return std::unexpected(failed("open for its record", path, errno));
  const int fd =
      ::open(path.c_str(), (regular ? (writes ? O_RDWR : O_RDONLY) : O_RDONLY | O_DIRECTORY) |
                               O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failed("open for its record", path, errno));
  // The error is built before this runs, so ::close cannot overwrite the errno it reports.
  const auto close_failing = [fd](CoreError error) -> Result<void> {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  for (const auto& [offset, length] : record.holes) {
    // A range past the end of the file is skipped, as is one with any byte that is not zero. For a
    // folder the read itself fails, so holes in its record do nothing.
    if (offset + length > static_cast<std::uint64_t>(st.st_size) || !all_zeros(fd, offset, length))
      continue;  // never a hole over data
    // Linux requires KEEP_SIZE with PUNCH_HOLE; it also keeps a hole at the end from changing the
    // file's length.
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) != 0) {
      if (errno == EOPNOTSUPP || errno == ENOSYS) break;  // a file system without holes
      return close_failing(failed("punch the holes of", path, errno));
    }
  }
  // Goes before the fchmod, because a change of owner can clear the set-user-ID and set-group-ID
  // bits.
  if (root && record.owner && ::fchown(fd, record.owner->first, record.owner->second) != 0)
    return close_failing(failed("give the owner back to", path, errno));
  if (::fchmod(fd, mode & 07777) != 0)
    return close_failing(failed("set the permissions of", path, errno));
  // The ACL's attribute sets the permission bits it implies.
  bool acl_given = false;
  for (const auto& [name, value] : record.attributes) {
    // The parser accepts any attribute name, so the filter has to be applied here: a record naming
    // "security.capability" has that one skipped.
    if (!carried_attribute(name)) continue;
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0) {
      acl_given = acl_given || name == kAccessAcl;
      continue;
    }
    // What the file system or the process's rights cannot take stays out.
    if (errno != EOPNOTSUPP && errno != EPERM && errno != EACCES && errno != ENOSPC &&
        errno != E2BIG && errno != EINVAL)
      return close_failing(failed("give the extended attributes back to", path, errno));
  }
  // With an ACL, the mode's group bits show its mask, not the owning group's entry. For a mode of
  // 0670 and recorded bits of 0640, the file ends at 0640, so the group does not gain the mask's
  // rights. The AND means this step can only take permissions away.
  if (record.bits_without_acl && !acl_given &&
      ::fchmod(fd, (mode & 07000) | (*record.bits_without_acl & mode & 0777)) != 0)
    return close_failing(failed("set the permissions of", path, errno));
  // Comes after the other changes, since punching holes updates the modification time and reading
  // for zeros may update the access time.
  if (record.has_times) {
    // futimens wants the access time first, the reverse of the order in the field.
    const struct timespec times[2] = {record.atime, record.mtime};
    if (::futimens(fd, times) != 0)
      return close_failing(failed("give the times back to", path, errno));
  }
  if (::close(fd) != 0) return std::unexpected(failed("close", path, errno));
  return {};
}

Result<void> give_back_bundle_records(const fs::path& bundle, const fs::path& payload,
                                      std::vector<ExtractedFile>& extracted) {
  auto directory = read_zip_directory(bundle, std::numeric_limits<std::size_t>::max());
  if (!directory)
    return std::unexpected(CoreError::gateway("Invalid ZIP file: " + directory.error().message()));
  std::map<std::string, ExtractedFile*> by_path;
  // Where two extracted files share a path, emplace keeps the first.
  for (ExtractedFile& file : extracted) by_path.emplace(file.path, &file);
  struct Folder {
    std::size_t depth;
    fs::path path;
    FileRecord record;
    std::uint32_t mode;
  };
  std::vector<Folder> folders;
  for (const ZipDirectoryEntry& entry : *directory) {
    const auto field = entry.extra_field(kFileRecordField);
    if (!field) continue;
    auto record = parse_file_record_field(*field);
    if (!record) continue;  // another version's: the verifier's stamp stands
    // The entry's path as the verifier wrote it.
    std::vector<std::string_view> parts;
    std::string_view rest = entry.name;
    // Empty and "." parts are dropped: "./workspace//src/a.txt" becomes "workspace/src/a.txt", the
    // form looked up in `by_path`.
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      if (!part.empty() && part != ".") parts.push_back(part);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    // The name must lie below one of the two top folders, so an entry for "documents/" itself is
    // passed over, as is any name with a ".." part.
    if (parts.size() < 2 || (parts[0] != "documents" && parts[0] != "workspace") ||
        std::find(parts.begin(), parts.end(), "..") != parts.end())
      continue;
    std::string relative;
    for (const std::string_view part : parts) {
      if (!relative.empty()) relative += '/';
      relative += part;
    }
    const fs::path path = payload / relative;
    if (entry.is_directory()) {
      struct stat st {};
      // The lstat makes sure a real folder is there, not a link. Its mode comes from the entry
      // with the owner's rights added: 0555 becomes 0755.
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        folders.push_back(
            {parts.size(), path, std::move(*record), (entry.unix_mode() & 0777) | S_IRWXU});
      continue;
    }
    const auto found = by_path.find(relative);
    if (found == by_path.end()) continue;  // not one the verifier wrote
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file keeps the permission bits it has on disk now, unlike a folder, whose bits come from
    // the entry.
    TRY(give_file_record(path, *record, st.st_mode & 0777));
    if (::lstat(path.c_str(), &found->second->written) != 0)
      return std::unexpected(failed("look at", path, errno));
  }
  // Depth is the number of path parts, so "workspace/a/b" (3) goes before "workspace/a" (2);
  // folders of equal depth stay in the directory's order.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const Folder& a, const Folder& b) { return a.depth > b.depth; });
  for (const Folder& folder : folders)
    TRY(give_file_record(folder.path, folder.record, folder.mode));
  return {};
}

}  // namespace tarsk::core
