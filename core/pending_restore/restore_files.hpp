#pragma once

// File operations shared by restore staging and the start-up apply: exact
// tests without following links, exclusive creation, flushing files and
// folders, the copy into a new file, and the link that stands in for it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"

namespace tarsk::core::pending_restore {

// Every step of the apply that changes the file system (a rename, a link,
// a file created, written into or removed, a folder made, removed or given
// other permissions), and every read of the files it keeps for itself
// between its steps ("read"), passes here first, named by its kind and path.
// The program sets no hook; a test sets one that stops the process at a
// chosen step, to see what a stop there leaves and what the next start
// makes of it, or that makes the step fail: the hook answers an errno (0:
// the step runs), and the step then fails with it as the operation itself
// would.
using RestoreStepHook = int (*)(std::string_view step, const std::filesystem::path& path);
void set_restore_step_hook(RestoreStepHook hook);
// 0, or the errno the hook answered (errno then holds it too).
int restore_step(std::string_view step, const std::filesystem::path& path);

// One of the files a restore keeps for itself (its manifest, journal,
// kept home's texts, outcome), read whole through the "read" step: at most
// `max_bytes` (core/pending_restore/restore_limits.hpp; a longer file is
// refused unread with EFBIG), links followed.
std::expected<std::string, std::error_code> read_restore_record(const std::filesystem::path& path,
                                                                std::size_t max_bytes);

// Whether something exists at `path`, following links (any failure to read
// it counts as absent).
bool path_exists(const std::filesystem::path& path);
// Whether `path` is a regular file, following links.
bool is_regular_file_at(const std::filesystem::path& path);
// Whether anything is at `path` itself (a link counts, wherever it leads).
bool entry_exists(const std::filesystem::path& path);
// Whether `path` itself is a regular file (a link is not).
bool is_plain_file_at(const std::filesystem::path& path);

// Removes the file; a missing file is success; other failures are Io.
Result<void> remove_file_if_present(const std::filesystem::path& path);

// Flushes a folder's entries to disk (after renames inside it). Io.
Result<void> sync_folder(const std::filesystem::path& folder);

// Creates `path` exclusively (never through a link), writes `bytes`,
// flushes and closes it. Io.
Result<void> write_new_file_synced(const std::filesystem::path& path, std::string_view bytes);
// The same without the flush, for a file flushed with others (see
// `RestoreFlushes`). Io.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Flushes gathered for one wait for the disk: each file and folder added
// (once, however often it is added) is flushed side by side with the
// others, on up to kRestoreFlushThreads threads, so that flushes on one
// file system commit together instead of one after another. `run` returns
// once every flush has ended: the first failure in the order added (Io),
// and empties the set.
inline constexpr std::size_t kRestoreFlushThreads = 8;
class RestoreFlushes {
 public:
  void file(const std::filesystem::path& path);
  void folder(const std::filesystem::path& path);
  Result<void> run();

 private:
  void add(const std::filesystem::path& path, bool folder);
  std::vector<std::pair<std::filesystem::path, bool>> items_;
  std::unordered_set<std::string> added_;
};

// Copies `source` into a new file at `destination` (created exclusively,
// never through a link, with the source's permission bits and modification
// time), flushed to disk. When the copy or the flush fails the destination is removed: the
// error is then the copy's (Io), or, when the removal fails too, Gateway
// "Failed to copy restore staging: {error}; partial staging cleanup failed:
// {removal error}".
Result<void> copy_file_synced(const std::filesystem::path& source,
                              const std::filesystem::path& destination);

// Creates `destination` for a copy, exclusively and never through a link,
// with `mode` (cut by the process's mask), through the "create" step: its
// descriptor, or -1 with errno.
int create_copy_file(const std::filesystem::path& destination, mode_t mode);

// What a copy read: its size and SHA-256 (64 lower-case hexadecimal digits).
struct CopiedFile {
  std::uint64_t size = 0;
  std::string sha256;
};

// `copy_file_synced` that also takes the size and digest of the bytes it
// wrote, so that what is checked is the copy itself, and that does not
// flush it: a copy staging keeps is flushed with the payload, one it reads
// from is removed. The same failures.
Result<CopiedFile> copy_file_hashed(const std::filesystem::path& source,
                                    const std::filesystem::path& destination);

// Puts `source` at `destination` (a new name, never through a link) as a
// hard link to the same file; where the file system cannot link (another
// volume, or no hard links there), a `copy_file_synced`. A link flushes
// nothing: its data is on disk when the source's is, and its name once its
// folder is flushed. Io.
Result<void> link_or_copy(const std::filesystem::path& source,
                          const std::filesystem::path& destination);

// Renames `from` to `to` only when nothing is at `to`, through the "rename"
// step: `base::rename_no_replace` (base/rename_no_replace.hpp), with its
// fallback where the file system refuses the flag (nothing else writes in
// the restore's folders meanwhile, so its look is as good). Io (EEXIST when
// something is there).
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, answering 0 or the errno of the failure.
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The error text of an errno value, as Io errors show it.
std::string os_error_text(int error);

// The Io error of a step of the restore that failed, naming the step, what
// it worked on and the error that stopped it: "{step} {path}: {error text}"
// (as "flush /home/me/.tarsk/tarsk.db: Input/output error (os error 5)").
CoreError step_failure(std::string_view step, const std::filesystem::path& path, int error);
CoreError step_failure(std::string_view step, const std::filesystem::path& path,
                       const std::error_code& error);
// The same with a failure that has its own text already (its display text
// without prefix).
CoreError step_failure(std::string_view step, const std::filesystem::path& path,
                       const CoreError& error);

}  // namespace tarsk::core::pending_restore
