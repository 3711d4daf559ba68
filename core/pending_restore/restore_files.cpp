/*
 * Does the file system work of a restore: looking at entries, creating, copying, linking,
 * renaming, removing and flushing them, with failures reported as the step, the path and the
 * system's reason. Many steps first ask an optional process-wide hook, which can refuse them as if
 * the system call had failed. New files are created exclusively and renames do not replace, so an
 * existing entry is an error and not overwritten. Flushing is either part of the write or copy, or
 * collected in a `RestoreFlushes` and run later in parallel; whoever takes an unflushed variant
 * has to see to the flush.
 */
#include "core/pending_restore/restore_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/read_file.hpp"
#include "base/rename_no_replace.hpp"
#include "base/result.hpp"
#include "base/sync/parallel_for.hpp"
#include "base/write_all.hpp"
#include "core/backup/file_stamps.hpp"
#include "core/file_store.hpp"

namespace tarsk::core::pending_restore {
namespace {

CoreError errno_error(int error) {
  return CoreError(std::error_code(error, std::generic_category()));
}

}  // namespace

std::string os_error_text(int error) { return errno_error(error).message(); }

CoreError step_failure(std::string_view step, const std::filesystem::path& path, int error) {
  return CoreError::io(std::string(step) + " " + path.string() + ": " + os_error_text(error));
}

CoreError step_failure(std::string_view step, const std::filesystem::path& path,
                       const std::error_code& error) {
  return CoreError::io(std::string(step) + " " + path.string() + ": " + CoreError(error).message());
}

// Only the message of the inner error is kept: whatever kind it had, the result is an Io error.
CoreError step_failure(std::string_view step, const std::filesystem::path& path,
                       const CoreError& error) {
  return CoreError::io(std::string(step) + " " + path.string() + ": " + error.message());
}

namespace {
// Shared by all threads, hence atomic; null means that no step is refused.
std::atomic<RestoreStepHook> step_hook{nullptr};
}  // namespace

void set_restore_step_hook(RestoreStepHook hook) { step_hook.store(hook); }

// Returns 0 to go ahead. A refusal is an errno value, also stored in `errno`, so callers report a
// refused step and a failed system call through the same code.
int restore_step(std::string_view step, const std::filesystem::path& path) {
  const RestoreStepHook hook = step_hook.load(std::memory_order_relaxed);
  if (hook == nullptr) return 0;
  const int refused = hook(step, path);
  if (refused != 0) errno = refused;
  return refused;
}

std::expected<std::string, std::error_code> read_restore_record(const std::filesystem::path& path,
                                                                std::size_t max_bytes) {
  if (restore_step("read", path) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return base::read_file(path, max_bytes);
}

// Follows links, so a link whose target is gone does not exist here, while `entry_exists` finds
// it. Any failure to look, such as a folder that may not be searched, also reads as false.
bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A link to a regular file counts here; `is_plain_file_at` refuses it, as it looks at the entry
// itself.
bool is_regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_plain_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<void> remove_file_if_present(const std::filesystem::path& path) {
  // An ENOENT from `unlink` is success, since the file is gone either way. One given by the hook
  // is still a failure, because the refusal ends the condition before `errno` is looked at.
  if (restore_step("unlink", path) == 0 && (::unlink(path.c_str()) == 0 || errno == ENOENT))
    return {};
  return std::unexpected(step_failure("remove", path, errno));
}

Result<void> sync_folder(const std::filesystem::path& folder) {
  if (auto synced = base::sync_folder(folder); !synced)
    return std::unexpected(step_failure("flush the folder", folder, synced.error()));
  return {};
}

namespace {

Result<void> write_new(const std::filesystem::path& path, std::string_view bytes, bool flush) {
  if (restore_step("create", path) != 0)
    return std::unexpected(step_failure("create", path, errno));
  // O_EXCL refuses any existing entry, a dangling link included, and the file is readable and
  // writable by its owner alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(step_failure("create", path, errno));
  int error = 0;
  const char* step = "write";
  if (auto written = base::write_all(fd, bytes); !written) {
    error = written.error().value();
  } else if (flush && ::fsync(fd) != 0) {
    error = errno;
    step = "flush";
  }
  // Closing can report a write error that came late; it counts only when nothing failed before, so
  // the first cause is the one told.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return std::unexpected(step_failure(step, path, error));
  return {};
}

// One flush of a `RestoreFlushes`. A folder gone since it was added (one
// emptied into another and removed) has nothing left to flush: its parent,
// which records that it went, is flushed as well.
Result<void> flush_one(const std::filesystem::path& path, bool folder) {
  if (folder) return entry_exists(path) ? sync_folder(path) : Result<void>();
  // A read-only descriptor is enough, as fsync flushes the file's data whoever wrote it. Unlike a
  // folder, a file that has gone is a failure here, and so is a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(step_failure("open to flush", path, errno));
  int synced = ::fsync(fd);
  while (synced != 0 && errno == EINTR) synced = ::fsync(fd);
  // Taken before the close, which may change `errno`.
  const int error = synced != 0 ? errno : 0;
  ::close(fd);
  if (error != 0) return std::unexpected(step_failure("flush", path, error));
  return {};
}

}  // namespace

Result<void> write_new_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  return write_new(path, bytes, true);
}

Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_new(path, bytes, false);
}

void RestoreFlushes::file(const std::filesystem::path& path) { add(path, false); }

void RestoreFlushes::folder(const std::filesystem::path& path) {
  // The parent path of a bare name such as "tarsk.db" is empty and means the current folder, which
  // has to be opened as ".".
  add(path.empty() ? std::filesystem::path(".") : path, true);
}

void RestoreFlushes::add(const std::filesystem::path& path, bool folder) {
  // The prefix keeps the two kinds apart: "/h/a" is remembered as "f/h/a" or "d/h/a", so one path
  // can be queued once as each. Paths are compared as spelled, so "a" and "./a" are two entries.
  if (added_.insert((folder ? "d" : "f") + path.native()).second) items_.emplace_back(path, folder);
}

// The flushes run in parallel and in no set order, so where one must reach the disk before
// another, they need separate runs.
Result<void> RestoreFlushes::run() {
  // The list is emptied before the work starts: the object can be filled again afterwards, and
  // after a failure nothing is queued for a second try.
  auto items = std::move(items_);
  items_.clear();
  added_.clear();
  if (items.empty()) return {};
  // Each index writes its own slot, so the threads need no lock.
  std::vector<Result<void>> results(items.size());
  base::sync::parallel_for(items.size(), kRestoreFlushThreads, [&items, &results](std::size_t i) {
    results[i] = flush_one(items[i].first, items[i].second);
  });
  // Of several failures, the one added first is returned, whichever thread finished first.
  for (auto& result : results)
    if (!result) return result;
  return {};
}

// Returns -1 with `errno` set, whether the hook or the system refused.
int create_copy_file(const std::filesystem::path& destination, mode_t mode) {
  if (restore_step("create", destination) != 0) return -1;
  return ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

namespace {

// The copy of `copy_file_synced`, feeding `digest` (when given) and
// counting the bytes into `size`; flushed when `flush`. A sparse source is
// copied sparse (its holes are not written, and fed to `digest` as the
// zeros they read as); the copy gets the source's record (owner when root,
// permission bits, extended attributes, times in full) before its flush.
Result<void> copy_into_new_file(const std::filesystem::path& source,
                                const std::filesystem::path& destination, Sha256* digest,
                                std::uint64_t& size, bool flush) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(step_failure("open to copy", source, errno));
  // Asked of the open descriptor, so size, mode and record belong to the very file being read even
  // if its name is given to another meanwhile. Bytes appended after this point are not copied.
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int error = errno;
    ::close(in);
    return std::unexpected(step_failure("look at", source, error));
  }
  FileRecord record = record_of_file(in, st);
  const mode_t mode = st.st_mode & 0777;
  const int out = create_copy_file(destination, mode);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return std::unexpected(step_failure("create", destination, error));
  }
  std::optional<CoreError> failure;
  // Keeps the first failure only. The steps below check it and fall through, so both descriptors
  // are closed and the partial copy is removed in one place.
  const auto fail = [&](std::string_view step, const std::filesystem::path& path, int error) {
    if (!failure) failure = step_failure(step, path, error);
  };
  std::vector<char> block(256 * 1024);
  // The data between the holes, each stretch at its own offset.
  const auto total = static_cast<std::uint64_t>(st.st_size);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> holes = record.holes;
  // An empty hole at the end of the file closes the list, so the loop also copies the data after
  // the last real hole; a file without holes is one stretch from 0 to `total`.
  holes.emplace_back(total, 0);
  std::uint64_t at = 0;
  // Example: a file of 1048576 bytes with a hole of 524288 at 262144 gives the pairs (262144,
  // 524288) and (1048576, 0). The first turn copies bytes 0 to 262144 and skips to 786432, the
  // second copies from there to the end, and `size` ends at 1048576.
  for (const auto& [hole, hole_length] : holes) {
    while (!failure && at < hole) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), hole - at));
      const ssize_t n = ::pread(in, block.data(), want, static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("read", source, errno);
        break;
      }
      if (n == 0) {
        at = hole;  // shorter than it was: what is there is copied
        break;
      }
      if (restore_step("write", destination) != 0) {
        fail("write", destination, errno);
        break;
      }
      // Written at the offset it was read from, which is what leaves the holes unwritten in the
      // copy.
      if (auto written = base::write_all(
              out, std::string_view(block.data(), static_cast<std::size_t>(n)), {.at = at});
          !written) {
        fail("write", destination, written.error().value());
        break;
      }
      if (digest != nullptr)
        digest->update(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(n)));
      at += static_cast<std::uint64_t>(n);
      size += static_cast<std::uint64_t>(n);
    }
    if (failure || hole_length == 0) continue;
    if (digest != nullptr) {
      // The block still holds data from the last read, so it is cleared before it stands for the
      // hole. The digest then equals that of a plain read of the whole file.
      std::fill(block.begin(), block.end(), 0);
      for (std::uint64_t left = hole_length; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        digest->update(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(block.data()), n));
        left -= n;
      }
    }
    at = hole + hole_length;
    size += hole_length;
  }
  ::close(in);
  // A hole at the end is never written, so the copy would stop short: 4096 bytes of data before a
  // hole reaching to 1048576 would give a file of 4096 bytes. Setting the length restores the
  // rest.
  if (!failure && !record.holes.empty() && ::ftruncate(out, static_cast<off_t>(total)) != 0)
    fail("write", destination, errno);
  // The copy keeps what its source records (its permission bits as they
  // are: the creation's were cut by the process's mask).
  record.holes.clear();
  // Given after the last write, since writing would change the modification time again, and before
  // the flush, so that the flush covers it.
  if (!failure)
    if (auto given = give_file_record(destination, record, mode); !given) failure = given.error();
  if (!failure && flush && ::fsync(out) != 0) fail("flush", destination, errno);
  if (::close(out) != 0 && !failure) fail("close", destination, errno);
  if (!failure) return {};
  // No partial copy is left under the destination's name. If removing it fails as well, both
  // reasons go into one Gateway error; a file already gone counts as removed.
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(
        CoreError::gateway("Failed to copy restore staging: " + failure->message() +
                           "; partial staging cleanup failed: " + os_error_text(errno)));
  return std::unexpected(*failure);
}

}  // namespace

Result<void> copy_file_synced(const std::filesystem::path& source,
                              const std::filesystem::path& destination) {
  std::uint64_t size = 0;
  return copy_into_new_file(source, destination, nullptr, size, true);
}

// Size and digest come from the same pass that wrote the bytes, so they describe what was copied.
// The copy is not flushed here.
Result<CopiedFile> copy_file_hashed(const std::filesystem::path& source,
                                    const std::filesystem::path& destination) {
  Sha256 digest;
  CopiedFile copied;
  TRY(copy_into_new_file(source, destination, &digest, copied.size, false));
  copied.sha256 = digest.hex();
  return copied;
}

Result<void> link_or_copy(const std::filesystem::path& source,
                          const std::filesystem::path& destination) {
  if (restore_step("link", destination) != 0)
    return std::unexpected(step_failure("link", destination, errno));
  if (::link(source.c_str(), destination.c_str()) == 0) return {};
  const int error = errno;
  // These errors mean that a link cannot be made here (another file system, no support or
  // permission, too many links already), so a copy is made. Others, such as EEXIST for a taken
  // destination, are returned.
  if (error != EXDEV && error != EPERM && error != EMLINK && error != ENOTSUP && error != ENOSYS)
    return std::unexpected(step_failure("link " + source.string() + " to", destination, error));
  // The copy is flushed, whereas a link returns without any flush; the folder's new entry is the
  // caller's to flush in both cases.
  return copy_file_synced(source, destination);
}

// Returns the error number itself, 0 for success, for callers that decide by the cause;
// `rename_no_replace` turns it into an error naming both paths.
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (restore_step("rename", from) != 0) return errno;
  return base::rename_no_replace(from, to);
}

Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (const int error = rename_without_replacing(from, to); error != 0)
    return std::unexpected(step_failure("rename " + from.string() + " to", to, error));
  return {};
}

}  // namespace tarsk::core::pending_restore
