#include "core/backup/bundle_verifier.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/sync/parallel_for.hpp"
#include "base/unicode.hpp"
#include "core/archive_library.hpp"
#include "core/backup/backup_bundle.hpp"
#include "core/backup/restore_space.hpp"
#include "core/file_store.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using base::json::ReadError;
using base::json::ReadResult;

constexpr std::size_t kCopyBlock = 64 * 1024;

// The database's digest while it is taken on a thread of its own.
using PendingDigest = std::future<Result<std::string>>;

using VerifierArchive = std::unique_ptr<archive, libarchive::ReadFree>;

class VerifierFd {
 public:
  explicit VerifierFd(int fd) : fd_(fd) {}
  VerifierFd(const VerifierFd&) = delete;
  VerifierFd& operator=(const VerifierFd&) = delete;
  ~VerifierFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now; the error of close, if any.
  std::error_code close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return {errno, std::generic_category()};
    return {};
  }

 private:
  int fd_;
};

CoreError gw(std::string message) { return CoreError::gateway(std::move(message)); }
CoreError val(std::string message) { return CoreError::validation(std::move(message)); }

std::string errno_text(int error) {
  return CoreError(std::error_code(error, std::generic_category())).message();
}

std::string archive_text(archive* a) {
  const char* text = libarchive::error_string(a);
  return text != nullptr && *text != '\0' ? text : "unknown ZIP error";
}

// The segments that remain of a safe entry name, or nothing when the name
// is unsafe.
std::optional<std::vector<std::string_view>> entry_segments(std::string_view name) {
  if (name.find('\\') != std::string_view::npos) return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.starts_with('/')) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
    return std::nullopt;
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(start, end - start);
    if (segment == "..") return std::nullopt;
    if (first && segment == ".") return std::nullopt;
    first = false;
    if (!segment.empty() && segment != ".") kept.push_back(segment);
    start = end + 1;
  }
  return kept;
}

std::string join_segments(const std::vector<std::string_view>& segments) {
  std::string out;
  for (const auto segment : segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

enum class EntryAction { Database, MasterKey, Metadata, Payload, Skip };

EntryAction action_for(std::string_view name, const std::vector<std::string_view>& segments,
                       bool directory) {
  if (directory) return EntryAction::Skip;
  if (name == "tarsk.db") return EntryAction::Database;
  if (name == "master.key") return EntryAction::MasterKey;
  if (name == "metadata.json") return EntryAction::Metadata;
  if (name.starts_with("workspace/") && segments.size() >= 2 && segments[0] == "workspace")
    return EntryAction::Payload;
  if (name.starts_with("documents/") && segments.size() >= 2 && segments[0] == "documents")
    return EntryAction::Payload;
  return EntryAction::Skip;
}

using Members = Json::object_t::Container;

// The place among the members of `object` of the last one named `key` (a
// repeated key counts as its last value), or none when it is absent or
// `object` is not an object.
std::optional<std::size_t> last_member(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const auto& members = static_cast<const Members&>(object->get_ref<const Json::object_t&>());
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].first == key) found = i;
  return found;
}

// The last member of `object` named `key`, or null.
const Json* metadata_member(const Json* object, std::string_view key) {
  const auto at = last_member(object, key);
  if (!at) return nullptr;
  return &static_cast<const Members&>(object->get_ref<const Json::object_t&>())[*at].second;
}

struct MediaEntry {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
};

constexpr std::array<base::json::Field, 3> kMediaFields = {{
    {"path", true},
    {"sha256", true},
    {"size", true},
}};

ReadResult<MediaEntry> read_media_entry(const Json& value) {
  MediaEntry entry;
  const base::json::RecordShape shape{.name = "BackupMediaManifestEntry", .fields = kMediaFields};
  auto read = base::json::read_record(
      value, shape, [&](std::size_t field, const Json& member) -> ReadResult<void> {
        switch (field) {
          case 0:
            return base::json::assign(entry.path, member, base::json::read_string);
          case 1:
            return base::json::assign(entry.sha256, member, base::json::read_string);
          default:
            return base::json::assign(entry.size, member, base::json::read_u64);
        }
      });
  if (!read) return std::unexpected(std::move(read).error());
  return entry;
}

// Streams the current entry into a new file at `target`, its digest taken
// over the bytes as they are written and what fstat says of the file once
// they are, into `file` (its path already set). The error text is the copy
// error (creation, read, CRC or write), or nothing on success;
// `over_limit` is set when the entry yields more than it declared.
// The permission bits and modification time an entry's file was stamped
// with (core/backup/zip_writer.hpp `FileStamp`).
struct EntryStamp {
  std::uint32_t mode = 0;
  std::int64_t mtime = 0;
};

// Writes `length` bytes to `fd`; the errno text of a failure.
std::optional<std::string> write_block(int fd, const char* p, std::size_t length) {
  while (length > 0) {
    const ssize_t w = ::write(fd, p, length);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno);
    }
    p += w;
    length -= static_cast<std::size_t>(w);
  }
  return std::nullopt;
}

// The blocks of a large entry hashed and written on a thread of their own
// while the entry is inflated (the database's inflating is the longest
// work of a restore's extraction): the inflating thread takes a free
// block, fills it and hands it over, at most kBlocks in flight. Without a
// thread to be had, each block is hashed and written in turn.
class BlockSink {
 public:
  static constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
  static constexpr std::size_t kLargeBlocks = 8;
  static constexpr std::uint64_t kLargeEntry = std::uint64_t{16} << 20;

  // An entry of at least kLargeEntry bytes goes through a thread; a
  // smaller one through one block of kCopyBlock, in turn.
  BlockSink(int fd, std::uint64_t declared)
      : fd_(fd), block_(declared >= kLargeEntry ? kLargeBlock : kCopyBlock) {
    if (declared < kLargeEntry) {
      free_.emplace_back(block_);
      return;
    }
    for (std::size_t i = 0; i < kLargeBlocks; ++i) free_.emplace_back(block_);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  BlockSink(const BlockSink&) = delete;
  BlockSink& operator=(const BlockSink&) = delete;
  ~BlockSink() { (void)end(); }

  // A block to fill; empty once a write failed.
  std::vector<char> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty() || failure_; });
    if (failure_) return {};
    std::vector<char> block = std::move(free_.back());
    free_.pop_back();
    block.resize(block_);
    return block;
  }
  void hand_over(std::vector<char> block, std::size_t used) {
    block.resize(used);
    if (!thread_.joinable()) {
      if (!failure_) failure_ = consume(block);
      free_.push_back(std::move(block));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      full_.push_back(std::move(block));
    }
    changed_.notify_all();
  }
  // Waits for every block handed over: the digest, or the first failure.
  std::expected<std::string, std::string> end() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        ended_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }
    if (failure_) return std::unexpected(*failure_);
    if (!digested_) {
      digested_ = true;
      hex_ = digest_.hex();
    }
    return hex_;
  }

 private:
  // The block hashed and written; the failure of its write.
  std::optional<std::string> consume(const std::vector<char>& block) {
    digest_.update(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
    return write_block(fd_, block.data(), block.size());
  }
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !full_.empty() || ended_; });
      if (full_.empty()) return;
      std::vector<char> block = std::move(full_.front());
      full_.pop_front();
      const bool failed = failure_.has_value();
      lock.unlock();
      std::optional<std::string> failure = failed ? std::nullopt : consume(block);
      lock.lock();
      if (failure && !failure_) failure_ = std::move(failure);
      free_.push_back(std::move(block));
      changed_.notify_all();
    }
  }

  int fd_;
  std::size_t block_;
  Sha256 digest_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<char>> free_;
  std::deque<std::vector<char>> full_;
  // Under `mutex_` while the thread runs.
  std::optional<std::string> failure_;
  bool ended_ = false;
  bool digested_ = false;
  std::string hex_;
  std::thread thread_;
};

// A file stamped with its permission bits and time is given them once
// written, its owner's right to read it kept (the restore reads it again);
// what fstat then says of it, its size and digest go into `file`, and it is
// closed.
std::optional<std::string> settle_entry_file(VerifierFd& fd, const std::optional<EntryStamp>& stamp,
                                             std::uint64_t written, std::string sha256,
                                             ExtractedFile& file) {
  if (stamp) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(stamp->mtime), 0}};
    if (::fchmod(fd.get(), static_cast<mode_t>((stamp->mode & 0777) | S_IRUSR)) != 0 ||
        ::futimens(fd.get(), times) != 0)
      return errno_text(errno);
  }
  if (::fstat(fd.get(), &file.written) != 0) return errno_text(errno);
  if (auto closed = fd.close()) return CoreError(closed).message();
  file.size = written;
  file.sha256 = std::move(sha256);
  return std::nullopt;
}

std::optional<std::string> extract_entry(archive* a, const fs::path& target, mode_t mode,
                                         std::uint64_t declared, bool& over_limit,
                                         ExtractedFile& file,
                                         const std::optional<EntryStamp>& stamp = std::nullopt) {
  VerifierFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return errno_text(errno);
  std::uint64_t written = 0;
  std::string sha256;
  {
    BlockSink sink(fd.get(), declared);
    for (;;) {
      std::vector<char> block = sink.take();
      if (block.empty()) break;  // a write failed: `end` says how
      const la_ssize_t n = libarchive::read_data(a, block.data(), block.size());
      if (n == 0) break;
      if (n < 0) return archive_text(a);
      written += static_cast<std::uint64_t>(n);
      if (written > declared) {
        over_limit = true;
        return std::string();
      }
      sink.hand_over(std::move(block), static_cast<std::size_t>(n));
    }
    auto digest = sink.end();
    if (!digest) return digest.error();
    sha256 = std::move(*digest);
  }
  return settle_entry_file(fd, stamp, written, std::move(sha256), file);
}

// The whole current entry as text; same error convention as above.
std::optional<std::string> read_entry_text(archive* a, std::uint64_t declared, std::string& out,
                                           bool& over_limit) {
  std::vector<char> block(kCopyBlock);
  for (;;) {
    const la_ssize_t n = libarchive::read_data(a, block.data(), block.size());
    if (n == 0) break;
    if (n < 0) return archive_text(a);
    if (out.size() + static_cast<std::uint64_t>(n) > declared) {
      over_limit = true;
      return std::string();
    }
    out.append(block.data(), static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// The media lists of metadata.json read one entry at a time, as the parser
// completes each: for the array of the member "media_files" whose entries
// came last, what `read_list` with `read_media_entry` gives for it, without
// the array's whole tree.
class MediaListSink {
 public:
  bool take_element(const base::json::StreamedElement& where, Json&& value) {
    if (member_ != where.member) {
      // Another member's array: what came before belongs to an earlier one.
      member_ = where.member;
      entries_.clear();
      error_.reset();
    }
    if (error_) return true;  // the first failing entry fails the list
    auto entry = read_media_entry(value);
    if (!entry) {
      error_ = std::move(entry).error();
      entries_.clear();
      return true;
    }
    entries_.push_back(std::move(*entry));
    return true;
  }
  // The list of the top-level object's member `member`, an array.
  ReadResult<std::vector<MediaEntry>> take(std::size_t member) {
    if (member_ != member) return std::vector<MediaEntry>{};  // it was empty
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(entries_);
  }

 private:
  std::optional<std::size_t> member_;
  std::vector<MediaEntry> entries_;
  std::optional<ReadError> error_;
};

// The extracted file at `path` under the payload, when the verifier wrote
// one there.
ExtractedFile* extracted_at(std::vector<ExtractedFile>& extracted,
                            const std::unordered_map<std::string, std::size_t>& by_path,
                            const fs::path& payload, const fs::path& path) {
  const auto found = by_path.find(path.lexically_relative(payload).generic_string());
  return found == by_path.end() ? nullptr : &extracted[found->second];
}

// A stored file is the program's own, whatever mode its entry carried:
// readable and writable by its owner and by no one else more than the
// entry said, never executable. What fstat says of a file the verifier
// wrote follows the change.
Result<void> give_stored_file_mode(const fs::path& file, const struct stat& st,
                                   ExtractedFile* written) {
  const mode_t wanted = (st.st_mode & 0666) | 0600;
  if ((st.st_mode & 07777) == wanted) return {};
  if (::chmod(file.c_str(), wanted) != 0 ||
      (written != nullptr && ::stat(file.c_str(), &written->written) != 0))
    return std::unexpected(gw("Failed to extract file: " + errno_text(errno)));
  return {};
}

Result<void> check_media(const fs::path& payload, ReadResult<std::vector<MediaEntry>> entries,
                         std::vector<ExtractedFile>& extracted,
                         const std::unordered_map<std::string, std::size_t>& by_path) {
  if (!entries)
    return std::unexpected(val("Backup media manifest is invalid: " + entries.error().message));
  const fs::path documents = payload / "documents";
  std::set<std::string> seen;
  for (const auto& entry : *entries) {
    if (!seen.insert(entry.path).second)
      return std::unexpected(val("Backup media manifest contains duplicate path: " + entry.path));
    auto file = resolve_stored_file_path(documents, entry.path);
    if (!file) return std::unexpected(file.error());
    struct stat st {};
    if (::stat(file->c_str(), &st) != 0)
      return std::unexpected(
          val("Backup media is missing or unreadable (" + entry.path + "): " + errno_text(errno)));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry.size)
      return std::unexpected(val("Backup media size mismatch: " + entry.path));
    // The digest taken as the file was written, while it is that file.
    ExtractedFile* written = extracted_at(extracted, by_path, payload, *file);
    if (written != nullptr && same_file_state(written->written, st)) {
      if (written->sha256 != entry.sha256)
        return std::unexpected(val("Backup media checksum mismatch: " + entry.path));
      TRY(give_stored_file_mode(*file, st, written));
      continue;
    }
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return std::unexpected(
          gw("Failed to read backup media " + entry.path + ": " + errno_text(errno)));
    auto digest = sha256_file(fd);
    if (!digest)
      return std::unexpected(
          gw("Failed to hash backup media " + entry.path + ": " + digest.error().message()));
    if (*digest != entry.sha256)
      return std::unexpected(val("Backup media checksum mismatch: " + entry.path));
    TRY(give_stored_file_mode(*file, st, nullptr));
  }
  return {};
}

// One record of the archive's central directory, as stored.
struct CentralRecord {
  std::size_t index = 0;         // position in the central directory
  std::string name;              // raw bytes, or its Unicode path field's
  std::uint64_t size = 0;        // declared uncompressed size
  std::uint64_t compressed = 0;  // declared compressed size
  std::uint64_t offset = 0;      // of the local header
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  bool encrypted = false;
  unsigned unix_type = 0;  // S_IFMT bits when made on Unix, else 0
  // The entry's file as the writer stamped it (made on Unix, with an
  // extended-timestamp field). A bundle of an earlier build has none.
  std::optional<EntryStamp> stamp;
};

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// How many bytes from `offset` on can be read now, of `length` (0: none
// ever will).
std::size_t ready_at(GrowingBundle* growing, std::uint64_t offset, std::size_t length) {
  return growing == nullptr || length == 0 ? length : growing->wait_for(offset, length);
}

bool read_at(int fd, GrowingBundle* growing, std::uint64_t offset, std::size_t length,
             std::vector<unsigned char>& out) {
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const std::size_t ready = ready_at(growing, offset + done, length - done);
    if (ready == 0) return false;
    const ssize_t n = ::pread(fd, out.data() + done, ready, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The central directory's records in their stored order. The names are the
// stored bytes (a Unicode path field's where there is one), which the
// archive library would rewrite ('\' to '/').
std::expected<std::vector<CentralRecord>, std::string> read_central_directory(
    int fd, GrowingBundle* growing, std::uint64_t size) {
  constexpr std::size_t kEndRecord = 22;
  if (size < kEndRecord) return std::unexpected(std::string("no end of central directory record"));
  const std::uint64_t tail_length = std::min<std::uint64_t>(size, kEndRecord + 0xFFFF);
  std::vector<unsigned char> tail;
  if (!read_at(fd, growing, size - tail_length, static_cast<std::size_t>(tail_length), tail))
    return std::unexpected(std::string("could not read the end of the archive"));
  std::size_t end = tail.size() - kEndRecord + 1;
  bool found = false;
  while (end-- > 0) {
    if (tail[end] == 'P' && tail[end + 1] == 'K' && tail[end + 2] == 5 && tail[end + 3] == 6) {
      found = true;
      break;
    }
  }
  if (!found) return std::unexpected(std::string("no end of central directory record"));
  const unsigned char* eocd = tail.data() + end;
  if (le16(eocd + 4) != 0 || le16(eocd + 6) != 0)
    return std::unexpected(std::string("multi-disk archives are not supported"));
  std::uint64_t count = le16(eocd + 10);
  std::uint64_t cd_size = le32(eocd + 12);
  std::uint64_t cd_offset = le32(eocd + 16);
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    const std::uint64_t eocd_at = size - tail_length + end;
    std::vector<unsigned char> locator;
    if (eocd_at < 20 || !read_at(fd, growing, eocd_at - 20, 20, locator) ||
        le32(locator.data()) != 0x07064b50)
      return std::unexpected(std::string("inconsistent ZIP64 records"));
    std::vector<unsigned char> record;
    if (!read_at(fd, growing, le64(locator.data() + 8), 56, record) ||
        le32(record.data()) != 0x06064b50)
      return std::unexpected(std::string("inconsistent ZIP64 records"));
    count = le64(record.data() + 32);
    cd_size = le64(record.data() + 40);
    cd_offset = le64(record.data() + 48);
  }
  if (cd_offset > size || cd_size > size - cd_offset || count > cd_size / 46 + 1)
    return std::unexpected(std::string("central directory out of bounds"));
  std::vector<unsigned char> cd;
  if (!read_at(fd, growing, cd_offset, static_cast<std::size_t>(cd_size), cd))
    return std::unexpected(std::string("could not read the central directory"));
  std::vector<CentralRecord> records;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cd.size() - at < 46 || le32(cd.data() + at) != 0x02014b50)
      return std::unexpected(std::string("invalid central directory record"));
    const unsigned char* r = cd.data() + at;
    const std::size_t name_length = le16(r + 28);
    const std::size_t extra_length = le16(r + 30);
    const std::size_t comment_length = le16(r + 32);
    if (cd.size() - at - 46 < name_length + extra_length + comment_length)
      return std::unexpected(std::string("invalid central directory record"));
    CentralRecord record;
    record.index = static_cast<std::size_t>(i);
    record.name.assign(reinterpret_cast<const char*>(r + 46), name_length);
    record.encrypted = (le16(r + 8) & 1) != 0;
    record.method = le16(r + 10);
    record.crc = le32(r + 16);
    record.size = le32(r + 24);
    std::uint64_t& compressed = record.compressed;
    compressed = le32(r + 20);
    record.offset = le32(r + 42);
    const bool made_on_unix = (le16(r + 4) >> 8) == 3;
    if (made_on_unix) record.unix_type = (le32(r + 38) >> 16) & S_IFMT;
    // ZIP64 sizes and offset, in the order of the fields that overflowed.
    const unsigned char* extra = r + 46 + name_length;
    std::string unicode_name;
    for (std::size_t e = 0; e + 4 <= extra_length;) {
      const std::uint16_t id = le16(extra + e);
      const std::size_t length = le16(extra + e + 2);
      if (e + 4 + length > extra_length) break;
      if (id == 1) {
        std::size_t f = e + 4;
        auto take = [&](std::uint64_t& field) {
          if (field != 0xFFFFFFFF || f + 8 > e + 4 + length) return;
          field = le64(extra + f);
          f += 8;
        };
        take(record.size);
        take(compressed);
        take(record.offset);
      } else if (id == 0x7075 && length > 5 && extra[e + 4] == 1) {
        // Info-ZIP's Unicode path field: the name in UTF-8, which the
        // archive library reads in place of the stored one (a name another
        // tool stored in its own code page).
        unicode_name.assign(reinterpret_cast<const char*>(extra + e + 9), length - 5);
      } else if (id == 0x5455 && length >= 5 && (extra[e + 4] & 1) != 0 && made_on_unix) {
        record.stamp = EntryStamp{(le32(r + 38) >> 16) & 07777,
                                  static_cast<std::int32_t>(le32(extra + e + 5))};
      }
      e += 4 + length;
    }
    if (!unicode_name.empty()) record.name = std::move(unicode_name);
    records.push_back(std::move(record));
    at += 46 + name_length + extra_length + comment_length;
  }
  return records;
}

// A part of a file mapped, unmapped when it goes.
class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() { unmap(); }

  // Maps [offset, offset + length) of `fd`; the errno text of a failure.
  std::optional<std::string> map(int fd, std::uint64_t offset, std::size_t length, int protection) {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t start = offset / page * page;
    length_ = static_cast<std::size_t>(offset - start) + length;
    void* at = ::mmap(nullptr, length_, protection, MAP_SHARED, fd, static_cast<off_t>(start));
    if (at == MAP_FAILED) return errno_text(errno);
    base_ = static_cast<unsigned char*>(at);
    data_ = base_ + (offset - start);
    return std::nullopt;
  }
  unsigned char* data() const { return data_; }
  void advise(int advice) const { (void)::madvise(base_, length_, advice); }
  void unmap() {
    if (base_ != nullptr) ::munmap(base_, length_);
    base_ = nullptr;
  }

 private:
  unsigned char* base_ = nullptr;
  unsigned char* data_ = nullptr;
  std::size_t length_ = 0;
};

// The pages of a file's mapping faulted in writable on threads of their
// own, ahead of the one call that fills them: a page the system has to
// find afresh (this machine's memory handed back to its host, say) costs
// the filling far more than the faulting here, and the faults of several
// threads proceed side by side. Nothing is written: a page filled before
// its fault comes here is passed over. Without MADV_POPULATE_WRITE (a
// system before 5.14) or threads, the filling faults every page itself.
class Prefault {
 public:
  static constexpr std::size_t kChunk = std::size_t{4} << 20;
  static constexpr std::size_t kThreads = 2;

  Prefault(unsigned char* data, std::size_t length) {
    for (std::size_t k = 0; k < kThreads; ++k) {
      try {
        threads_.emplace_back([this, data, length, k] {
          for (std::size_t at = k * kChunk; at < length && !stop_.load(); at += kThreads * kChunk)
            if (::madvise(data + at, std::min(kChunk, length - at), MADV_POPULATE_WRITE) != 0)
              return;
        });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;
  ~Prefault() { end(); }
  void end() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
};

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Whether an entry is inflated in one call from the bundle mapped (a
// deflated one, the database or one of kMappedEntryBytes or more, with
// data to inflate) rather than streamed through the archive library.
bool inflated_mapped(const CentralRecord& record, bool database) {
  constexpr std::uint16_t kDeflated = 8;
  return record.method == kDeflated && !record.encrypted && record.size > 0 &&
         record.compressed > 0 &&
         record.size <= static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) &&
         (database || record.size >= kMappedEntryBytes);
}

// Where the data of `record`'s entry starts, when its local header says
// what the central directory does (no data descriptor, no ZIP64 escapes,
// neither encrypted, deflated, the same CRC-32 and sizes) and its
// compressed bytes lie inside the bundle, settled; else none, and the entry
// streams through the archive library, which reads the local header its
// own way (its sizes and CRC-32 before the directory's).
std::optional<std::uint64_t> settled_entry_data(int bundle_fd, GrowingBundle& growing,
                                                std::uint64_t bundle_size,
                                                const CentralRecord& record) {
  constexpr std::size_t kLocalHeader = 30;
  constexpr std::uint32_t kEscaped = 0xFFFFFFFF;
  std::vector<unsigned char> h;
  if (bundle_size < kLocalHeader || record.offset > bundle_size - kLocalHeader ||
      !read_at(bundle_fd, &growing, record.offset, kLocalHeader, h) || le32(h.data()) != 0x04034b50)
    return std::nullopt;
  const std::uint16_t flags = le16(h.data() + 6);
  const std::uint32_t compressed = le32(h.data() + 18);
  const std::uint32_t size = le32(h.data() + 22);
  if ((flags & (1u | 8u)) != 0 || le16(h.data() + 8) != record.method ||
      le32(h.data() + 14) != record.crc || compressed == kEscaped || size == kEscaped ||
      compressed != record.compressed || size != record.size)
    return std::nullopt;
  const std::uint64_t data =
      record.offset + kLocalHeader + le16(h.data() + 26) + le16(h.data() + 28);
  if (data > bundle_size || record.compressed > bundle_size - data ||
      !growing.wait_settled(data + record.compressed))
    return std::nullopt;
  return data;
}

// The SHA-256 of `head` followed by the bytes of the file at `path` from
// `head.size()` up to `size` (fewer, when the file is shorter: a digest
// that then cannot match).
Result<std::string> digest_after_head(const fs::path& path, const std::vector<std::uint8_t>& head,
                                      std::uint64_t size) {
  VerifierFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(gw(errno_text(errno)));
  Sha256 digest;
  digest.update(head);
  constexpr std::size_t kBlock = std::size_t{4} << 20;
  std::vector<std::uint8_t> block(kBlock);
  for (std::uint64_t at = head.size(); at < size;) {
    const ssize_t n = ::pread(fd.get(), block.data(),
                              static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - at)),
                              static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(gw(errno_text(errno)));
    if (n == 0) break;
    digest.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  return digest.hex();
}

// Inflates the entry of `record`, whose data starts at `data`, into a new
// file at `target` in one call: its compressed bytes mapped from the
// bundle, the file reserved whole at the declared size before it is mapped
// (a volume without the room fails here with the write error, never with a
// fault on the mapping), then the stream inflated into it. It must yield
// exactly the declared bytes from exactly the declared compressed ones, and
// match its CRC-32. The digest is taken over the file's bytes after: with
// `later`, on a thread of its own (its first kDatabaseHeadBytes from a copy
// taken before the file is settled, the rest read from the file), whose
// outcome `later` holds and `file.sha256` lacks; else over the mapping
// before it is dropped. Same conventions as `extract_entry`.
std::optional<std::string> inflate_mapped_entry(int bundle_fd, std::uint64_t data,
                                                const CentralRecord& record, const fs::path& target,
                                                mode_t mode, bool& over_limit, ExtractedFile& file,
                                                const std::optional<EntryStamp>& stamp,
                                                std::optional<PendingDigest>* later = nullptr) {
  const auto declared = static_cast<std::size_t>(record.size);
  const auto compressed = static_cast<std::size_t>(record.compressed);

  VerifierFd fd(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return errno_text(errno);
  if (const int reserved = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(declared));
      reserved != 0)
    return errno_text(reserved);
  FileMapping in;
  FileMapping out;
  if (auto failed = in.map(bundle_fd, data, compressed, PROT_READ)) return failed;
  in.advise(MADV_SEQUENTIAL);
  if (auto failed = out.map(fd.get(), 0, declared, PROT_READ | PROT_WRITE)) return failed;
  const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> inflater(
      libdeflate_alloc_decompressor());
  if (!inflater) return errno_text(ENOMEM);
  std::size_t read = 0;
  std::size_t written = 0;
  Prefault prefault(out.data(), declared);
  const libdeflate_result inflated = libdeflate_deflate_decompress_ex(
      inflater.get(), in.data(), compressed, out.data(), declared, &read, &written);
  prefault.end();
  switch (inflated) {
    case LIBDEFLATE_SUCCESS:
      break;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      over_limit = true;
      return std::string();
    default:
      return std::string("ZIP decompression failed: damaged deflate data");
  }
  in.unmap();
  if (read != compressed)
    return "ZIP compressed data is wrong size (read " + std::to_string(read) + ", expected " +
           std::to_string(compressed) + ")";
  if (written != declared)
    return "ZIP uncompressed data is wrong size (read " + std::to_string(written) + ", expected " +
           std::to_string(declared) + ")";
  if (const std::uint32_t crc = libdeflate_crc32(0, out.data(), declared); crc != record.crc) {
    char text[64];
    std::snprintf(text, sizeof text, "ZIP bad CRC: 0x%08x should be 0x%08x", crc, record.crc);
    return std::string(text);
  }
  if (later != nullptr) {
    std::vector<std::uint8_t> head(out.data(), out.data() + std::min(declared, kDatabaseHeadBytes));
    out.unmap();
    if (auto failed = settle_entry_file(fd, stamp, declared, std::string(), file)) return failed;
    auto digest = [target, head = std::move(head), declared] {
      return digest_after_head(target, head, declared);
    };
    try {
      *later = std::async(std::launch::async, digest);
    } catch (const std::system_error&) {
      *later = std::async(std::launch::deferred, std::move(digest));
    }
    return std::nullopt;
  }
  Sha256 digest;
  digest.update(std::span<const std::uint8_t>(out.data(), declared));
  out.unmap();
  return settle_entry_file(fd, stamp, declared, digest.hex(), file);
}

}  // namespace

namespace {

// The archive library's reads of the bundle through `pread` at an offset of
// its own, so that several readers share one open file; a bundle still
// being written is read as far as it is.
class BundleReader {
 public:
  BundleReader(int fd, GrowingBundle* growing, std::uint64_t size)
      : fd_(fd), growing_(growing), size_(size), block_(kReadBlock) {}

  // Opens `a` on the bundle; the library's status.
  int open(archive* a) {
    libarchive::read_set_read_callback(a, &BundleReader::read);
    libarchive::read_set_seek_callback(a, &BundleReader::seek);
    libarchive::read_set_skip_callback(a, &BundleReader::skip);
    libarchive::read_set_callback_data(a, this);
    return libarchive::read_open1(a);
  }

 private:
  static constexpr std::size_t kReadBlock = 256 * 1024;

  static la_ssize_t read(archive* a, void* data, const void** buffer) {
    auto* self = static_cast<BundleReader*>(data);
    for (;;) {
      std::size_t length = self->block_.size();
      if (self->growing_ != nullptr) {
        length = self->offset_ >= self->size_
                     ? 0
                     : ready_at(self->growing_, self->offset_,
                                static_cast<std::size_t>(
                                    std::min<std::uint64_t>(length, self->size_ - self->offset_)));
        if (length == 0) {
          *buffer = self->block_.data();
          return 0;
        }
      }
      const ssize_t n =
          ::pread(self->fd_, self->block_.data(), length, static_cast<off_t>(self->offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        libarchive::set_error(a, errno, "%s", errno_text(errno).c_str());
        return -1;
      }
      self->offset_ += static_cast<std::uint64_t>(n);
      *buffer = self->block_.data();
      return n;
    }
  }
  static la_int64_t seek(archive*, void* data, la_int64_t offset, int whence) {
    auto* self = static_cast<BundleReader*>(data);
    const auto base = whence == SEEK_SET   ? std::int64_t{0}
                      : whence == SEEK_CUR ? static_cast<std::int64_t>(self->offset_)
                                           : static_cast<std::int64_t>(self->size_);
    if (offset < -base) return ARCHIVE_FATAL;
    self->offset_ = static_cast<std::uint64_t>(base + offset);
    return static_cast<la_int64_t>(self->offset_);
  }
  static la_int64_t skip(archive*, void* data, la_int64_t request) {
    auto* self = static_cast<BundleReader*>(data);
    if (request <= 0) return 0;
    self->offset_ += static_cast<std::uint64_t>(request);
    return request;
  }

  int fd_;
  GrowingBundle* growing_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  std::vector<char> block_;
};

struct ReaderArchive {
  VerifierArchive archive;
  std::unique_ptr<BundleReader> reader;
};

// A seekable ZIP reader of the bundle; "Invalid ZIP file: …" when the
// library refuses it.
Result<ReaderArchive> open_bundle_archive(int fd, GrowingBundle* growing, std::uint64_t size) {
  ReaderArchive opened{VerifierArchive(libarchive::read_new()),
                       std::make_unique<BundleReader>(fd, growing, size)};
  if (!opened.archive)
    return std::unexpected(gw("Failed to open ZIP: " + libarchive::no_handle_reason()));
  libarchive::read_support_format_zip_seekable(opened.archive.get());
  if (opened.reader->open(opened.archive.get()) != ARCHIVE_OK)
    return std::unexpected(gw("Invalid ZIP file: " + archive_text(opened.archive.get())));
  return opened;
}

struct Planned {
  EntryAction action = EntryAction::Skip;
  std::string path;  // normalized
  std::size_t pass = 0;
};

// What one pass over the entries found: the first failure, at the place
// (in data order) where the pass met it.
struct PassOutcome {
  std::size_t failed_at = std::numeric_limits<std::size_t>::max();
  std::optional<CoreError> failure;
  bool have_db = false;
  bool have_metadata = false;
  std::optional<Json> metadata;
  MediaListSink media_list;
  std::vector<ExtractedFile> extracted;
  // The database's digest, when it is taken beside what follows.
  std::optional<PendingDigest> database_digest;

  void fail(std::size_t at, CoreError error) {
    failed_at = at;
    failure = std::move(error);
  }
};

// One pass over every entry in data order, pairing each with its record
// and checking that pairing, that extracts (or reads) the entries planned
// for it and passes over the others.
// A pass ends early once another has failed at an earlier entry
// (`earliest_failure`, which each failure lowers).
// The bundle's file as the passes read it beside the archive library.
struct BundleFile {
  int fd = -1;
  GrowingBundle* growing = nullptr;  // none: any file, streamed only
  std::uint64_t size = 0;
};

void extraction_pass(archive* a, std::size_t pass, const BundleFile& bundle,
                     const std::vector<const CentralRecord*>& by_offset,
                     const std::vector<Planned>& plans, const fs::path& payload,
                     std::atomic<std::size_t>& earliest_failure, PassOutcome& out) {
  struct Lower {
    std::atomic<std::size_t>& earliest;
    PassOutcome& out;
    ~Lower() {
      if (!out.failure) return;
      std::size_t seen = earliest.load();
      while (out.failed_at < seen && !earliest.compare_exchange_weak(seen, out.failed_at)) {
      }
    }
  } lower{earliest_failure, out};
  std::error_code ec;
  for (std::size_t visited = 0; !by_offset.empty(); ++visited) {
    if (visited > earliest_failure.load()) return;
    archive_entry* entry = nullptr;
    const int r = libarchive::read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) {
      if (visited != by_offset.size())
        out.fail(visited, gw("ZIP read error: entries do not match the central directory"));
      return;
    }
    if (r < ARCHIVE_WARN) return out.fail(visited, gw("ZIP read error: " + archive_text(a)));
    if (visited >= by_offset.size())
      return out.fail(visited, gw("ZIP read error: entries do not match the central directory"));
    const CentralRecord& record = *by_offset[visited];
    const Planned& plan = plans[record.index];
    const std::string& name = record.name;
    if (plan.action == EntryAction::Skip) continue;
    // The pairing rests on the order of the data; the name the library
    // reports (its UTF-8 name first, as the record's) proves it. A name past
    // ASCII that it cannot give (bytes flagged UTF-8 that are not) proves
    // nothing either way.
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const char* reported = libarchive::entry_name(entry);
    if (reported == nullptr ? ascii : name != reported)
      return out.fail(visited, gw("ZIP read error: entries do not match the central directory"));
    if (plan.pass != pass) continue;

    bool over_limit = false;
    std::optional<std::string> failed;
    std::string_view label;
    ExtractedFile file;
    file.path = plan.path;
    // A large deflated entry whose local header agrees with its record is
    // inflated from the bundle mapped; the others stream through the
    // library.
    const auto extract = [&](const fs::path& target, mode_t mode,
                             const std::optional<EntryStamp>& stamp) {
      if (bundle.growing != nullptr &&
          inflated_mapped(record, plan.action == EntryAction::Database))
        if (const auto data = settled_entry_data(bundle.fd, *bundle.growing, bundle.size, record))
          return inflate_mapped_entry(
              bundle.fd, *data, record, target, mode, over_limit, file, stamp,
              plan.action == EntryAction::Database ? &out.database_digest : nullptr);
      return extract_entry(a, target, mode, record.size, over_limit, file, stamp);
    };
    switch (plan.action) {
      case EntryAction::Database:
        label = "Failed to extract db: ";
        failed = extract(payload / "tarsk.db", 0600, std::nullopt);
        out.have_db = true;
        break;
      case EntryAction::MasterKey:
        label = "Failed to extract master.key: ";
        failed = extract_entry(a, payload / "master.key", 0600, record.size, over_limit, file);
        break;
      case EntryAction::Metadata: {
        std::string text;
        label = "Failed to read metadata: ";
        failed = read_entry_text(a, record.size, text, over_limit);
        if (!failed && !base::unicode::validate_utf8(text))
          failed = "stream did not contain valid UTF-8";
        if (!failed) {
          out.media_list = MediaListSink();
          auto parsed = base::json::parse_streamed(
              text, base::json::StreamShape{false, {"media_files"}, true},
              [&](const base::json::StreamedElement& where, Json&& value) {
                return out.media_list.take_element(where, std::move(value));
              });
          if (!parsed)
            return out.fail(visited, gw("Invalid metadata JSON: " + parsed.error().message));
          out.metadata = std::move(*parsed);
          out.have_metadata = true;
        }
        break;
      }
      case EntryAction::Payload: {
        const fs::path target = payload / plan.path;
        fs::create_directories(target.parent_path(), ec);
        if (ec)
          return out.fail(visited,
                          gw("Failed to create extraction directory: " + CoreError(ec).message()));
        label = "Failed to extract file: ";
        failed = extract(target, 0644, record.stamp);
        break;
      }
      case EntryAction::Skip:
        break;
    }
    if (over_limit)
      return out.fail(visited, gw("Backup ZIP exceeds safe extraction limits: " + name));
    if (failed) return out.fail(visited, gw(std::string(label) + *failed));
    if (plan.action != EntryAction::Metadata) out.extracted.push_back(std::move(file));
  }
}

// How many passes share the extraction: the database (the one entry that
// takes long to inflate) has one to itself, the other files the rest.
std::size_t extraction_passes(std::size_t payload_files) {
  constexpr std::size_t kMaxPasses = 3;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(std::min(cores, payload_files + 1), 1, kMaxPasses);
}

}  // namespace

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_nlink == b.st_nlink && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

struct VerifiedBundle::State {
  fs::path payload;
  std::vector<ExtractedFile> files;
  std::optional<PendingDigest> database_digest;
  std::optional<Json> metadata;
  // The media list's entries, as the metadata's parser read them.
  std::function<Result<void>(std::size_t member, std::vector<ExtractedFile>&,
                             const std::unordered_map<std::string, std::size_t>& by_path)>
      check_media_list;
  std::optional<Result<void>> outcome;
};

VerifiedBundle::VerifiedBundle() : state_(std::make_unique<State>()) {}
VerifiedBundle::~VerifiedBundle() = default;
VerifiedBundle::VerifiedBundle(VerifiedBundle&&) noexcept = default;
VerifiedBundle& VerifiedBundle::operator=(VerifiedBundle&&) noexcept = default;

std::vector<ExtractedFile> VerifiedBundle::take_files() { return std::move(state_->files); }

namespace {

const Json* metadata_root(const std::optional<Json>& metadata) {
  return metadata ? &*metadata : nullptr;
}

bool strict_metadata(const Json* root) {
  const Json* version = metadata_member(root, "version");
  return version != nullptr && version->is_number_unsigned() && version->get<std::uint64_t>() >= 2;
}

}  // namespace

Result<void> VerifiedBundle::finish(std::vector<ExtractedFile>& files) {
  State& state = *state_;
  if (!state.outcome)
    state.outcome = [&]() -> Result<void> {
      const auto database = std::find_if(
          files.begin(), files.end(), [](const ExtractedFile& f) { return f.path == "tarsk.db"; });
      if (state.database_digest) {
        auto digest = state.database_digest->get();
        state.database_digest.reset();
        if (!digest)
          return std::unexpected(gw("Failed to read db for checksum: " + digest.error().message()));
        if (database != files.end()) database->sha256 = std::move(*digest);
      }
      const Json* root = metadata_root(state.metadata);
      const Json* checksum = metadata_member(root, "db_checksum");
      if (checksum != nullptr && checksum->is_string()) {
        if (database == files.end())
          return std::unexpected(gw("Failed to read db for checksum: it was not extracted"));
        if (database->sha256 != checksum->get_ref<const std::string&>())
          return std::unexpected(val("Pending restore database checksum mismatch"));
      } else if (strict_metadata(root)) {
        return std::unexpected(val("Pending restore bundle is missing its database checksum"));
      }
      return {};
    }();
  return *state.outcome;
}

Result<void> VerifiedBundle::check_stored_files(std::vector<ExtractedFile>& files) {
  State& state = *state_;
  std::unordered_map<std::string, std::size_t> by_path;
  for (std::size_t i = 0; i < files.size(); ++i) by_path.emplace(files[i].path, i);
  const Json* root = metadata_root(state.metadata);
  const auto media_at = last_member(root, "media_files");
  const Json* media = metadata_member(root, "media_files");
  if (media == nullptr) {
    if (strict_metadata(root)) return std::unexpected(val("Backup media manifest is missing"));
    return {};
  }
  // An array's entries went to the list as they were read; anything else
  // is read (and refused) as it stands.
  if (media->is_array()) return state.check_media_list(*media_at, files, by_path);
  return check_media(state.payload, base::json::read_list(*media, read_media_entry), files,
                     by_path);
}

Result<std::vector<ExtractedFile>> verify_backup_bundle(const fs::path& bundle,
                                                        const fs::path& payload,
                                                        GrowingBundle* growing) {
  auto verified = TRY(verify_backup_bundle_beside(bundle, payload, growing));
  auto files = verified.take_files();
  const Result<void> stored = verified.check_stored_files(files);
  TRY(verified.finish(files));
  TRY(stored);
  return files;
}

Result<VerifiedBundle> verify_backup_bundle_beside(const fs::path& bundle, const fs::path& payload,
                                                   GrowingBundle* growing) {
  VerifierFd fd(::open(bundle.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(gw("Failed to open ZIP: " + errno_text(errno)));
  struct stat bundle_stat {};
  if (::fstat(fd.get(), &bundle_stat) != 0)
    return std::unexpected(gw("Failed to open ZIP: " + errno_text(errno)));
  const auto bundle_size =
      growing != nullptr ? growing->size() : static_cast<std::uint64_t>(bundle_stat.st_size);

  auto records = read_central_directory(fd.get(), growing, bundle_size);
  if (!records) return std::unexpected(gw("Invalid ZIP file: " + records.error()));
  // The library refuses an archive without entries; there is nothing to
  // read from one anyway.
  std::vector<ReaderArchive> archives;
  if (!records->empty())
    archives.push_back(TRY(open_bundle_archive(fd.get(), growing, bundle_size)));

  std::error_code ec;
  fs::create_directories(payload, ec);
  if (ec) return std::unexpected(gw("Failed to create temp dir: " + CoreError(ec).message()));

  // What a bundle may unpack to is bounded by the room the restore needs,
  // checked below before anything is written: no ratio to the bundle's size
  // holds, as a file of zeros (a sparse disk image) deflates a thousandfold.
  // Each entry is held to the size it declares as it is extracted.

  // First pass, over the central directory in its order: names, kinds,
  // repeats and the sizes declared, before anything is written.
  std::vector<Planned> plans(records->size());
  std::set<std::string> seen;
  std::uint64_t declared_total = 0;
  for (const auto& record : *records) {
    const std::string& name = record.name;
    if (record.encrypted)
      return std::unexpected(gw("ZIP read error: encrypted entries are not supported"));
    auto segments = entry_segments(name);
    if (!segments ||
        (record.unix_type != 0 && record.unix_type != S_IFREG && record.unix_type != S_IFDIR))
      return std::unexpected(gw("Unsafe ZIP entry path: " + name));
    std::string key = join_segments(*segments);
    if (!seen.insert(key).second) return std::unexpected(gw("Duplicate ZIP entry path: " + name));
    const bool directory = name.ends_with('/') || record.unix_type == S_IFDIR;
    Planned& plan = plans[record.index];
    plan.action = action_for(name, *segments, directory);
    plan.path = std::move(key);
    if (plan.action == EntryAction::Skip) continue;
    if (plan.action == EntryAction::Metadata && record.size > kMaxBundleMetadataBytes)
      return std::unexpected(gw("Backup metadata.json is larger than " +
                                std::to_string(kMaxBundleMetadataBytes) + " bytes"));
    if (record.size > std::numeric_limits<std::uint64_t>::max() - declared_total)
      return std::unexpected(gw("Backup ZIP exceeds safe extraction limits: " + name));
    declared_total += record.size;
  }
  // What the payload's volume must hold for the whole restore.
  if (auto room = require_restore_space(payload, restore_space_needed(declared_total)); !room)
    return std::unexpected(room.error());

  // The passes: the first takes the database, the metadata and the master
  // key; the stored and workspace files go to the others, the largest first
  // to the one with the fewest bytes so far.
  std::vector<const CentralRecord*> files;
  for (const auto& record : *records)
    if (plans[record.index].action == EntryAction::Payload) files.push_back(&record);
  const std::size_t pass_count = archives.empty() ? 0 : extraction_passes(files.size());
  if (pass_count > 1) {
    std::stable_sort(
        files.begin(), files.end(),
        [](const CentralRecord* x, const CentralRecord* y) { return x->size > y->size; });
    std::vector<std::uint64_t> load(pass_count, 0);
    load[0] = std::numeric_limits<std::uint64_t>::max();
    for (const CentralRecord* record : files) {
      const std::size_t lightest =
          static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
      plans[record->index].pass = lightest;
      load[lightest] += record->size;
    }
  }
  for (std::size_t i = 1; i < pass_count; ++i)
    archives.push_back(TRY(open_bundle_archive(fd.get(), growing, bundle_size)));

  // The library yields the entries in the order of their data; each pass
  // pairs each with its record.
  std::vector<const CentralRecord*> by_offset;
  for (const auto& record : *records) by_offset.push_back(&record);
  std::stable_sort(
      by_offset.begin(), by_offset.end(),
      [](const CentralRecord* x, const CentralRecord* y) { return x->offset < y->offset; });
  std::vector<PassOutcome> outcomes(pass_count);
  std::atomic<std::size_t> earliest_failure{std::numeric_limits<std::size_t>::max()};
  std::vector<std::function<void()>> passes;
  for (std::size_t i = 0; i < pass_count; ++i)
    passes.push_back([&, i] {
      try {
        extraction_pass(archives[i].archive.get(), i, BundleFile{fd.get(), growing, bundle_size},
                        by_offset, plans, payload, earliest_failure, outcomes[i]);
      } catch (const std::exception& e) {
        outcomes[i].fail(0, gw(std::string("Failed to extract file: ") + e.what()));
      }
    });
  base::sync::parallel_for(passes.size(), passes.size(), [&](std::size_t i) { passes[i](); });
  // The failure met first in data order is the one a single pass would
  // have stopped at.
  const PassOutcome* first_failure = nullptr;
  for (const PassOutcome& outcome : outcomes)
    if (outcome.failure &&
        (first_failure == nullptr || outcome.failed_at < first_failure->failed_at))
      first_failure = &outcome;
  if (first_failure != nullptr) return std::unexpected(*first_failure->failure);

  PassOutcome none;
  PassOutcome& main = outcomes.empty() ? none : outcomes[0];
  VerifiedBundle verified;
  VerifiedBundle::State& state = *verified.state_;
  for (PassOutcome& outcome : outcomes) {
    for (ExtractedFile& file : outcome.extracted) state.files.push_back(std::move(file));
    if (outcome.database_digest) state.database_digest = std::move(outcome.database_digest);
  }
  if (!main.have_db) return std::unexpected(gw("No tarsk.db in backup ZIP"));
  if (!main.have_metadata) return std::unexpected(gw("No metadata.json in backup ZIP"));

  state.payload = payload;
  state.metadata = std::move(main.metadata);
  state.check_media_list = [payload,
                            list = std::make_shared<MediaListSink>(std::move(main.media_list))](
                               std::size_t member, std::vector<ExtractedFile>& files,
                               const std::unordered_map<std::string, std::size_t>& by_path) {
    return check_media(payload, list->take(member), files, by_path);
  };
  return verified;
}

}  // namespace tarsk::core
