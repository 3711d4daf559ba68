/*
 * Puts new content under a file name by writing a staging file, flushing it where asked, renaming
 * it over the target and then flushing the folder, so the old file stays whole until the rename.
 * The plain writers do this for one file, and the batch stages several files, flushes them on
 * threads and renames them on commit. The checked replacement also compares the target with what
 * its caller last read and answers false when it differs. Where a rename cannot serve, it writes
 * in place after saving a record, from which the undo function restores the old bytes. The sweep
 * removes leftover staging names.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <string>
#include <thread>

#include "base/random.hpp"
#include "base/read_file.hpp"
#include "base/rename_no_replace.hpp"
#include "base/unique_fd.hpp"
#include "base/write_all.hpp"

namespace tarsk::base {
namespace {

// Shared by `temporary_name`, which writes it, and `remove_stale_temporaries`, which looks for it;
// a change here leaves leftovers with the earlier marker unfound.
constexpr std::string_view kTempMarker = ".tmp.";
// Has to stay even, since `temporary_name` makes two digits from each random byte: 16 digits from
// 8 bytes. `is_temporary_name` expects the same count.
constexpr std::size_t kTempHexDigits = 16;

// Reads errno, so it has to be called before any other call that could change it.
std::error_code last_error() { return {errno, std::system_category()}; }

// Appends the marker and the random digits to the target's own name, so the sweep can tell whose
// leftover it is. For "a.txt" the result is "a.txt.tmp." and 16 lower-case hex digits; a byte 0x3f
// adds "3f".
std::string temporary_name(const std::filesystem::path& path) {
  std::array<std::uint8_t, kTempHexDigits / 2> random{};
  secure_random_bytes(random);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = path.filename().string();
  name += kTempMarker;
  for (std::uint8_t b : random) {
    name += kHex[b >> 4];
    name += kHex[b & 0x0f];
  }
  return name;
}

// Ten characters whatever the target is called, where `temporary_name` adds 21 to the target's
// name and can pass the file system's limit on long ones. The name does not carry the target's, so
// `remove_stale_temporaries` does not match it.
std::string short_random_name() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 6> random{};
  secure_random_bytes(random);
  std::string name = ".tmp";
  for (std::uint8_t b : random) name += kAlphabet[b % kAlphabet.size()];
  return name;
}

// A bare "a.txt" has an empty parent path, which open() cannot open; "." stands for the same
// folder.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

using Fd = UniqueFd;

// A signal can interrupt fsync() before it is done, so EINTR means asking again; other errors go
// to the caller.
std::expected<void, std::error_code> fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, AtomicWriteError> failed(AtomicWriteStep step, std::error_code error) {
  return std::unexpected(AtomicWriteError{step, error});
}

// Writes the staging file and answers its descriptor, locked (a sweep
// leaves a locked staging file alone) until the caller closes it after the
// rename.
std::expected<Fd, AtomicWriteError> write_temporary(const std::filesystem::path& temp,
                                                    std::span<const std::uint8_t> bytes,
                                                    std::uint32_t mode, Flush flush) {
  // O_EXCL makes an existing name, even a link, fail with EEXIST instead of being opened, which is
  // how the caller learns of a clash and picks another name.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
               static_cast<mode_t>(mode)));
  if (fd.get() < 0) return std::unexpected(AtomicWriteError{AtomicWriteStep::create, last_error()});
  (void)::flock(fd.get(), LOCK_EX);
  // open() applies the umask; set the bits exactly as asked.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
    return std::unexpected(AtomicWriteError{AtomicWriteStep::create, last_error()});
  if (auto r = write_all(fd.get(), bytes); !r)
    return std::unexpected(AtomicWriteError{AtomicWriteStep::write, r.error()});
  // The content has to reach the disk before the caller's rename does, or a power cut could leave
  // the target's name on a file without its bytes.
  if (flush == Flush::durable) {
    if (auto r = fsync_retrying(fd.get()); !r)
      return std::unexpected(AtomicWriteError{AtomicWriteStep::sync, r.error()});
  }
  return fd;
}

}  // namespace

// A file's own fsync() does not cover its entry in the folder, so a rename, creation or removal
// lasts through a power cut once the folder itself is flushed.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(last_error());
  if (auto r = fsync_retrying(dir.get()); !r) return r;
  return dir.close();
}

namespace {

// Makes a rename in `folder` durable.
std::expected<void, AtomicWriteError> folder_synced(const std::filesystem::path& folder) {
  if (auto r = sync_folder(folder); !r) return failed(AtomicWriteStep::replace, r.error());
  return {};
}

}  // namespace

// The error names the step that failed, which tells the caller how far the write got. A failure up
// to the rename leaves the old target in place; one after it is reported although the target
// already holds the new content.
std::expected<void, AtomicWriteError> write_file_atomically_steps(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes, std::uint32_t mode,
    StagingName naming, Flush flush) {
  const std::filesystem::path folder = folder_of(path);
  std::filesystem::path temp;
  // This placeholder error is overwritten on the first pass of the loop, which runs at least once.
  std::expected<Fd, AtomicWriteError> written = std::unexpected(AtomicWriteError{});
  // A name clash with another writer's temporary file is retried under a new
  // random name.
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp =
        folder / (naming == StagingName::after_target ? temporary_name(path) : short_random_name());
    written = write_temporary(temp, bytes, mode, flush);
    // Success and errors other than a name clash end the loop at once. After eight clashes the
    // last file_exists error is left in `written` for the code below.
    if (written || written.error().step != AtomicWriteStep::create ||
        written.error().error != std::errc::file_exists)
      break;
  }
  // Removes the staging file after a failure; a failed removal is kept in
  // the error.
  auto clean_up = [&temp](AtomicWriteError error) -> std::expected<void, AtomicWriteError> {
    // ENOENT is no failure here: the staging file is already gone. The error that caused the
    // clean-up stays the main one.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) error.cleanup_error = last_error();
    return std::unexpected(error);
  };
  if (!written) {
    // Never remove a file of that name that another writer created.
    if (written.error().error == std::errc::file_exists) return std::unexpected(written.error());
    return clean_up(written.error());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return clean_up(AtomicWriteError{AtomicWriteStep::replace, last_error()});
  // The staging name is gone after the rename, so there is nothing to clean up from here on.
  // Closing also gives up the lock taken in `write_temporary`.
  if (auto closed = written->close(); !closed) return failed(AtomicWriteStep::sync, closed.error());
  // Without the durable flush the file was not synced either, so flushing its folder would promise
  // nothing.
  if (flush == Flush::process_only) return {};
  return folder_synced(folder);
}

// Follows links and answers the bits of the file they lead to, including set-id and sticky: a mode
// of 0100644 gives 0644. A missing file, a folder or a failed stat gives the fallback.
std::uint32_t permission_bits_or(const std::filesystem::path& path, std::uint32_t fallback) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 07777;
  return fallback;
}

// Follows links by hand to the final name, so a caller can replace the file behind a link instead
// of the link itself. A link that leads nowhere is no error: the name it points to is answered,
// and a file can be made there.
std::expected<std::filesystem::path, std::error_code> link_target(
    const std::filesystem::path& path) {
  constexpr int kMaxLinks = 40;
  std::filesystem::path current = path;
  // The bound ends a circle of links. Forty links in a row are followed, since the forty-first
  // pass still looks at what the last one names; a forty-first link gives ELOOP.
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return current;
      return std::unexpected(last_error());
    }
    if (!S_ISLNK(info.st_mode)) return current;
    // One byte more than the link's length, because readlink() cuts a long target without saying
    // so. A result shorter than the buffer proves nothing was cut: a 9-byte target in 10 bytes is
    // whole, while 10 bytes read may not be.
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(last_error());
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      // The link changed under us: read it again with more room.
      target.resize(target.size() * 2);
    }
    const std::filesystem::path next(target);
    // A relative target counts from the folder that holds the link, not from the working folder:
    // "/a/l" pointing to "b/f" leads to "/a/b/f".
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(std::error_code(ELOOP, std::system_category()));
}

// Here the caller names the staging file, which has to lie on the same file system as `path` for
// rename() to work. The target stays untouched until `fill`, the flush and the close have all
// succeeded.
std::expected<void, AtomicWriteError> replace_file_through(const std::filesystem::path& path,
                                                           const std::filesystem::path& staging,
                                                           std::uint32_t mode,
                                                           const StagingFill& fill) {
  auto clean_up = [&staging](AtomicWriteError error) -> std::expected<void, AtomicWriteError> {
    if (::unlink(staging.c_str()) != 0 && errno != ENOENT) error.cleanup_error = last_error();
    return std::unexpected(error);
  };
  // O_TRUNC in place of O_EXCL: a staging file left under this fixed name by an earlier stopped
  // write is emptied and used again.
  Fd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
               static_cast<mode_t>(mode)));
  // Nothing of ours to remove when the name could not be opened.
  if (fd.get() < 0) return failed(AtomicWriteStep::create, last_error());
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
    return clean_up({AtomicWriteStep::create, last_error()});
  // `fill` gets the descriptor at the start of an empty file and has to leave it open, since the
  // flush and the close follow here.
  if (auto r = fill(fd.get()); !r) return clean_up({AtomicWriteStep::write, r.error()});
  if (auto r = fsync_retrying(fd.get()); !r) return clean_up({AtomicWriteStep::sync, r.error()});
  // Closed before the rename so that an error reported by close() still leaves the old target in
  // place.
  if (auto r = fd.close(); !r) return clean_up({AtomicWriteStep::sync, r.error()});
  if (::rename(staging.c_str(), path.c_str()) != 0)
    return clean_up({AtomicWriteStep::replace, last_error()});
  return folder_synced(folder_of(path));
}

std::expected<void, AtomicWriteError> replace_file_through(const std::filesystem::path& path,
                                                           const std::filesystem::path& staging,
                                                           std::uint32_t mode,
                                                           std::string_view bytes) {
  // The lambda holds a view of the bytes, not a copy; that is enough because `fill` is called
  // before this function returns.
  return replace_file_through(path, staging, mode, [bytes](int fd) {
    return write_all(fd, std::span<const std::uint8_t>(
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  });
}

// Passes on the system error alone; a caller that needs the failed step or the clean-up error uses
// `write_file_atomically_steps`.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::span<const std::uint8_t> bytes,
                                                           std::uint32_t mode) {
  auto written = write_file_atomically_steps(path, bytes, mode);
  if (!written) return std::unexpected(written.error().error);
  return {};
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view bytes,
                                                           std::uint32_t mode) {
  return write_file_atomically(
      path,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size()),
      mode);
}

// Flushes a file that something else wrote: first its content, then its folder, so that the name
// lasts as well as the bytes. Read access is enough for fsync().
std::expected<void, std::error_code> flush_to_disk(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return std::unexpected(last_error());
  if (auto r = fsync_retrying(file.get()); !r) return r;
  if (auto r = file.close(); !r) return r;
  return sync_folder(folder_of(path));
}

namespace {

// The hook is created on first use and is empty until a test sets one. No lock guards it, so it
// has to be set while no batch is at work.
std::function<void(std::string_view)>& batch_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Called from `stage` and `commit` on the caller's thread, not from the flushing threads.
void batch_step(std::string_view step) {
  if (batch_hook()) batch_hook()(step);
}

}  // namespace

void set_atomic_write_batch_hook_for_testing(std::function<void(std::string_view step)> hook) {
  batch_hook() = std::move(hook);
}

// One file of a batch, from its staging until its rename. It is held by pointer, so its address
// stays the same while `staged_` grows or is moved; the flushing thread writes through that
// address.
struct AtomicWriteBatch::Staged {
  std::filesystem::path target;
  // Empty when there is nothing of ours to remove: after a failed creation in `stage`, or after
  // the rename in `commit`.
  std::filesystem::path temp;
  std::thread flusher;
  // Written by the flusher, read once it is joined.
  std::error_code error;

  // Joins first, because the thread still uses this object and the staging file. This is also how
  // an abandoned batch cleans up: destroying it removes the files that were not renamed.
  ~Staged() {
    if (flusher.joinable()) flusher.join();
    if (!temp.empty()) ::unlink(temp.c_str());
  }
};

AtomicWriteBatch::AtomicWriteBatch() = default;

AtomicWriteBatch::~AtomicWriteBatch() = default;

bool AtomicWriteBatch::empty() const { return staged_.empty(); }

// Writes the bytes before returning, so the caller may then let go of them, and leaves the slow
// flush to a thread of the file's own. The target is not touched before `commit`.
std::expected<void, std::error_code> AtomicWriteBatch::stage(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes,
                                                             std::uint32_t mode) {
  auto staged = std::make_unique<Staged>();
  staged->target = path;
  int raw = -1;
  for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
    staged->temp = folder_of(path) / temporary_name(path);
    raw = ::open(staged->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                 static_cast<mode_t>(mode));
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) {
    // Taken before the path is cleared, so that errno is still the one open() left.
    const std::error_code error = last_error();
    staged->temp.clear();  // never another writer's file
    return std::unexpected(error);
  }
  std::error_code failure;
  if (::fchmod(raw, static_cast<mode_t>(mode)) != 0) {
    failure = last_error();
  } else if (auto r = write_all(raw, bytes); !r) {
    failure = r.error();
  }
  // No flushing thread owns the descriptor yet, so it is closed by hand; leaving then destroys
  // `staged`, whose destructor removes the partly written file.
  if (failure) {
    ::close(raw);
    return std::unexpected(failure);
  }
  // Takes over the descriptor and closes it. The first error is kept: a failed close does not hide
  // a failed flush.
  auto flush = [self = staged.get(), raw] {
    Fd fd(raw);
    if (auto r = fsync_retrying(fd.get()); !r) self->error = r.error();
    if (auto r = fd.close(); !r && !self->error) self->error = r.error();
  };
  try {
    staged->flusher = std::thread(flush);
  } catch (const std::system_error&) {
    flush();  // no thread to be had: flushed here instead
  }
  const std::string name = path.filename().string();
  staged_.push_back(std::move(staged));
  batch_step("staged " + name);
  return {};
}

std::expected<void, std::error_code> AtomicWriteBatch::stage(const std::filesystem::path& path,
                                                             std::string_view bytes,
                                                             std::uint32_t mode) {
  return stage(path,
               std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size()),
               mode);
}

// Renames in the order of staging, so of two entries for one target the later wins. The files are
// not switched as one: when a rename fails, those made before it stay.
std::expected<void, std::error_code> AtomicWriteBatch::commit() {
  if (staged_.empty()) return {};
  // The staged files go with the batch's state whatever the outcome; those
  // not renamed are removed as they go.
  std::vector<std::unique_ptr<Staged>> staged = std::move(staged_);
  staged_.clear();
  for (auto& file : staged) file->flusher.join();
  // A pass of its own before the first rename, so that one failed flush leaves all the targets as
  // they were.
  for (auto& file : staged) {
    if (file->error) return std::unexpected(file->error);
  }
  batch_step("flushed");
  std::set<std::filesystem::path> folders;
  for (auto& file : staged) {
    if (::rename(file->temp.c_str(), file->target.c_str()) != 0)
      return std::unexpected(last_error());
    // The staging name no longer exists, and an empty path tells the destructor to remove nothing.
    file->temp.clear();
    folders.insert(folder_of(file->target));
    batch_step("renamed " + file->target.filename().string());
  }
  // The set holds each folder once, so ten files in one folder cost a single folder flush. It
  // comes after all the renames because it has to cover them.
  for (const auto& folder : folders) {
    if (auto r = sync_folder(folder); !r) return r;
  }
  batch_step("folder flushed");
  return {};
}

namespace {

namespace fs = std::filesystem;

// Asks the caller's `step` before a change to `path` is made; an error it answers forbids the
// change. An empty `step` allows everything.
std::error_code announce(const FileStep& step, const fs::path& path) {
  return step ? step(path) : std::error_code();
}

// Matches what `temporary_name` makes and nothing looser, since a match may be deleted. For
// "a.txt" the prefix has 10 characters, so the name must have 26 and end in lower-case hex digits;
// "a.txt.tmp.old" is left alone.
bool is_temporary_name(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + kTempHexDigits && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Opens the regular file at `path` (no link) for a sweep: none when it is
// not one, or a write holds it locked.
std::optional<Fd> unlocked_regular_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer should the name be a pipe; fstat() then
  // turns it away.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat open_info {};
  struct stat named_info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &open_info) != 0 || !S_ISREG(open_info.st_mode))
    return std::nullopt;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  // Between the open and the lock the name may have passed to another file, for instance when its
  // writer finished the rename. Device and inode are compared so that the lock is known to be on
  // the file the caller will remove by name.
  if (::lstat(path.c_str(), &named_info) != 0 || named_info.st_ino != open_info.st_ino ||
      named_info.st_dev != open_info.st_dev)
    return std::nullopt;
  return fd;
}

}  // namespace

// Counts the leftovers removed, a staging folder with its file as one. Errors are not reported: a
// folder that cannot be listed gives 0, and an entry that cannot be removed is passed over.
std::size_t remove_stale_temporaries(const fs::path& path, const FileStep& step) {
  const std::string file_name = path.filename().string();
  const std::string prefix = file_name + std::string(kTempMarker);
  std::error_code ec;
  fs::directory_iterator it(folder_of(path), ec);
  if (ec) return 0;
  // Gathered before anything is removed, since whether a running directory iterator notices
  // removals is unspecified.
  std::vector<fs::path> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_temporary_name(it->path().filename().string(), prefix)) candidates.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const fs::path& candidate : candidates) {
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      // The descriptor keeps the lock until after the unlink, so a writer cannot lock the file in
      // between.
      const auto fd = unlocked_regular_file(candidate);
      if (!fd || announce(step, candidate)) continue;
      if (::unlink(candidate.c_str()) == 0) ++removed;
      continue;
    }
    if (!S_ISDIR(info.st_mode)) continue;
    // A staging folder of `replace_file_checked`: its one file, then itself.
    const fs::path staged = candidate / file_name;
    if (::lstat(staged.c_str(), &info) == 0) {
      const auto fd = unlocked_regular_file(staged);
      if (!fd || announce(step, staged) || ::unlink(staged.c_str()) != 0) continue;
    } else if (errno != ENOENT) {
      // The file could not be looked at, so it is not known whether a write still uses the folder.
      continue;
    }
    if (announce(step, candidate)) continue;
    // rmdir() refuses a folder that is not empty, so one that holds anything besides the staged
    // file stays.
    if (::rmdir(candidate.c_str()) == 0) ++removed;
  }
  return removed;
}

// Works upwards to the first folder that exists, then makes the missing ones on the way back. With
// just "/a" present, "/a/b/c" makes "/a/b" and then "/a/b/c". Folders already there keep their
// permissions.
std::expected<void, std::error_code> make_private_folders(const fs::path& folder,
                                                          const FileStep& step) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  const fs::path parent = folder.parent_path();
  // The parent of "/" is "/" itself and that of a bare name is empty; both end the recursion.
  if (!parent.empty() && parent != folder) {
    if (auto made = make_private_folders(parent, step); !made) return made;
  }
  if (auto refused = announce(step, folder)) return std::unexpected(refused);
  // EEXIST is let through because another process may have made the folder meanwhile; the stat
  // below checks that it really is one.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  if (::stat(folder.c_str(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(info.st_mode))
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

namespace {

// The extended attributes of an open file, in the order listed.
std::expected<std::vector<std::pair<std::string, std::string>>, std::error_code>
extended_attributes(int fd) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string names;
  for (;;) {
    // A first call with no buffer asks for the size. The list can grow before the second call,
    // which then fails with ERANGE and starts the loop again.
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      // A file system without extended attributes counts as a file that has none.
      if (errno == ENOTSUP) return out;
      return std::unexpected(last_error());
    }
    names.resize(static_cast<std::size_t>(size));
    // With a size of 0 the call would ask for the length again instead of reading, so an empty
    // list is not fetched.
    const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
    if (got < 0 && errno == ERANGE) continue;  // grown since
    if (got < 0) return std::unexpected(last_error());
    names.resize(static_cast<std::size_t>(got));
    break;
  }
  // The names come as one block, each ended by a zero byte: "user.a" and "user.b" take 14 bytes,
  // the second starts at 7, and the loop ends at 14.
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\0', at);
    std::string name = names.substr(at, end - at);
    at = end == std::string::npos ? names.size() : end + 1;
    if (name.empty()) continue;
    std::string value;
    for (;;) {
      const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
      if (size < 0 && errno == ENODATA) break;  // removed since
      if (size < 0) return std::unexpected(last_error());
      value.resize(static_cast<std::size_t>(size));
      const ssize_t got = size == 0 ? 0 : ::fgetxattr(fd, name.c_str(), value.data(), value.size());
      if (got < 0 && errno == ERANGE) continue;
      if (got < 0) return std::unexpected(last_error());
      value.resize(static_cast<std::size_t>(got));
      out.emplace_back(std::move(name), std::move(value));
      break;
    }
  }
  return out;
}

// Gives the open file the attributes: owner and group first (a change of
// owner clears the set-id bits), then the bits, then exactly the extended
// attributes listed (one the file got from its folder's default ACL goes).
std::error_code give_attributes(int fd, const FileAttributes& attributes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return last_error();
  // Left out when owner and group already match, so the common case needs no right to change them.
  if ((info.st_uid != attributes.owner || info.st_gid != attributes.group) &&
      ::fchown(fd, attributes.owner, attributes.group) != 0)
    return last_error();
  if (::fchmod(fd, static_cast<mode_t>(attributes.mode)) != 0) return last_error();
  auto present = extended_attributes(fd);
  if (!present) return present.error();
  for (const auto& [name, value] : *present) {
    const bool kept = std::any_of(attributes.extended.begin(), attributes.extended.end(),
                                  [&](const auto& wanted) { return wanted.first == name; });
    if (!kept && ::fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) return last_error();
  }
  for (const auto& [name, value] : attributes.extended) {
    // An attribute that already has the wanted value is not set again, so one this process may not
    // write does no harm when it is right already.
    const auto same = std::find(present->begin(), present->end(), std::pair{name, value});
    if (same != present->end()) continue;
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return last_error();
  }
  return {};
}

// Up to `size` bytes of an open file from its start (fewer at its end).
std::expected<std::string, std::error_code> read_from_start(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    // pread() leaves the descriptor's own position alone, and the loop makes up for reads that
    // return less than asked.
    const ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// Whether `target` still leads to the open file `fd` and that holds
// `expected`: the check is made on the file a write goes to (or whose
// content a rename replaces), not on whatever the path names by then.
std::expected<bool, std::error_code> still_holds(int fd, const fs::path& target,
                                                 std::string_view expected) {
  struct stat open_info {};
  struct stat named_info {};
  if (::fstat(fd, &open_info) != 0) return std::unexpected(last_error());
  if (::lstat(target.c_str(), &named_info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(last_error());
  }
  // Inode numbers are unique within one file system only, so the device has to match too. lstat()
  // does not follow links, so a link put in the file's place also counts as a change.
  if (named_info.st_dev != open_info.st_dev || named_info.st_ino != open_info.st_ino) return false;
  // The size has to match first because no more than `expected.size()` bytes are read below:
  // without it "abc" would pass for an expected "ab".
  if (!S_ISREG(open_info.st_mode) || static_cast<std::size_t>(open_info.st_size) != expected.size())
    return false;
  auto bytes = read_from_start(fd, expected.size());
  if (!bytes) return std::unexpected(bytes.error());
  return *bytes == expected;
}

// A link that leads nowhere still takes up the name, so it counts as present; lstat() sees it
// where stat() would not.
std::expected<bool, std::error_code> still_missing(const fs::path& target) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0) return false;
  if (errno == ENOENT || errno == ENOTDIR) return true;
  return std::unexpected(last_error());
}

// Gives an open file `bytes` in place, flushed.
std::error_code overwrite(int fd, std::string_view bytes, const FileStep& step,
                          const fs::path& target) {
  if (auto r = write_all(fd, bytes, {.at = 0}); !r) return r.error();
  // The length is set apart from the bytes: a stop between the two leaves
  // a mix of the old and the new bytes, which the record tells apart.
  if (auto refused = announce(step, target)) return refused;
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return last_error();
  if (auto r = fsync_retrying(fd); !r) return r.error();
  return {};
}

// Removes a record once what it describes is on the disk.
std::error_code drop_record(const fs::path& record) {
  // A record already gone is fine, so this can be repeated after an earlier attempt got only as
  // far as the unlink.
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) return last_error();
  if (auto r = sync_folder(folder_of(record)); !r) return r.error();
  return {};
}

std::unexpected<ReplacementError> replacement_failed(ReplacementStep step, std::error_code error) {
  return std::unexpected(ReplacementError{step, error});
}
// A flush that failed after the change was made.
std::unexpected<ReplacementError> flush_failed(ReplacementStep step, std::error_code error) {
  return std::unexpected(ReplacementError{step, error, true});
}

// The write in place over what the caller read, recorded first.
std::expected<bool, ReplacementError> write_in_place(const FileReplacement& r) {
  const auto failed_here = [](std::error_code error) {
    return replacement_failed(ReplacementStep::in_place, error);
  };
  // An empty record path means that the caller has given no place for a record, and without one an
  // interrupted write could not be undone.
  if (r.in_place_record.empty()) return failed_here(std::make_error_code(std::errc::not_supported));
  Fd fd(::open(r.target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // The name is gone or is now a link (ELOOP, from O_NOFOLLOW), so the target is not what the
    // caller read: the answer is false, not an error.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return false;
    return failed_here(last_error());
  }
  const std::string record = in_place_record_text({.target = r.target,
                                                   .old_bytes = std::string(*r.expected),
                                                   .new_bytes = std::string(*r.bytes)});
  // The undo reads a record with this same limit, so a larger one could be written but not read
  // back.
  if (record.size() > kMaxInPlaceRecordBytes)
    return failed_here(std::make_error_code(std::errc::file_too_large));
  if (auto made = make_private_folders(folder_of(r.in_place_record), r.step); !made)
    return failed_here(made.error());
  // The record has to be in place before the first byte of the target changes, since the target's
  // old bytes are about to be overwritten.
  if (auto refused = announce(r.step, r.in_place_record)) return failed_here(refused);
  if (auto written = write_file_atomically(r.in_place_record, record, 0600); !written)
    return failed_here(written.error());
  // A failure from here on is undone at once; when even that fails, the
  // record stays for `undo_interrupted_write_in_place`.
  const auto undone = [&](std::error_code error) {
    // An empty error code means the old bytes are back, and then the record may go. No step is
    // passed, so the restoring cannot be refused.
    if (!overwrite(fd.get(), *r.expected, nullptr, r.target)) (void)drop_record(r.in_place_record);
    return failed_here(error);
  };
  // Nothing is written yet, and the file is not checked: it is left alone.
  if (auto refused = announce(r.step, r.target)) {
    (void)drop_record(r.in_place_record);
    return failed_here(refused);
  }
  // Checked just before the write, on the file written.
  auto same = still_holds(fd.get(), r.target, *r.expected);
  // The target was not written, so the record must not stay: a later undo could otherwise act on a
  // file this write did not change.
  if (!same || !*same) {
    (void)drop_record(r.in_place_record);
    if (!same) return replacement_failed(ReplacementStep::check, same.error());
    return false;
  }
  if (auto error = overwrite(fd.get(), *r.bytes, r.step, r.target)) return undone(error);
  // The new bytes are complete and flushed here, yet a refusal still puts the old ones back.
  if (auto refused = announce(r.step, r.in_place_record)) return undone(refused);
  // This settles the write: with the record gone, nothing puts the old bytes back any more.
  if (::unlink(r.in_place_record.c_str()) != 0) return undone(last_error());
  // The target holds the new content by now, so the error is marked as one that came after the
  // change.
  if (auto r2 = sync_folder(folder_of(r.in_place_record)); !r2)
    return flush_failed(ReplacementStep::in_place, r2.error());
  return true;
}

}  // namespace

std::expected<FileAttributes, std::error_code> file_attributes(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  FileAttributes attributes;
  attributes.mode = info.st_mode & 07777;
  attributes.owner = info.st_uid;
  attributes.group = info.st_gid;
  auto extended = extended_attributes(fd);
  if (!extended) return std::unexpected(extended.error());
  attributes.extended = std::move(*extended);
  return attributes;
}

// Which job is done depends on what is set: no `bytes` means remove, no `expected` means the
// target has to be missing, and neither means just checking that it is. False says that the target
// was not in the expected state and was left alone; errors name the step.
std::expected<bool, ReplacementError> replace_file_checked(const FileReplacement& r) {
  const fs::path folder = folder_of(r.target);
  if (!r.bytes) {
    if (!r.expected) {
      auto missing = still_missing(r.target);
      if (!missing) return replacement_failed(ReplacementStep::remove, missing.error());
      return *missing;
    }
    Fd fd(::open(r.target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return false;
      return replacement_failed(ReplacementStep::remove, last_error());
    }
    // The caller's step may take time, so it runs before the comparison, keeping the gap between
    // check and unlink small.
    if (auto refused = announce(r.step, r.target))
      return replacement_failed(ReplacementStep::remove, refused);
    auto same = still_holds(fd.get(), r.target, *r.expected);
    if (!same) return replacement_failed(ReplacementStep::remove, same.error());
    if (!*same) return false;
    if (::unlink(r.target.c_str()) != 0 && errno != ENOENT)
      return replacement_failed(ReplacementStep::remove, last_error());
    if (auto synced = sync_folder(folder); !synced)
      return flush_failed(ReplacementStep::remove, synced.error());
    return true;
  }

  // What the new file must carry: the old one's, or those given for a file
  // made anew.
  Fd old(-1);
  // Stays empty when a new file comes without given attributes; then `new_mode` alone decides its
  // bits.
  std::optional<FileAttributes> attributes;
  if (r.expected) {
    // Kept open until the comparison before the rename. While it is open its inode number cannot
    // be given to another file, so a match in `still_holds` means the same file.
    old = Fd(::open(r.target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (old.get() < 0) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return false;
      return replacement_failed(ReplacementStep::stage, last_error());
    }
    struct stat info {};
    if (::fstat(old.get(), &info) != 0)
      return replacement_failed(ReplacementStep::stage, last_error());
    if (!S_ISREG(info.st_mode)) return false;
    // A rename would part the file from its other names.
    if (info.st_nlink > 1) return write_in_place(r);
    auto read = file_attributes(old.get());
    if (!read) return replacement_failed(ReplacementStep::stage, read.error());
    attributes = std::move(*read);
  } else if (r.attributes_for_new != nullptr) {
    attributes = *r.attributes_for_new;
  }

  // The staging folder, this process's alone.
  fs::path stage;
  // Up to eight names are tried, and EEXIST alone leads to another try. Mode 0700 keeps other
  // users away from the file while it is being built.
  for (int attempt = 0;; ++attempt) {
    stage = folder / temporary_name(r.target);
    if (auto refused = announce(r.step, stage))
      return replacement_failed(ReplacementStep::stage, refused);
    if (::mkdir(stage.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 7)
      return replacement_failed(ReplacementStep::stage, last_error());
  }
  // The staged file has the target's own name inside the folder, which is where
  // `remove_stale_temporaries` looks for it.
  const fs::path temp = stage / r.target.filename();
  const auto drop_stage = [&] {
    ::unlink(temp.c_str());
    ::rmdir(stage.c_str());
  };
  const auto stage_failed = [&](ReplacementStep step, std::error_code error) {
    drop_stage();
    return replacement_failed(step, error);
  };
  if (auto refused = announce(r.step, temp)) return stage_failed(ReplacementStep::stage, refused);
  // Made with 0600 and given its final bits after the content is in, so that nobody gets wider
  // access to a half-written file.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return stage_failed(ReplacementStep::stage, last_error());
  // Held until the rename: a staging file no write holds is a stale one.
  (void)::flock(fd.get(), LOCK_EX);
  // The content goes before the attributes, because writing to a file can clear its set-id bits.
  if (auto written = write_all(fd.get(), *r.bytes); !written)
    return stage_failed(ReplacementStep::stage, written.error());
  if (attributes) {
    if (auto error = give_attributes(fd.get(), *attributes)) {
      drop_stage();
      // The old file keeps its own when written in place; a file made anew
      // has none to keep.
      if (r.expected) return write_in_place(r);
      return replacement_failed(ReplacementStep::attributes, error);
    }
  } else if (::fchmod(fd.get(), static_cast<mode_t>(r.new_mode)) != 0) {
    return stage_failed(ReplacementStep::stage, last_error());
  }
  // Both the content and the attributes have to be on the disk before the rename gives them the
  // target's name.
  if (auto synced = fsync_retrying(fd.get()); !synced)
    return stage_failed(ReplacementStep::stage, synced.error());

  if (auto refused = announce(r.step, r.target))
    return stage_failed(ReplacementStep::replace, refused);
  // The last thing done before the rename, on the same descriptor whose attributes were copied, so
  // a change made while staging is noticed.
  auto same = r.expected ? still_holds(old.get(), r.target, *r.expected) : still_missing(r.target);
  if (!same) return stage_failed(ReplacementStep::check, same.error());
  if (!*same) {
    drop_stage();
    return false;
  }
  int renamed = 0;
  if (r.expected) {
    renamed = ::rename(temp.c_str(), r.target.c_str());
  } else {
    // A file that appeared since the check is not replaced.
    if (const int error = rename_no_replace(temp, r.target); error != 0) {
      renamed = -1;
      // The helper returns its error code; it is put into errno so that the code below handles
      // both kinds of rename alike.
      errno = error;
    }
    if (renamed != 0 && errno == EEXIST) {
      drop_stage();
      return false;
    }
  }
  if (renamed != 0) {
    // Saved first, since the unlink and rmdir in `drop_stage` can change errno.
    const std::error_code error = last_error();
    drop_stage();
    // A file mounted in its place cannot be replaced, only written.
    if ((error == std::errc::device_or_resource_busy || error == std::errc::cross_device_link) &&
        r.expected)
      return write_in_place(r);
    return replacement_failed(ReplacementStep::replace, error);
  }
  (void)fd.close();
  // The change is made: an empty staging folder that stays is the sweep's.
  if (!announce(r.step, stage)) ::rmdir(stage.c_str());
  // The rename is already made, so a failure here is reported as one after the change and nothing
  // is rolled back.
  if (auto synced = sync_folder(folder); !synced)
    return flush_failed(ReplacementStep::replace, synced.error());
  return true;
}

namespace {

// `parse_in_place_record` refuses a text that does not start with exactly this, so changing it
// makes the records already on disk unreadable.
constexpr std::string_view kRecordHeader = "tarsk in-place write 1\n";

// A decimal length as `in_place_record_text` writes it.
std::optional<std::size_t> record_length(std::string_view text) {
  // Leading zeros are refused, so each length has a single spelling: "0" is taken, "007" is not.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars() stops at the first character that is no digit and reports a value too large for
  // size_t, so "12x" and an overflowing number both give none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether `now` is what a write in place between `old_bytes` and
// `new_bytes`, in either direction, could have left when stopped: each byte
// one of theirs at its place, the length between theirs.
bool mix_of(std::string_view now, std::string_view old_bytes, std::string_view new_bytes) {
  const std::size_t shortest = std::min(old_bytes.size(), new_bytes.size());
  const std::size_t longest = std::max(old_bytes.size(), new_bytes.size());
  // With old "abcdef" and new "xyz", a stop before the truncation leaves "xyzdef": its length 6
  // lies between 3 and 6, and each byte is found in one of the two at its place.
  if (now.size() < shortest || now.size() > longest) return false;
  for (std::size_t i = 0; i < now.size(); ++i) {
    // Past the end of one text only the other can match, hence the bounds test before each
    // comparison.
    const bool old_here = i < old_bytes.size() && now[i] == old_bytes[i];
    const bool new_here = i < new_bytes.size() && now[i] == new_bytes[i];
    if (!old_here && !new_here) return false;
  }
  return true;
}

}  // namespace

// Writes the header, a line with three lengths, then path, old bytes and new bytes with nothing
// between them. For "/a/f", "abc" and "xy" the part after the header is "4 3 2", a line feed and
// "/a/fabcxy". The lengths, not separators, mark the parts, so the contents may hold any byte.
std::string in_place_record_text(const InPlaceRecord& record) {
  const std::string target = record.target.string();
  std::string text(kRecordHeader);
  text += std::to_string(target.size()) + " " + std::to_string(record.old_bytes.size()) + " " +
          std::to_string(record.new_bytes.size()) + "\n";
  text += target;
  text += record.old_bytes;
  text += record.new_bytes;
  return text;
}

// Reads back what `in_place_record_text` writes and answers none for anything else, including a
// record cut short or with bytes left over.
std::optional<InPlaceRecord> parse_in_place_record(std::string_view text) {
  if (!text.starts_with(kRecordHeader)) return std::nullopt;
  text.remove_prefix(kRecordHeader.size());
  const std::size_t feed = text.find('\n');
  if (feed == std::string_view::npos) return std::nullopt;
  const std::string_view lengths = text.substr(0, feed);
  text.remove_prefix(feed + 1);
  const std::size_t first = lengths.find(' ');
  // A missing first space is carried on as npos, so the one test below covers both spaces.
  const std::size_t second = first == std::string_view::npos ? first : lengths.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto target = record_length(lengths.substr(0, first));
  const auto old_size = record_length(lengths.substr(first + 1, second - first - 1));
  // Takes all that is left of the line, so a fourth number is refused too: "4 3 2 1" gives "2 1",
  // which is no length.
  const auto new_size = record_length(lengths.substr(second + 1));
  // The order of the tests keeps the subtractions from wrapping: the old size is compared with
  // what is left once the path is known to fit. For 9 bytes and lengths 4, 3 and 2: 4 fits in 9, 3
  // fits in 5, and 2 is exactly the rest.
  if (!target || !old_size || !new_size || *target == 0 || *target > text.size() ||
      *old_size > text.size() - *target || *new_size != text.size() - *target - *old_size)
    return std::nullopt;
  const std::string_view path = text.substr(0, *target);
  // The undo may run with another working folder, so a relative path would lead elsewhere; a zero
  // byte would cut the path short when it is passed to open().
  if (path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  return InPlaceRecord{.target = fs::path(std::string(path)),
                       .old_bytes = std::string(text.substr(*target, *old_size)),
                       .new_bytes = std::string(text.substr(*target + *old_size))};
}

// Brings the target back to the old bytes if it holds something the recorded write could have
// left, then removes the record. An error returned before that removal leaves the record in place,
// so the call can be made again.
std::expected<InPlaceUndo, std::error_code> undo_interrupted_write_in_place(
    const fs::path& record_path, const FileStep& step) {
  auto text = read_file(record_path, kMaxInPlaceRecordBytes);
  if (!text) return std::unexpected(text.error());
  const auto record = parse_in_place_record(*text);
  if (!record) return std::unexpected(std::make_error_code(std::errc::bad_message));
  // Stands when the target is missing, a link, not a regular file, larger than a record may be, or
  // holds other bytes. Such a file is not written, but its record is still dropped.
  InPlaceUndo outcome = InPlaceUndo::not_ours;
  Fd fd(::open(record->target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (fd.get() < 0) {
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) return std::unexpected(last_error());
  } else if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(last_error());
  } else if (S_ISREG(info.st_mode) &&
             static_cast<std::size_t>(info.st_size) <= kMaxInPlaceRecordBytes) {
    auto now = read_from_start(fd.get(), static_cast<std::size_t>(info.st_size));
    if (!now) return std::unexpected(now.error());
    // The write had not changed anything yet, or had already been undone, so just the record is
    // left to remove.
    if (*now == record->old_bytes) {
      outcome = InPlaceUndo::untouched;
    } else if (mix_of(*now, record->old_bytes, record->new_bytes)) {
      if (auto refused = announce(step, record->target)) return std::unexpected(refused);
      // A target that already holds all the new bytes gets here too, since they pass `mix_of`:
      // while the record exists the write does not count as finished. If this is interrupted, the
      // result is again a mix that the next call accepts.
      if (auto error = overwrite(fd.get(), record->old_bytes, step, record->target))
        return std::unexpected(error);
      outcome = InPlaceUndo::put_back;
    }
  }
  // Reached after the old bytes have been flushed, because once the record is gone they could not
  // be restored from it.
  if (auto refused = announce(step, record_path)) return std::unexpected(refused);
  if (auto error = drop_record(record_path)) return std::unexpected(error);
  return outcome;
}

}  // namespace tarsk::base
