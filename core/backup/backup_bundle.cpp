#include "core/backup/backup_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "base/json/writer.hpp"
#include "base/process/child_process.hpp"
#include "base/result.hpp"
#include "base/sync/parallel_for.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/version.hpp"
#include "core/backup/file_stamps.hpp"
#include "core/backup/zip_crc32.hpp"
#include "core/backup/zip_writer.hpp"
#include "core/file_store.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr std::string_view kBundleArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kBundleArch = "aarch64";
#else
constexpr std::string_view kBundleArch = "unknown";
#endif

// A block stays in the core's cache from its read through its CRC, its
// write and its digest (a block of 1 MiB made the copy of a large database
// about a third slower).
constexpr std::size_t kBlockSize = 256 * 1024;
constexpr std::uint64_t kLargestEntry = 0xFFFFFFFEu;
constexpr std::string_view kSkillsRuntimeFolder = ".tarsk-skills-runtime";

std::string error_text(int error) {
  return CoreError(std::error_code(error, std::system_category())).message();
}
std::string error_text(const std::error_code& error) { return CoreError(error).message(); }

CoreError gateway(std::string_view what, const std::string& error) {
  return CoreError::gateway(std::string(what) + ": " + error);
}

CoreError stopped() { return CoreError::gateway(std::string(kBackupStoppedMessage)); }

class ReadFd {
 public:
  explicit ReadFd(int fd) : fd_(fd) {}
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A read buffer of kBlockSize bytes, left as the allocator gives it.
using BlockBuffer = std::unique_ptr<std::uint8_t[]>;

BlockBuffer new_block_buffer() {
  return std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
}

// The read buffers of one pass over many files on a few threads, each
// taken for a file and given back after it. A buffer of this size is a
// mapping of its own in the program (app/startup/run.cpp), so one made
// for every file costs its page faults and zeroing again each time.
class BlockBuffers {
 public:
  BlockBuffer take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        BlockBuffer buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
      }
    }
    return new_block_buffer();
  }
  void give(BlockBuffer buffer) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<BlockBuffer> free_;
};

// Reads `file` block by block into `buffer` (kBlockSize bytes), handing
// each block to `block`. Fails with the operating system's text when it
// cannot be opened or read, or with `block`'s own failure.
template <typename Block>
std::expected<void, std::variant<std::string, CoreError>> read_blocks(const fs::path& file,
                                                                      const std::stop_token& stop,
                                                                      std::uint8_t* buffer,
                                                                      Block&& block) {
  ReadFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(error_text(errno));
  while (true) {
    if (stop.stop_requested()) return std::unexpected(stopped());
    const ssize_t got = ::read(fd.get(), buffer, kBlockSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(errno));
    }
    if (got == 0) return {};
    std::optional<CoreError> failed =
        block(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)));
    if (failed) return std::unexpected(std::move(*failed));
  }
}

// A read failure in words of the caller's, any other failure as it stands.
CoreError read_failure(std::variant<std::string, CoreError> failure,
                       const std::function<CoreError(const std::string&)>& on_read) {
  if (auto* text = std::get_if<std::string>(&failure)) return on_read(*text);
  return std::get<CoreError>(std::move(failure));
}

class TrailingDigest;
// Tells `digest` that the first `size` bytes of its file are final.
void settle(TrailingDigest& digest, std::uint64_t size);

class PendingCrc;
// Declares the CRC-32 `crc` reads to the sized entry in progress of `zip`
// once it is known (when `wait`, once it is read).
void offer(PendingCrc& crc, ZipWriter& zip, bool wait);

// A ZIP being written with the one read buffer its copies share, what
// digests the file as it settles, when something does, and the CRC-32 of
// the entry in progress being read beside its copy, when it is.
struct BundleOutput {
  ZipWriter& zip;
  std::uint8_t* buffer;
  TrailingDigest* digest = nullptr;
  PendingCrc* crc = nullptr;
};

// A digest taken on a thread of its own of the blocks a copy hands it, at
// most kSideBuffers - 1 blocks behind the copy: the copy reads the next
// block into a buffer the digest is done with (`next_buffer`), and a buffer
// is read into again only once the digest has taken what it held. Several
// blocks in flight keep a digest thread that is woken late (a busy machine)
// from holding up the copy at each block.
class SideDigest {
 public:
  static constexpr std::size_t kSideBuffers = 8;

  SideDigest(Sha256& digest, std::uint8_t* buffer) : digest_(digest) {
    buffers_.push_back(buffer);
    try {
      for (std::size_t i = 1; i < kSideBuffers; ++i) {
        owned_.push_back(new_block_buffer());
        buffers_.push_back(owned_.back().get());
      }
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      // No thread or no more buffers: the copy digests each block itself,
      // in its one buffer.
      buffers_.resize(1);
    }
  }
  ~SideDigest() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  SideDigest(const SideDigest&) = delete;
  SideDigest& operator=(const SideDigest&) = delete;

  // The buffer to read the next block into.
  std::uint8_t* next_buffer() const { return buffers_[turn_ % buffers_.size()]; }

  // Digests `block` (in the buffer `next_buffer` gave), after those before.
  void add(std::span<const std::uint8_t> block) {
    if (!thread_.joinable()) {
      digest_.update(block);
      return;
    }
    std::unique_lock lock(mutex_);
    // Once this one is in, the oldest buffer is free again.
    changed_.wait(lock, [&] { return pending_.size() + 2 <= buffers_.size(); });
    pending_.push_back(block);
    ++turn_;
    changed_.notify_all();
  }

  // Every block handed over is digested.
  void finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pending_.empty(); });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return !pending_.empty() || ended_; });
      if (pending_.empty()) return;
      const std::span<const std::uint8_t> block = pending_.front();
      lock.unlock();
      digest_.update(block);
      lock.lock();
      pending_.pop_front();
      changed_.notify_all();
    }
  }

  Sha256& digest_;
  std::vector<BlockBuffer> owned_;
  std::vector<std::uint8_t*> buffers_;
  std::size_t turn_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Handed over and not yet digested, oldest first.
  std::deque<std::span<const std::uint8_t>> pending_;
  bool ended_ = false;
  std::thread thread_;
};

// Copies a file into the entry in progress, its bytes digested into
// `digest` when one is given (beside the copy, on a thread of its own);
// read failures are described by `on_read`, write failures are "ZIP write
// error: {error}".
Result<void> copy_into_entry(BundleOutput out, const fs::path& file, const std::stop_token& stop,
                             const std::function<CoreError(const std::string&)>& on_read,
                             Sha256* digest = nullptr) {
  ZipWriter& zip = out.zip;
  const auto write = [&](std::span<const std::uint8_t> block) {
    auto written = zip.write(block);
    if (!written) return std::optional(gateway("ZIP write error", written.error().message()));
    if (out.crc != nullptr) offer(*out.crc, zip, false);
    // A declared entry's bytes are final as they reach the file.
    if (out.digest != nullptr) settle(*out.digest, zip.settled());
    return std::optional<CoreError>();
  };
  if (digest == nullptr) {
    auto copied = read_blocks(file, stop, out.buffer, write);
    if (!copied) return std::unexpected(read_failure(std::move(copied).error(), on_read));
    return {};
  }
  ReadFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(on_read(error_text(errno)));
  SideDigest side(*digest, out.buffer);
  while (true) {
    if (stop.stop_requested()) return std::unexpected(stopped());
    std::uint8_t* buffer = side.next_buffer();
    const ssize_t got = ::read(fd.get(), buffer, kBlockSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(on_read(error_text(errno)));
    }
    if (got == 0) break;
    const std::span<const std::uint8_t> block(buffer, static_cast<std::size_t>(got));
    side.add(block);
    if (auto failed = write(block)) return std::unexpected(std::move(*failed));
  }
  side.finish();
  if (out.crc != nullptr) {
    offer(*out.crc, zip, true);
    if (out.digest != nullptr) settle(*out.digest, zip.settled());
  }
  return {};
}

// Ends the entry in progress (what came before it is then final) and
// starts the next, sized when `size` is given (its CRC-32 to be declared).
Result<void> start_entry(BundleOutput out, std::string_view name, DosDateTime time,
                         std::optional<std::uint64_t> size = std::nullopt,
                         const std::optional<FileStamp>& stamp = std::nullopt);

// What the entry of a file or folder records of it as it is now: its
// permission bits and modification time, and in its central record its
// times in full, owner, extended attributes and holes
// (core/backup/file_stamps.hpp), with what it was looked at as (`seen`);
// none when it cannot be looked at (the copy then says why).
struct LookedAt {
  FileStamp stamp;
  struct stat seen {};
  FileRecord record;
};

std::optional<LookedAt> look_at(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  LookedAt looked;
  if (::fstat(fd, &looked.seen) != 0 ||
      (!S_ISREG(looked.seen.st_mode) && !S_ISDIR(looked.seen.st_mode))) {
    ::close(fd);
    return std::nullopt;
  }
  looked.record = record_of_file(fd, looked.seen);
  ::close(fd);
  looked.stamp = FileStamp{static_cast<std::uint32_t>(looked.seen.st_mode & 07777),
                           static_cast<std::int64_t>(looked.seen.st_mtim.tv_sec),
                           static_cast<std::uint32_t>(looked.seen.st_mode & S_IFMT),
                           file_record_field(looked.record)};
  return looked;
}

// After its copy: a file that changed while it was read (its size or its
// times moved) keeps no holes in its record, which only a file that stood
// still proves.
Result<void> settle_stamp(ZipWriter& zip, const fs::path& file, const LookedAt& looked) {
  if (looked.record.holes.empty()) return {};
  struct stat now {};
  const auto same_time = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (::stat(file.c_str(), &now) == 0 && now.st_size == looked.seen.st_size &&
      same_time(now.st_mtim, looked.seen.st_mtim) && same_time(now.st_ctim, looked.seen.st_ctim))
    return {};
  FileRecord record = looked.record;
  record.holes.clear();
  if (auto amended = zip.amend_central_extra(file_record_field(record)); !amended)
    return std::unexpected(gateway("ZIP write error", amended.error().message()));
  return {};
}

// The size and CRC-32 of a large file, read in a few stretches side by
// side, so that its entry's header is final early in its copy (and what
// digests the archive as it is written need not wait for the whole copy);
// none for a small file or one that cannot be read (the copy then says
// why). The copy checks the bytes it wrote against them.
std::optional<ZipWriter::Declared> declared_file(const fs::path& file) {
  constexpr std::size_t kStretches = 4;
  ReadFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kStretches * kBlockSize || size >= kLargestEntry) return std::nullopt;
  const std::uint64_t stretch = (size + kStretches - 1) / kStretches;
  std::uint32_t crcs[kStretches] = {};
  std::atomic<bool> failed = false;
  base::sync::parallel_for(kStretches, kStretches, [&](std::size_t i) {
    BlockBuffer buffer;
    try {
      buffer = new_block_buffer();
    } catch (const std::bad_alloc&) {
      failed = true;
      return;
    }
    std::uint64_t at = i * stretch;
    const std::uint64_t end = std::min(size, at + stretch);
    std::uint32_t crc = 0;
    while (at < end && !failed) {
      const ssize_t got =
          ::pread(fd.get(), buffer.get(),
                  static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, end - at)),
                  static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        failed = true;
        return;
      }
      crc = zip_crc32(crc, buffer.get(), static_cast<std::size_t>(got));
      at += static_cast<std::uint64_t>(got);
    }
    crcs[i] = crc;
  });
  if (failed) return std::nullopt;
  std::uint32_t crc = crcs[0];
  for (std::size_t i = 1; i < kStretches; ++i) {
    const std::uint64_t from = i * stretch;
    const std::uint64_t length = std::min(size, from + stretch) - from;
    crc = static_cast<std::uint32_t>(crc32_combine64(crc, crcs[i], static_cast<z_off64_t>(length)));
  }
  return ZipWriter::Declared{size, crc};
}

// The CRC-32 of a large file (`declared_file`) read on a few threads of
// its own beside the file's copy into its entry, so that the entry's header
// is final (and the bundle's digest can pass it) a short way into the copy
// rather than after a read of the whole file before it.
class PendingCrc {
 public:
  PendingCrc(const fs::path& file, std::uint64_t size) : size_(size) {
    try {
      pending_ = std::async(std::launch::async, [file] { return declared_file(file); });
    } catch (const std::system_error&) {
      // No thread: the entry takes the CRC-32 its copy computes, as it ends.
    }
  }
  ~PendingCrc() {
    if (pending_.valid()) pending_.wait();
  }
  PendingCrc(const PendingCrc&) = delete;
  PendingCrc& operator=(const PendingCrc&) = delete;

  void offer(ZipWriter& zip, bool wait) {
    if (!pending_.valid()) return;
    if (!wait && pending_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    const std::optional<ZipWriter::Declared> read = pending_.get();
    // A file whose size changed is left to the copy's own CRC-32 (and
    // sizes), written as the entry ends.
    if (read && read->size == size_) (void)zip.declare_crc(read->crc);
  }

 private:
  std::uint64_t size_;
  std::future<std::optional<ZipWriter::Declared>> pending_;
};

void offer(PendingCrc& crc, ZipWriter& zip, bool wait) { crc.offer(zip, wait); }

// The files under `folder` into `out`, and with `folders` its folders
// below it (each after what it holds). A folder that is not there has none;
// one that cannot be looked at is an error, never taken for empty.
Result<void> collect_into(const fs::path& folder, std::vector<fs::path>& out,
                          std::vector<fs::path>* folders = nullptr) {
  std::error_code ec;
  const fs::file_status kind = fs::status(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(gateway("Failed to read directory " + folder.string(), error_text(ec)));
  if (!fs::is_directory(kind)) return {};
  if (folder.filename() == kSkillsRuntimeFolder) return {};
  fs::directory_iterator it(folder, ec);
  if (ec)
    return std::unexpected(gateway("Failed to read directory " + folder.string(), error_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(gateway("Dir entry error", error_text(ec)));
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (auto added = collect_into(it->path(), out, folders); !added) return added;
      if (folders != nullptr && it->path().filename() != kSkillsRuntimeFolder)
        folders->push_back(it->path());
      continue;
    }
    out.push_back(it->path());
  }
  if (ec) return std::unexpected(gateway("Dir entry error in " + folder.string(), error_text(ec)));
  return {};
}

// Every file under `folder`, each stored as `prefix` "/" its relative path.
Result<void> add_folder_to_bundle(BundleOutput out, const fs::path& folder, std::string_view prefix,
                                  DosDateTime time, const std::stop_token& stop) {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  TRY(collect_into(folder, files, &folders));
  const auto entry_name = [&](const fs::path& path) -> Result<std::string> {
    const fs::path relative = path.lexically_relative(folder);
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..")
      return std::unexpected(gateway("Path error", "prefix not found"));
    std::string name(prefix);
    for (const fs::path& part : relative) {
      name += '/';
      name += base::unicode::to_utf8_lossy(part.native());
    }
    return name;
  };
  for (const fs::path& file : files) {
    const std::string name = TRY(entry_name(file));
    const std::function<CoreError(const std::string&)> on_read = [&file](const std::string& error) {
      return gateway("Read error", file.string() + ": " + error);
    };
    const auto looked = look_at(file);
    TRY(start_entry(
        out, name, time, std::nullopt,
        looked && S_ISREG(looked->seen.st_mode) ? std::optional(looked->stamp) : std::nullopt));
    TRY(copy_into_entry(out, file, stop, on_read));
    if (looked) TRY(settle_stamp(out.zip, file, *looked));
  }
  // Each folder's entry after what it holds, so that a restore gives it its
  // times once its contents are in.
  for (const fs::path& sub : folders) {
    const auto looked = look_at(sub);
    if (!looked || !S_ISDIR(looked->seen.st_mode)) continue;
    if (auto added = out.zip.add_directory(TRY(entry_name(sub)) + "/", looked->stamp); !added)
      return std::unexpected(gateway("ZIP write error", added.error().message()));
  }
  return {};
}

void write_metadata(base::json::JsonTextWriter& out, std::string_view db_checksum,
                    const BackupBundleRequest& request,
                    const std::vector<PreparedBackupMedia>& media) {
  out.begin_object();
  out.key("version");
  out.number_unsigned(2);
  out.key("app_version");
  out.string(base::kPackageVersion);
  out.key("created_at");
  out.string(base::time::format_rfc3339_utc(base::time::now_unix_nanos()));
  out.key("platform");
  out.string("linux");
  out.key("arch");
  out.string(kBundleArch);
  out.key("hostname");
  out.string(local_hostname());
  out.key("db_checksum");
  out.string(db_checksum);
  out.key("include_documents");
  out.boolean(request.documents_folder.has_value() || !media.empty());
  out.key("include_all_documents");
  out.boolean(request.documents_folder.has_value());
  out.key("include_workspace");
  out.boolean(request.workspace_folder.has_value());
  out.key("object_counts");
  out.string(request.object_counts);
  out.key("media_files");
  out.begin_array();
  for (const auto& item : media) {
    out.begin_object();
    out.key("path");
    out.string(item.path);
    out.key("sha256");
    out.string(item.sha256);
    out.key("size");
    out.number_unsigned(item.size);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

std::string local_time_compact(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  localtime_r(&t, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &parts);
  return std::string(text, length);
}

}  // namespace

Result<std::vector<PreparedBackupMedia>> prepare_backup_media(
    const fs::path& documents_root, const std::vector<BackupMediaEntry>& listed,
    std::stop_token stop, MediaCheck check) {
  std::vector<BackupMediaEntry> media = listed;
  std::stable_sort(
      media.begin(), media.end(),
      [](const BackupMediaEntry& a, const BackupMediaEntry& b) { return a.path < b.path; });
  media.erase(std::unique(media.begin(), media.end()), media.end());

  // Each listed file is resolved and read on a few threads; what is found
  // is then taken in the list's order, as one pass over it would.
  struct Read {
    Result<fs::path> file = fs::path();
    bool regular = false;
    std::uint64_t size = 0;
    std::string sha256;
    std::optional<std::variant<std::string, CoreError>> failure;
  };
  std::vector<Read> reads(media.size());
  constexpr std::size_t kReadThreads = 4;
  BlockBuffers buffers;
  base::sync::parallel_for(media.size(), kReadThreads, [&](std::size_t i) {
    Read& read = reads[i];
    read.file = resolve_stored_file_path(documents_root, media[i].path);
    if (!read.file || stop.stop_requested()) return;
    std::error_code ec;
    read.regular = fs::is_regular_file(fs::symlink_status(*read.file, ec));
    if (!read.regular) return;
    Sha256 digest;
    BlockBuffer buffer = buffers.take();
    auto done =
        read_blocks(*read.file, stop, buffer.get(), [&](std::span<const std::uint8_t> block) {
          digest.update(block);
          read.size += block.size();
          return std::optional<CoreError>();
        });
    buffers.give(std::move(buffer));
    if (!done) {
      read.failure = std::move(done).error();
      return;
    }
    read.sha256 = digest.hex();
  });

  std::vector<PreparedBackupMedia> prepared;
  prepared.reserve(media.size());
  std::set<std::string_view> seen;
  const bool leave_out = check == MediaCheck::LeaveOutUnusable;
  for (std::size_t i = 0; i < media.size(); ++i) {
    const BackupMediaEntry& entry = media[i];
    Read& read = reads[i];
    if (stop.stop_requested()) return std::unexpected(stopped());
    if (!seen.insert(entry.path).second) {
      if (leave_out) continue;
      return std::unexpected(
          CoreError::validation("Stored-file metadata disagrees for backup path: " + entry.path));
    }
    if (!read.file) {
      if (leave_out) continue;
      return std::unexpected(std::move(read.file).error());
    }
    if (!read.regular) {
      if (leave_out) continue;
      return std::unexpected(
          CoreError::not_found("Required backup media is missing: " + entry.path));
    }
    if (read.failure) {
      if (leave_out && !stop.stop_requested()) continue;
      const std::function<CoreError(const std::string&)> on_read = [&entry](const std::string& e) {
        return gateway("Failed to read required backup media " + entry.path, e);
      };
      return std::unexpected(read_failure(std::move(*read.failure), on_read));
    }
    if (read.size != entry.size || read.sha256 != entry.sha256) {
      if (leave_out) continue;
      return std::unexpected(CoreError::validation(
          "Required backup media does not match stored-file metadata: " + entry.path));
    }
    prepared.push_back({entry.path, std::move(*read.file), entry.sha256, entry.size});
  }
  return prepared;
}

namespace {

// An entry's local header (30 bytes, its name, the 9-byte time field) and
// central record (46 bytes, its name, the time field, the file's record of
// times and owner: 38 bytes).
constexpr std::uint64_t kEntryHeaderBytes = 30 + 9 + 46 + 9 + 38;
// metadata.json but its media list, and the end records.
constexpr std::uint64_t kBundleFrameBytes = 1024;
// A line of the media list beyond its path and size digits: its braces,
// keys, the digest and the indentation.
constexpr std::uint64_t kMediaLineBytes = 130;

}  // namespace

void StoredBundleSize::file_in(std::string_view folder_name, std::string_view rest,
                               std::uint64_t size) {
  bytes_ += size + kEntryHeaderBytes + 2 * (folder_name.size() + rest.size());
  if (rest.find('/') == std::string_view::npos) {
    if (!folder_name.empty()) folder(folder_name);
    return;
  }
  const std::string name = std::string(folder_name) + std::string(rest);
  folder(std::string_view(name).substr(0, name.rfind('/') + 1));
}

void StoredBundleSize::folder(std::string_view name) {
  // The top folders have no entry.
  while (!name.empty() && name != "documents/" && name != "workspace/") {
    if (folders_.find(name) != folders_.end()) return;  // and those above it
    folders_.emplace(name);
    bytes_ += kEntryHeaderBytes + 2 * name.size();
    const std::size_t slash = name.rfind('/', name.size() - 2);
    if (slash == std::string_view::npos || name.size() < 2) return;
    name = name.substr(0, slash + 1);
  }
}

void StoredBundleSize::media(std::string_view path, std::uint64_t size) {
  bytes_ += kMediaLineBytes + path.size() + std::to_string(size).size();
}

std::uint64_t StoredBundleSize::bytes() const { return bytes_ + kBundleFrameBytes; }

Result<std::vector<fs::path>> collect_bundle_files(const fs::path& folder) {
  std::vector<fs::path> files;
  TRY(collect_into(folder, files));
  return files;
}

namespace {

// The SHA-256 of a file written front to back, taken on a thread of its
// own from the file itself, each stretch read back once the writer says it
// is final; so the digest of what is on file costs no pass after the write.
class TrailingDigest {
 public:
  explicit TrailingDigest(const fs::path& file)
      : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), buffer_(new_block_buffer()) {
    if (fd_.get() < 0) {
      failure_ = error_text(errno);
      return;
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: `finish` reads it all.
    }
  }
  ~TrailingDigest() {
    abandoned_ = true;
    end();
  }
  TrailingDigest(const TrailingDigest&) = delete;
  TrailingDigest& operator=(const TrailingDigest&) = delete;

  // The first `size` bytes of the file are final.
  void settled(std::uint64_t size) {
    {
      std::lock_guard lock(mutex_);
      settled_ = std::max(settled_, size);
    }
    changed_.notify_one();
  }

  // The digest of the file, whose `size` bytes are all final; the
  // operating system's text when it could not be read back whole.
  std::expected<std::string, std::string> finish(std::uint64_t size) {
    settled(size);
    end();
    if (!failure_ && position_ < size) read_to(size);
    if (failure_) return std::unexpected(*failure_);
    return digest_.hex();
  }

 private:
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return settled_ > position_ || ended_; });
      const std::uint64_t upto = settled_;
      if (abandoned_ || upto <= position_) return;
      lock.unlock();
      const bool read = read_to(upto);
      lock.lock();
      if (!read) return;
    }
  }

  // Digests the file up to `upto`; false (the failure kept) when it cannot.
  bool read_to(std::uint64_t upto) {
    while (position_ < upto && !abandoned_) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, upto - position_));
      const ssize_t got = ::pread(fd_.get(), buffer_.get(), want, static_cast<off_t>(position_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        failure_ = got < 0 ? error_text(errno) : std::string("the file ended early");
        return false;
      }
      digest_.update(std::span<const std::uint8_t>(buffer_.get(), static_cast<std::size_t>(got)));
      position_ += static_cast<std::uint64_t>(got);
    }
    return true;
  }

  ReadFd fd_;
  BlockBuffer buffer_;
  Sha256 digest_;
  // Read and written by the digesting thread alone (by `finish` once it
  // has ended).
  std::uint64_t position_ = 0;
  std::optional<std::string> failure_;
  std::atomic<bool> abandoned_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t settled_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

void settle(TrailingDigest& digest, std::uint64_t size) { digest.settled(size); }

Result<void> start_entry(BundleOutput out, std::string_view name, DosDateTime time,
                         std::optional<std::uint64_t> size, const std::optional<FileStamp>& stamp) {
  if (auto started = size ? out.zip.start_sized_entry(name, time, *size, stamp)
                          : out.zip.start_entry(name, time, stamp);
      !started)
    return std::unexpected(gateway("ZIP error", started.error().message()));
  if (out.digest != nullptr) out.digest->settled(out.zip.settled());
  return {};
}

// The stored files' check, run beside the first entries' copy (its
// outcome is taken before anything that needs it is written).
class MediaPreparation {
 public:
  explicit MediaPreparation(const BackupBundleRequest& request) {
    const auto prepare = [&request] {
      return prepare_backup_media(request.documents_root, request.media, request.stop,
                                  request.media_check);
    };
    try {
      pending_ = std::async(std::launch::async, prepare);
    } catch (const std::system_error&) {
      done_ = prepare();
    }
  }
  Result<std::vector<PreparedBackupMedia>>& get() {
    if (pending_.valid()) done_ = pending_.get();
    return done_;
  }

 private:
  std::future<Result<std::vector<PreparedBackupMedia>>> pending_;
  Result<std::vector<PreparedBackupMedia>> done_ = std::vector<PreparedBackupMedia>();
};

// The bundle, and the digest of the file when `digested`.
Result<std::optional<std::string>> write_bundle(const BackupBundleRequest& request, bool digested) {
  const std::stop_token& stop = request.stop;
  MediaPreparation preparation(request);
  auto created = ZipWriter::create(
      request.bundle_path, request.stored ? ZipWriter::Method::Stored : ZipWriter::Method::Deflate);
  if (!created) {
    TRY(preparation.get());
    return std::unexpected(gateway("Failed to create ZIP file", created.error().message()));
  }
  ZipWriter& zip = *created;
  std::optional<TrailingDigest> trailing;
  if (digested) trailing.emplace(request.bundle_path);
  const BlockBuffer buffer = new_block_buffer();
  const BundleOutput out{zip, buffer.get(), trailing ? &*trailing : nullptr};
  const DosDateTime started = dos_date_time(base::time::now_unix_seconds());

  // The database: its digest taken over the bytes as they are stored. A
  // stored file that fails its check is the failure, as when the check
  // came first (and the file begun is removed again).
  const auto media_or_database = [&](CoreError database_failure) -> CoreError {
    if (auto& media = preparation.get(); !media) {
      (void)::unlink(request.bundle_path.c_str());
      return media.error();
    }
    return database_failure;
  };
  const std::function<CoreError(const std::string&)> on_database_read =
      [](const std::string& error) { return gateway("Failed to read database", error); };
  struct stat info {};
  if (::stat(request.database_path.c_str(), &info) != 0)
    return std::unexpected(media_or_database(on_database_read(error_text(errno))));
  // A stored database's entry is sized, its CRC-32 read beside the copy and
  // declared as soon as it is known, so that the bundle's digest follows the
  // copy.
  const auto database_size = static_cast<std::uint64_t>(info.st_size);
  std::optional<PendingCrc> pending_crc;
  if (request.stored && trailing && database_size >= 4 * kBlockSize &&
      database_size < kLargestEntry)
    pending_crc.emplace(request.database_path, database_size);
  if (auto entry = start_entry(out, "tarsk.db", started,
                               pending_crc ? std::optional(database_size) : std::nullopt);
      !entry)
    return std::unexpected(media_or_database(entry.error()));
  if (database_size > kLargestEntry) {
    // What writing it would end with, without compressing 4 GiB first.
    return std::unexpected(
        media_or_database(gateway("ZIP write error", "Large file option has not been set")));
  }
  Sha256 database_digest;
  BundleOutput database_out = out;
  database_out.crc = pending_crc ? &*pending_crc : nullptr;
  if (auto copied = copy_into_entry(database_out, request.database_path, stop, on_database_read,
                                    &database_digest);
      !copied)
    return std::unexpected(media_or_database(copied.error()));
  auto& prepared = preparation.get();
  if (!prepared) {
    (void)::unlink(request.bundle_path.c_str());
    return std::unexpected(prepared.error());
  }
  const std::vector<PreparedBackupMedia>& media = *prepared;
  const std::string db_checksum = database_digest.hex();

  auto metadata = base::json::JsonTextWriter::indented(2);
  write_metadata(metadata, db_checksum, request, media);
  if (metadata.text().size() > kMaxBundleMetadataBytes)
    return std::unexpected(CoreError::gateway("Backup metadata.json would be larger than " +
                                              std::to_string(kMaxBundleMetadataBytes) + " bytes (" +
                                              std::to_string(media.size()) + " stored files)"));
  TRY(start_entry(out, "metadata.json", dos_date_time(base::time::now_unix_seconds())));
  if (auto written = zip.write(metadata.text()); !written)
    return std::unexpected(gateway("ZIP write error", written.error().message()));

  if (request.master_key_path && file_exists(*request.master_key_path)) {
    const std::function<CoreError(const std::string&)> on_key_read = [](const std::string& error) {
      return gateway("Failed to read master.key", error);
    };
    TRY(start_entry(out, "master.key", started));
    TRY(copy_into_entry(out, *request.master_key_path, stop, on_key_read));
  }

  if (request.documents_folder) {
    if (file_exists(*request.documents_folder))
      TRY(add_folder_to_bundle(out, *request.documents_folder, "documents", started, stop));
  } else {
    for (const PreparedBackupMedia& item : media) {
      const std::string name = "documents/" + item.path;
      const std::function<CoreError(const std::string&)> on_media_read =
          [&item](const std::string& error) {
            return gateway("Failed to read required media " + item.path, error);
          };
      const auto looked = look_at(item.file);
      TRY(start_entry(
          out, name, started, std::nullopt,
          looked && S_ISREG(looked->seen.st_mode) ? std::optional(looked->stamp) : std::nullopt));
      TRY(copy_into_entry(out, item.file, stop, on_media_read));
      if (looked) TRY(settle_stamp(out.zip, item.file, *looked));
    }
  }

  if (request.workspace_folder && file_exists(*request.workspace_folder))
    TRY(add_folder_to_bundle(out, *request.workspace_folder, "workspace", started, stop));

  if (stop.stop_requested()) return std::unexpected(stopped());
  if (auto finished = zip.finish(); !finished)
    return std::unexpected(gateway("ZIP finalize error", finished.error().message()));
  if (!trailing) return std::optional<std::string>();
  auto checksum = trailing->finish(zip.settled());
  if (!checksum)
    return std::unexpected(gateway("Failed to read file for checksum", checksum.error()));
  return std::optional(std::move(*checksum));
}

}  // namespace

Result<void> write_backup_zip(const BackupBundleRequest& request) {
  TRY(write_bundle(request, false));
  return {};
}

Result<std::string> write_backup_zip_with_checksum(const BackupBundleRequest& request) {
  return std::move(*TRY(write_bundle(request, true)));
}

std::string local_hostname() {
  base::process::SpawnOptions options;
  options.argv = {"hostname"};
  options.stdout_mode = base::process::Stdio::Pipe;
  options.stderr_mode = base::process::Stdio::Null;
  auto child = base::process::ChildProcess::spawn(options);
  if (!child) return "unknown";
  std::string output;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(child->stdout_fd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
    // No host has a name this long; the child is ended when it goes.
    if (output.size() > 64 * 1024) return "unknown";
  }
  child->wait();
  if (!base::unicode::validate_utf8(output)) return "unknown";
  const std::string_view name = base::unicode::trim_white_space(output);
  if (name.empty()) return "unknown";
  return std::string(name);
}

std::string local_backup_file_name(std::string_view id, std::string_view format,
                                   std::int64_t unix_seconds) {
  return "tarsk-backup-" + local_time_compact(unix_seconds) + "-" + std::string(id.substr(0, 8)) +
         (format == "sqlite" ? ".zip" : ".json");
}

std::string backup_file_name(std::int64_t unix_seconds, std::string_view hostname) {
  return "tarsk-backup-" + local_time_compact(unix_seconds) + "." + std::string(hostname) + ".zip";
}

std::string backup_file_name() {
  return backup_file_name(base::time::now_unix_seconds(), local_hostname());
}

}  // namespace tarsk::core
