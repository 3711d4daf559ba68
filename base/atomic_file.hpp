#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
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

// Announced before each change a writer below makes to the file system,
// with the path about to change; an error it answers fails that step as if
// the system call had (the tests stop or fail each step in turn with it).
using FileStep = std::function<std::error_code(const std::filesystem::path&)>;

// Removes what interrupted writes of `path` left behind in its folder: a
// file `<file name>.tmp.<16 hex>` of `write_file_atomically`, or a folder of
// that name holding the staging file of `replace_file_checked`, unless a
// write still holds it locked (every writer here but `AtomicWriteBatch`
// holds its staging file locked until its rename). Returns how many were
// removed; failures to list or remove are skipped, and so is anything else
// (a link, another name, a folder holding more). Files written through
// `AtomicWriteBatch` are swept only while no batch of them can be running
// (at start-up): its staging files are unlocked once flushed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path,
                                     const FileStep& step = nullptr);

// Whether a reader of a file written atomically first removes what
// interrupted writes left beside it (`remove_stale_temporaries`), or leaves
// that to its caller (a start that sweeps once its first answer has gone).
enum class StaleTemporaries { removed_first, left_to_caller };

// Creates the missing folders of `folder` with the permission bits 0700 (a
// store of secrets), outermost first, each announced to `step`. ENOTDIR
// when something other than a folder is in the way.
std::expected<void, std::error_code> make_private_folders(const std::filesystem::path& folder,
                                                          const FileStep& step = nullptr);

// ---- Replacing a file of the user's over what its caller read

// What a file carries beside its bytes.
struct FileAttributes {
  std::uint32_t mode = 0600;  // the permission bits, set-id and sticky bits included
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  // Every extended attribute in the order listed, the ACL's
  // "system.posix_acl_access" among them: name, value.
  std::vector<std::pair<std::string, std::string>> extended;
  bool operator==(const FileAttributes&) const = default;
};

// The attributes of an open file.
std::expected<FileAttributes, std::error_code> file_attributes(int fd);

// One change of a file that must still hold what its caller read.
struct FileReplacement {
  // The file itself, links already followed (`link_target`).
  std::filesystem::path target;
  // What the file must still hold when the change is made; none: it must
  // not exist.
  std::optional<std::string_view> expected;
  // What it gets; none: it is removed.
  std::optional<std::string_view> bytes;
  // For a file made anew: the attributes it gets (as a backup recorded
  // them), else `new_mode` and this process's owner.
  const FileAttributes* attributes_for_new = nullptr;
  std::uint32_t new_mode = 0600;
  // Where a write in place records the old and the new bytes before it
  // begins (missing folders are made 0700); empty: the file is never
  // written in place (ENOTSUP where it would have to be).
  std::filesystem::path in_place_record;
  FileStep step;
};

// The step of a replacement that failed: making the staging file (`stage`),
// giving a file made anew its recorded attributes (`attributes`), the check
// that the file still holds what was read (`check`), the rename and the
// folder's flush (`replace`), a write in place (`in_place`), a removal.
enum class ReplacementStep { stage, attributes, check, replace, in_place, remove };
struct ReplacementError {
  ReplacementStep step;
  std::error_code error;
  // The change took effect (the file renamed into place, written in place
  // or removed) and only the flush that followed failed: the file holds
  // what the change gave it, and it counts as made.
  bool made = false;
};

// Makes the change, so that a reader (and a stop at any moment) finds the
// old content or the whole new one, and the file keeps everything it
// carries. True when made; false when the file no longer held `expected`
// (nothing changed then).
//
// A new content is staged in a folder `<file name>.tmp.<16 hex>` beside the
// target, 0700 and this process's own, so that nobody else can open the
// staging file whatever bits it takes: it gets the old file's owner,
// group, bits and extended attributes (or those of a file made anew),
// is flushed and renamed over the target, and the folder's flush follows.
// Just before the rename the file is checked through the descriptor the
// old content was read from: the path must still lead to that file, and
// it must hold `expected` (a file made anew must still be missing: the
// rename refuses to replace one that appeared). Where the old file's
// owner, group or attributes cannot be given to a new one (another
// owner's file this user may write, an attribute this process may not
// set), where it has other hard links (which a rename would part from
// it), or where it cannot be renamed over (a bind mount), it is written in
// place instead: the old and the new bytes are recorded in
// `in_place_record` and flushed first, and the record goes once the write
// is on the disk. A write in place that fails is undone at once; one that a
// stop interrupted is undone by `undo_interrupted_write_in_place`.
// Removing a file checks the same way before the unlink. Concurrent writers
// of the same file are not serialised; one that changes the file between
// the check and the rename is not seen.
std::expected<bool, ReplacementError> replace_file_checked(const FileReplacement& replacement);

// The bound of an in-place record (the file's old and new bytes and its
// path): a larger write in place is refused with EFBIG, and so is a larger
// record when it is read.
inline constexpr std::size_t kMaxInPlaceRecordBytes = std::size_t{64} << 20;

// What a write in place records before it begins.
struct InPlaceRecord {
  std::filesystem::path target;
  std::string old_bytes;
  std::string new_bytes;
  bool operator==(const InPlaceRecord&) const = default;
};
std::string in_place_record_text(const InPlaceRecord& record);
// None for a text that `in_place_record_text` did not write.
std::optional<InPlaceRecord> parse_in_place_record(std::string_view text);

// What `undo_interrupted_write_in_place` did.
enum class InPlaceUndo {
  put_back,   // the file held the new bytes, or a mix of old and new: it holds the old again
  untouched,  // the file held the old bytes: the write had not begun
  not_ours,   // the file is gone, or holds what another program wrote since
};
// Undoes the write in place that a stop interrupted, from its record: the
// file gets its old bytes back (in place, each step announced to `step`,
// the record kept until they are on the disk), then the record goes. A
// record that cannot be read (EFBIG over the bound, EBADMSG for one this
// program did not write) or whose file cannot be looked at or written is
// kept, with the error.
std::expected<InPlaceUndo, std::error_code> undo_interrupted_write_in_place(
    const std::filesystem::path& record, const FileStep& step = nullptr);

}  // namespace tarsk::base
