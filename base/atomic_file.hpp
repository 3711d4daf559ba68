#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarsk::base {

// Replaces the file at `path` with `bytes` so that a reader sees either the
// old content or the whole new content, never a mix or a truncated file,
// including after a crash or power loss.
//
// Implemented as: create a temporary file beside `path` (same folder, name
// `<file name>.tmp.<random>`, opened exclusively, never following a link)
// with exactly the POSIX permission bits `mode` (the process umask does not
// narrow them), write, fsync, rename over `path`, then fsync the folder.
// On failure before the rename the temporary file is removed and `path` is
// untouched. The folder must exist. This is not a substitute for integrity
// checks of the content, and it does not serialise concurrent writers of
// the same path (the last rename wins).
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::span<const std::uint8_t> bytes,
                                                           std::uint32_t mode);
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view bytes,
                                                           std::uint32_t mode);

// The step of an atomic write that failed, for callers that report each
// step in its own words.
enum class AtomicWriteStep { create, write, sync, replace };
struct AtomicWriteError {
  AtomicWriteStep step;
  std::error_code error;
  // Set when the staging file could not be removed after the failure.
  std::error_code cleanup_error = {};
};

// How the staging file beside the target is named: `<file name>.tmp.<16 hex>`
// (what `remove_stale_temporaries` recognises), or `.tmp` and six random
// letters and digits, as other tools writing the same folder expect.
enum class StagingName { after_target, short_random };

// How far a replacement is made to last. `durable` flushes the file before
// the rename and the folder after it: the new content survives a power
// loss. `process_only` renames without the flushes (two disk waits fewer),
// for files that only describe the running process (the bridge's address,
// the session marker): readers still see the old content or the whole new
// one, but a power loss, which ends that process too, may leave the file
// missing, empty or old.
enum class Flush { durable, process_only };

// `write_file_atomically` with the failing step reported. `replace` covers
// the rename and the durability of the folder after it.
std::expected<void, AtomicWriteError> write_file_atomically_steps(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes, std::uint32_t mode,
    StagingName naming = StagingName::after_target, Flush flush = Flush::durable);

// Flushes the file at `path` and then its folder to the disk: what a file
// put in place with Flush::process_only needs to last as a durable write
// does, later, off the path of whatever waits for the file.
std::expected<void, std::error_code> flush_to_disk(const std::filesystem::path& path);

// The permission bits of the regular file at `path` (links followed), or
// `fallback` when there is none: what a replacement passes as its mode so
// that a replaced file keeps its own.
std::uint32_t permission_bits_or(const std::filesystem::path& path, std::uint32_t fallback);

// The file a write of `path` should land in so that a symbolic link at
// `path` stays a link: `path` itself when it is no link (or does not
// exist), else the end of its chain of links (a relative target is taken
// from its link's folder), which may itself not exist yet. More than 40
// links in a row give ELOOP; an unreadable link its error.
std::expected<std::filesystem::path, std::error_code> link_target(
    const std::filesystem::path& path);

// Flushes a folder's entries to disk, so that the renames, links and
// removals made in it survive a power loss.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);

// Fills the staging file, given its descriptor open for writing.
using StagingFill = std::function<std::expected<void, std::error_code>(int fd)>;

// Replaces `path` through a staging file the caller names (a fixed name in
// the same folder, for files whose owners expect one): `staging` is created
// or truncated, never through a link, given exactly the permission bits
// `mode`, filled by `fill`, synced and renamed over `path`; then the folder
// is synced. On a failure before the rename the staging file is removed
// (unless it is not a file of ours to remove: a folder, say). The step
// `write` covers what `fill` reports.
std::expected<void, AtomicWriteError> replace_file_through(const std::filesystem::path& path,
                                                           const std::filesystem::path& staging,
                                                           std::uint32_t mode,
                                                           const StagingFill& fill);
// The same with the bytes to write.
std::expected<void, AtomicWriteError> replace_file_through(const std::filesystem::path& path,
                                                           const std::filesystem::path& staging,
                                                           std::uint32_t mode,
                                                           std::string_view bytes);

// Atomic writes of several files that share their waits for the disk. Each
// file is written beside its target as it is staged (`<file name>.tmp.<16
// hex>`, exactly the permission bits asked, never through a link) and its
// flush starts at once on a thread of its own, so that the flushes of a
// batch go to the disk side by side rather than one after another. `commit`
// waits for them, renames each file over its target in the order staged,
// and flushes each folder once. No file is put in place before its content
// is on the disk. Until the commit the targets are untouched; what is not
// committed (a failure, a batch dropped) is removed, and a stop on the way
// leaves staging files that `remove_stale_temporaries` recognises. Once
// `commit` returns, the files last as `write_file_atomically`'s do: put what
// relies on them (a file encrypted with a key, a record of an id) on the
// disk only after it. Not for concurrent use.
class AtomicWriteBatch {
 public:
  AtomicWriteBatch();
  AtomicWriteBatch(const AtomicWriteBatch&) = delete;
  AtomicWriteBatch& operator=(const AtomicWriteBatch&) = delete;
  ~AtomicWriteBatch();

  std::expected<void, std::error_code> stage(const std::filesystem::path& path,
                                             std::span<const std::uint8_t> bytes,
                                             std::uint32_t mode);
  std::expected<void, std::error_code> stage(const std::filesystem::path& path,
                                             std::string_view bytes, std::uint32_t mode);

  // True when nothing is staged that the last commit did not put in place.
  bool empty() const;

  // Puts every staged file in place as above; the first failure is
  // returned, after the files not yet renamed are removed.
  std::expected<void, std::error_code> commit();

  struct Staged;

 private:
  std::vector<std::unique_ptr<Staged>> staged_;
};

// Called after each step of a batch ("staged {file name}", "flushed",
// "renamed {file name}", "folder flushed"), for the tests that stop the
// process there; none by default.
void set_atomic_write_batch_hook_for_testing(std::function<void(std::string_view step)> hook);

// Removes temporary files that an interrupted `write_file_atomically` of
// `path` left behind in its folder. Returns how many were removed; failures
// to list or remove are skipped. Call it only while no other writer of
// `path` can be running (at start-up), since it cannot tell a stray file
// from one being written.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace tarsk::base
