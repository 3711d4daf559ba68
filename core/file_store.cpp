#include "core/file_store.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/rename_no_replace.hpp"
#include "base/result.hpp"
#include "base/sync/parallel_for.hpp"
#include "base/unicode.hpp"
#include "base/write_all.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::core {
namespace {

namespace unicode = base::unicode;

// --- Text --------------------------------------------------------------------

using unicode::equals_ignoring_ascii_case;

// --- Names -------------------------------------------------------------------

struct NameParts {
  std::optional<std::string_view> stem;
  std::optional<std::string_view> extension;
};

// Splits a file name the way the platform's path rules do: the last ordinary
// component ('/'-separated, "." components skipped; none when it is ".."),
// then stem and extension at the last dot, a leading dot not counting.
NameParts split_name(std::string_view name) {
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view component = name.substr(pos, end - pos);
    if (!component.empty() && component != ".") last = component;
    if (end == name.size()) break;
    pos = end + 1;
  }
  if (!last || *last == "..") return {};
  std::size_t dot = last->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {*last, std::nullopt};
  return {last->substr(0, dot), last->substr(dot + 1)};
}

// Keeps letters and digits (Unicode Alphabetic and Nd, Nl, No), '-' and '_';
// a space becomes '_'; every other character, and any byte that is not
// well-formed UTF-8, is dropped.
std::string clean_name_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unicode::Decoded c = unicode::decode_utf8(text, i);
    if (c.code_point == U' ') {
      out += '_';
    } else if (c.valid() && (c.code_point == U'-' || c.code_point == U'_' ||
                             unicode::is_alphanumeric(c.code_point))) {
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

// Extensions are cut to this when the name is too long and the extension
// alone would take most of the room.
constexpr std::size_t kLongExtensionBytes = 32;

// stem ["." extension], within `budget` bytes: a name that fits is kept;
// otherwise the extension keeps what room the stem leaves it, but at least
// kLongExtensionBytes of itself, and the stem takes the rest.
std::string fit_name(std::string stem, std::optional<std::string> extension, std::size_t budget) {
  if (extension) {
    std::size_t whole = stem.size() + 1 + extension->size();
    if (whole > budget) {
      std::size_t room_left_by_stem = budget > stem.size() + 1 ? budget - stem.size() - 1 : 0;
      std::size_t extension_room = std::max(room_left_by_stem, kLongExtensionBytes);
      *extension = std::string(unicode::cut_utf8(*extension, extension_room));
      stem = std::string(unicode::cut_utf8(stem, budget - 1 - extension->size()));
    }
    return stem + "." + *extension;
  }
  return std::string(unicode::cut_utf8(stem, budget));
}

// --- Image types -------------------------------------------------------------

struct ImageType {
  std::string_view extension;
  std::string_view mime;
};

constexpr std::array<ImageType, 16> kImageTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jfif", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"apng", "image/apng"},
    {"avif", "image/avif"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"jxl", "image/jxl"},
}};

// --- Files -------------------------------------------------------------------

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  // Closes now; returns the error of close, if any.
  int reset() {
    int result = 0;
    if (fd_ >= 0) result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::error_code last_error() { return {errno, std::system_category()}; }

CoreError io_error(std::error_code ec) { return CoreError(ec); }

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Gives the temporary file the final name without replacing a file that is
// already there: EEXIST when the name is taken (base/rename_no_replace.hpp;
// a stored file's name carries its content's hash, so a file that takes the
// name in the fallback's window holds the same bytes).
std::error_code publish_no_replace(const std::filesystem::path& temp,
                                   const std::filesystem::path& final_path) {
  if (const int error = base::rename_no_replace(temp, final_path); error != 0)
    return {error, std::system_category()};
  return {};
}

// ".<final name>.<record id>.migrating", the final name cut so that the
// whole stays within one file-name length.
std::string temporary_name(std::string_view final_name) {
  std::string id = new_uuid();
  constexpr std::string_view kSuffix = ".migrating";
  std::size_t overhead = 1 + 1 + id.size() + kSuffix.size();
  std::string name = ".";
  name += unicode::cut_utf8(final_name, kMaxStoredFileNameBytes - overhead);
  name += '.';
  name += id;
  name += kSuffix;
  return name;
}

// Writes the bytes through a fresh temporary file onto `final_path`.
Result<void> write_new_file(const std::filesystem::path& final_path,
                            std::span<const std::uint8_t> bytes) {
  const std::filesystem::path folder = final_path.parent_path();
  const std::filesystem::path temp = folder / temporary_name(final_path.filename().native());

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(io_error(last_error()));

  auto fail = [&](CoreError error) -> Result<void> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = base::write_all(fd.get(), bytes); !written)
    return fail(io_error(written.error()));
  if (::fsync(fd.get()) != 0) return fail(io_error(last_error()));
  if (auto ec = publish_no_replace(temp, final_path)) return fail(io_error(ec));
  fd.reset();
  (void)base::sync_folder(folder);
  return {};
}

void append_hex(std::string& out, const unsigned char* digest, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
}

// The existing file at the final path either holds the same bytes or is a
// mismatch; it is never changed.
Result<StoreOutcome> check_existing(const std::filesystem::path& final_path, StoreOutcome outcome) {
  auto existing = sha256_file(final_path);
  if (!existing) return std::unexpected(existing.error());
  if (*existing != outcome.hash) {
    return std::unexpected(
        CoreError::validation("Stored file hash mismatch at " + outcome.storage_path));
  }
  outcome.newly_written = false;
  return outcome;
}

}  // namespace

bool is_image_mime(std::string_view mime) {
  constexpr std::string_view kPrefix = "image/";
  std::string_view trimmed = unicode::trim_white_space(mime);
  return trimmed.size() >= kPrefix.size() &&
         equals_ignoring_ascii_case(trimmed.substr(0, kPrefix.size()), kPrefix);
}

std::optional<std::string_view> mime_for_extension(std::string_view file_name) {
  auto extension = split_name(file_name).extension;
  if (!extension) return std::nullopt;
  for (const auto& type : kImageTypes) {
    if (equals_ignoring_ascii_case(*extension, type.extension)) return type.mime;
  }
  return std::nullopt;
}

std::string_view storage_subdir(std::string_view mime_or_kind) {
  if (equals_ignoring_ascii_case(unicode::trim_white_space(mime_or_kind), "backup")) {
    return kBackupsBucket;
  }
  return is_image_mime(mime_or_kind) ? kImagesBucket : kFilesBucket;
}

std::string storage_path_for(std::string_view original_name, std::string_view mime,
                             std::string_view hash) {
  std::string_view bucket = storage_subdir(mime);
  if (bucket == kFilesBucket && mime_for_extension(original_name)) bucket = kImagesBucket;

  std::string_view prefix = unicode::cut_utf8(hash, 12);
  NameParts parts = split_name(original_name);
  std::string stem = clean_name_part(parts.stem.value_or("file"));
  if (stem.empty()) stem = "file";
  std::optional<std::string> extension;
  if (parts.extension) {
    std::string cleaned = clean_name_part(*parts.extension);
    // An extension made only of removable characters is dropped; an empty
    // one ("photo.") keeps its dot.
    if (!cleaned.empty() || parts.extension->empty()) extension = std::move(cleaned);
  }

  std::size_t budget = kMaxStoredFileNameBytes - prefix.size() - 1;
  std::string out;
  out.reserve(bucket.size() + 1 + kMaxStoredFileNameBytes);
  out += bucket;
  out += '/';
  out += prefix;
  out += '_';
  out += fit_name(std::move(stem), std::move(extension), budget);
  return out;
}

// SHA-256's own functions rather than EVP's: the first EVP look-up of a
// method in a process loads the library's configuration and providers
// (about 1.5 ms, more than a start's digests take), while these compute the
// same digest with the same code and need nothing first. OpenSSL 3 marks
// them deprecated in favour of EVP; they remain part of its interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(digest, &ctx);
  std::string out;
  out.reserve(64);
  append_hex(out, digest, sizeof digest);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Sha256::Free::operator()(SHA256state_st* ctx) const { delete ctx; }

Sha256::Sha256() : ctx_(new SHA256state_st) { SHA256_Init(ctx_.get()); }

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  SHA256_Update(ctx_.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, ctx_.get());
  std::string out;
  out.reserve(64);
  append_hex(out, digest, sizeof digest);
  return out;
}

#pragma GCC diagnostic pop

Result<std::string> sha256_file(int fd) {
  UniqueFd file(fd);
  Sha256 digest;
  std::vector<unsigned char> buffer(64 * 1024);
  while (true) {
    ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(last_error()));
    }
    if (got == 0) break;
    digest.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
  }
  return digest.hex();
}

Result<std::string> sha256_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(last_error()));
  return sha256_file(fd);
}

namespace {

Result<StoreOutcome> store_bytes(const std::filesystem::path& documents_root,
                                 std::span<const std::uint8_t> bytes,
                                 std::string_view original_name, std::string_view mime,
                                 const BeforeStoredFileWrite* before_write) {
  StoreOutcome outcome;
  outcome.hash = sha256_hex(bytes);
  outcome.storage_path = storage_path_for(original_name, mime, outcome.hash);
  outcome.size_bytes = bytes.size();

  const std::filesystem::path final_path = documents_root / outcome.storage_path;
  std::error_code ec;
  std::filesystem::create_directories(final_path.parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec));

  if (file_exists(final_path)) return check_existing(final_path, std::move(outcome));
  if (before_write != nullptr && *before_write) TRY((*before_write)(outcome.storage_path));

  auto written = write_new_file(final_path, bytes);
  if (!written) {
    if (file_exists(final_path)) return check_existing(final_path, std::move(outcome));
    return std::unexpected(written.error());
  }
  outcome.newly_written = true;
  return outcome;
}

}  // namespace

Result<StoreOutcome> store_file_bytes(const std::filesystem::path& documents_root,
                                      std::span<const std::uint8_t> bytes,
                                      std::string_view original_name, std::string_view mime) {
  return store_bytes(documents_root, bytes, original_name, mime, nullptr);
}

Result<StoreOutcome> store_file_bytes(const std::filesystem::path& documents_root,
                                      std::string_view bytes, std::string_view original_name,
                                      std::string_view mime) {
  return store_bytes(documents_root,
                     std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                     original_name, mime, nullptr);
}

Result<StoreOutcome> store_file_bytes(const std::filesystem::path& documents_root,
                                      std::string_view bytes, std::string_view original_name,
                                      std::string_view mime,
                                      const BeforeStoredFileWrite& before_write) {
  return store_bytes(documents_root,
                     std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                     original_name, mime, &before_write);
}

bool is_temporary_name_of(std::string_view name, std::string_view final_name) {
  constexpr std::string_view kSuffix = ".migrating";
  constexpr std::size_t kIdSize = 36;
  const std::size_t overhead = 1 + 1 + kIdSize + kSuffix.size();
  const std::string_view kept = unicode::cut_utf8(final_name, kMaxStoredFileNameBytes - overhead);
  if (name.size() != overhead + kept.size() || !name.starts_with('.') || !name.ends_with(kSuffix))
    return false;
  name.remove_prefix(1);
  if (!name.starts_with(kept)) return false;
  return name[kept.size()] == '.';
}

Result<StoreOutcome> store_file_from_path(const std::filesystem::path& documents_root,
                                          int source_fd, std::string_view original_name,
                                          std::string_view mime) {
  UniqueFd source(source_fd);
  const std::filesystem::path folder = documents_root / storage_subdir(mime);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error(ec));

  const std::filesystem::path temp = folder / (".stream-" + new_uuid() + ".migrating");
  struct RemoveTemp {
    const std::filesystem::path& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } remove_temp{temp};

  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.get() < 0) return std::unexpected(io_error(last_error()));

  Sha256 digest;
  std::vector<std::uint8_t> block(64 * 1024);
  std::int64_t size = 0;
  while (true) {
    const ssize_t got = ::read(source.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(last_error()));
    }
    if (got == 0) break;
    if (size > std::numeric_limits<std::int64_t>::max() - got) {
      return std::unexpected(CoreError::validation("Stored file is too large"));
    }
    size += got;
    digest.update(std::span(block.data(), static_cast<std::size_t>(got)));
    TRY(base::write_all(out.get(), std::span(block.data(), static_cast<std::size_t>(got))));
  }
  if (::fsync(out.get()) != 0) return std::unexpected(io_error(last_error()));
  if (out.reset() != 0) return std::unexpected(io_error(last_error()));
  source.reset();

  StoreOutcome outcome;
  outcome.hash = digest.hex();
  outcome.storage_path = storage_path_for(original_name, mime, outcome.hash);
  outcome.size_bytes = static_cast<std::uint64_t>(size);

  const std::filesystem::path final_path = documents_root / outcome.storage_path;
  std::filesystem::create_directories(final_path.parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec));
  if (auto published = publish_no_replace(temp, final_path)) {
    if (published != std::errc::file_exists) return std::unexpected(io_error(published));
    return check_existing(final_path, std::move(outcome));
  }
  (void)base::sync_folder(final_path.parent_path());
  outcome.newly_written = true;
  return outcome;
}

namespace {
int (*batch_step_hook)() = nullptr;
// 0, or the errno the test's hook makes the step fail with.
int batch_step() { return batch_step_hook != nullptr ? batch_step_hook() : 0; }
std::error_code errno_code(int error) { return {error, std::system_category()}; }
}  // namespace

// What a StoredFileBatch's writer does with its files (a named namespace:
// the writer's members are of these types).
namespace stored_file_batch {

// A file of a batch on its way to its final name.
struct BatchFile {
  std::filesystem::path temp;
  std::filesystem::path final_path;
  std::string hash;
  std::string storage_path;
};

// The temporary file made and written, its write-back started; nothing is
// left of it on a failure (Io).
Result<void> write_temporary(const BatchFile& file, std::string_view bytes) {
  if (const int refused = batch_step()) return std::unexpected(io_error(errno_code(refused)));
  UniqueFd fd(::open(file.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(io_error(last_error()));
  Result<void> written;
  if (auto done = base::write_all(fd.get(), bytes); !done)
    written = std::unexpected(io_error(done.error()));
  // The write-back starts now; the flush waits for it later, through a
  // descriptor of its own, so that a large batch holds no files open.
  if (written) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (fd.reset() != 0 && written) written = std::unexpected(io_error(last_error()));
  if (!written) ::unlink(file.temp.c_str());
  return written;
}

// Each path flushed, side by side on a few threads so that flushes on one
// file system commit together; the steps are taken first, in order. The
// first failure in that order (Io).
Result<void> flush_side_by_side(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::optional<CoreError>> errors(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (const int refused = batch_step()) errors[i] = io_error(errno_code(refused));
  base::sync::parallel_for(paths.size(), StoredFileBatch::kFlushThreads, [&](std::size_t i) {
    if (errors[i]) return;
    UniqueFd fd(::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) errors[i] = io_error(last_error());
  });
  for (auto& error : errors)
    if (error) return std::unexpected(std::move(*error));
  return {};
}

// The folders flushed likewise; a folder that cannot be flushed is passed
// over, as by store_file_bytes.
void flush_folders_side_by_side(const std::vector<std::filesystem::path>& folders) {
  std::vector<bool> refused(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) refused[i] = batch_step() != 0;
  base::sync::parallel_for(folders.size(), StoredFileBatch::kFlushThreads, [&](std::size_t i) {
    if (!refused[i]) (void)base::sync_folder(folders[i]);
  });
}

// Flushes the files, then moves each to its final name, noting its folder;
// on a failure the files not yet moved are removed.
Result<void> move_into_place(const std::vector<BatchFile>& files,
                             std::vector<std::filesystem::path>& folders) {
  const auto remove_from = [&](std::size_t first) {
    for (std::size_t i = first; i < files.size(); ++i) ::unlink(files[i].temp.c_str());
  };
  std::vector<std::filesystem::path> temps;
  temps.reserve(files.size());
  for (const BatchFile& file : files) temps.push_back(file.temp);
  if (auto flushed = flush_side_by_side(temps); !flushed) {
    remove_from(0);
    return flushed;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const BatchFile& file = files[i];
    std::optional<CoreError> failed;
    const int refused = batch_step();
    if (auto ec =
            refused != 0 ? errno_code(refused) : publish_no_replace(file.temp, file.final_path)) {
      ::unlink(file.temp.c_str());
      if (ec != std::errc::file_exists) {
        failed = io_error(ec);
      } else if (auto existing = sha256_file(file.final_path); !existing) {
        failed = existing.error();
      } else if (*existing != file.hash) {
        failed = CoreError::validation("Stored file hash mismatch at " + file.storage_path);
      }
    }
    if (failed) {
      remove_from(i + 1);
      return std::unexpected(std::move(*failed));
    }
    std::filesystem::path folder = file.final_path.parent_path();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(std::move(folder));
    }
  }
  return {};
}
}  // namespace stored_file_batch

void set_stored_file_batch_step_hook_for_testing(int (*hook)()) { batch_step_hook = hook; }

// The batch's thread and what it holds: the files handed over and not yet
// written (in order), those written and not yet moved, the folders moved
// into and not yet flushed, and the first failure. Everything but the
// thread itself is guarded by `mutex_`; the file-system work is done
// without it. The thread starts with the first file handed over; without
// one, the caller does the work in turn.
class StoredFileBatch::Writer {
  using BatchFile = stored_file_batch::BatchFile;

 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Drops what was not written, waits for the work under way, removes the
  // temporary files not moved.
  ~Writer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (const BatchFile& file : written_) ::unlink(file.temp.c_str());
  }

  // A file larger than kMaxQueuedBytes is written in turn, from the
  // caller's bytes, once the thread has done what it was handed: held in
  // the queue it would be held twice.
  void add(BatchFile file, std::string_view bytes) {
    if (!started_ && bytes.size() <= kMaxQueuedBytes) start();
    if (!thread_.joinable() || bytes.size() > kMaxQueuedBytes) {
      if (thread_.joinable()) settle();
      write(file, bytes);
      return;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return queued_bytes_ == 0 || queued_bytes_ + bytes.size() <= kMaxQueuedBytes;
    });
    queued_bytes_ += bytes.size();
    queue_.push_back({std::move(file), std::string(bytes)});
    changed_.notify_all();
  }

  // What was written put in place and its folders flushed: on the thread
  // after what was handed over (`wait`: this returns once it is done, with
  // the failure met, which it clears), or in turn.
  Result<void> put_in_place(bool wait) {
    if (!thread_.joinable()) {
      put_written_in_place(true);
      return wait ? take_failure() : failure_so_far();
    }
    std::unique_lock lock(mutex_);
    flush_requested_ = true;
    changed_.notify_all();
    if (!wait) return failure_locked();
    changed_.wait(lock, [&] { return idle_locked(); });
    auto failure = failure_locked();
    failure_.reset();
    return failure;
  }

  void settle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return idle_locked(); });
  }

 private:
  struct Handed {
    BatchFile file;
    std::string bytes;
  };

  void start() {
    started_ = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: in turn, then.
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty() || flush_requested_; });
      if (stopping_) return;
      busy_ = true;
      if (!queue_.empty()) {
        Handed handed = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        write(handed.file, handed.bytes);
        lock.lock();
        queued_bytes_ -= handed.bytes.size();
      } else {
        flush_requested_ = false;
        lock.unlock();
        put_written_in_place(true);
        lock.lock();
      }
      busy_ = false;
      changed_.notify_all();
    }
  }

  // One file written, then what waits put in place when it is too much.
  void write(const BatchFile& file, std::string_view bytes) {
    {
      std::lock_guard lock(mutex_);
      if (failure_) return;
    }
    Result<void> written = stored_file_batch::write_temporary(file, bytes);
    bool full = false;
    {
      std::lock_guard lock(mutex_);
      if (!written) {
        failure_ = written.error();
      } else {
        written_.push_back(file);
        written_bytes_ += bytes.size();
        full = written_.size() >= kMaxPendingFiles || written_bytes_ >= kMaxPendingBytes;
      }
    }
    if (!written || full) put_written_in_place(false);
  }

  // The files written moved into place (with their folders flushed when
  // `folders`); after a failure, removed.
  void put_written_in_place(bool folders) {
    std::vector<BatchFile> group;
    bool failed = false;
    {
      std::lock_guard lock(mutex_);
      group = std::exchange(written_, {});
      written_bytes_ = 0;
      failed = failure_.has_value();
    }
    if (failed) {
      for (const BatchFile& file : group) ::unlink(file.temp.c_str());
      return;
    }
    std::vector<std::filesystem::path> moved_into;
    Result<void> moved = stored_file_batch::move_into_place(group, moved_into);
    std::vector<std::filesystem::path> to_flush;
    {
      std::lock_guard lock(mutex_);
      for (std::filesystem::path& folder : moved_into)
        if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end())
          folders_.push_back(std::move(folder));
      if (!moved) failure_ = moved.error();
      if (folders && moved) to_flush = std::exchange(folders_, {});
    }
    stored_file_batch::flush_folders_side_by_side(to_flush);
  }

  bool idle_locked() const { return queue_.empty() && !busy_ && !flush_requested_; }
  Result<void> failure_locked() const {
    if (failure_) return std::unexpected(*failure_);
    return {};
  }
  Result<void> failure_so_far() {
    std::lock_guard lock(mutex_);
    return failure_locked();
  }
  Result<void> take_failure() {
    std::lock_guard lock(mutex_);
    auto failure = failure_locked();
    failure_.reset();
    return failure;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Handed> queue_;
  std::uint64_t queued_bytes_ = 0;
  std::vector<BatchFile> written_;
  std::uint64_t written_bytes_ = 0;
  std::vector<std::filesystem::path> folders_;
  std::optional<CoreError> failure_;
  bool flush_requested_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  // Only the caller's.
  bool started_ = false;
  std::thread thread_;
};

StoredFileBatch::StoredFileBatch(std::filesystem::path documents_root,
                                 BeforeStoredFileWrite before_write)
    : documents_root_(std::move(documents_root)),
      before_write_(std::move(before_write)),
      writer_(std::make_unique<Writer>()) {}

StoredFileBatch::~StoredFileBatch() = default;

Result<StoreOutcome> StoredFileBatch::store(std::string_view bytes, std::string_view original_name,
                                            std::string_view mime) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  StoreOutcome outcome;
  outcome.hash = sha256_hex(data);
  outcome.storage_path = storage_path_for(original_name, mime, outcome.hash);
  outcome.size_bytes = bytes.size();

  std::filesystem::path final_path = documents_root_ / outcome.storage_path;
  if (const auto waiting = waiting_.find(outcome.storage_path); waiting != waiting_.end()) {
    if (waiting->second != outcome.hash) {
      return std::unexpected(
          CoreError::validation("Stored file hash mismatch at " + outcome.storage_path));
    }
    return outcome;
  }
  const std::filesystem::path folder = final_path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error(ec));
  if (file_exists(final_path)) return check_existing(final_path, std::move(outcome));
  if (before_write_) TRY(before_write_(outcome.storage_path));

  stored_file_batch::BatchFile file;
  file.temp = folder / temporary_name(final_path.filename().native());
  file.final_path = std::move(final_path);
  file.hash = outcome.hash;
  file.storage_path = outcome.storage_path;
  waiting_.emplace(file.storage_path, file.hash);
  writer_->add(std::move(file), bytes);
  outcome.newly_written = true;
  return outcome;
}

Result<void> StoredFileBatch::publish() {
  Result<void> published = writer_->put_in_place(true);
  // What is in place is compared with its file from here on; what a
  // failure removed is written again when stored again.
  waiting_.clear();
  return published;
}

Result<void> StoredFileBatch::publish_meanwhile() { return writer_->put_in_place(false); }

void StoredFileBatch::settle() { writer_->settle(); }

}  // namespace tarsk::core
