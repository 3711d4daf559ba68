#pragma once

// Writing a coding tool's own file so that the file stays the user's: the
// write lands at the end of a chain of symbolic links (the links stay
// links) and goes through `base::replace_file_checked`: a staging file
// nobody else can open, beside the file, that takes the old file's owner,
// group, permission bits and extended attributes (its ACL among them) and
// is renamed over it; or, where the new file cannot be given them (a file
// owned by another user, an attribute this process may not set), where the
// file has other hard links, or where it cannot be renamed over (a file
// bind-mounted in place), the old file written in place, which keeps them
// all, after its old and new bytes are recorded in the tool's backup
// folder. Just before the rename (or the write in place) the file is
// checked through the descriptor written: when it no longer holds what the
// caller read, nothing is written and the caller learns so, to read it
// again, since the tool may have written it a moment before.
//
// What a stopped write leaves (a staging folder or file
// "{file}.tmp.{16 hex digits}" beside the file, a record of a write in
// place) is dealt with by `recover_cli_config_files` (cli_tool.hpp), which
// every Quick Connect command and the start run.
//
// Nothing here takes a lock of its own; every change of the file system is
// announced to the hook of `set_file_step_hook_for_testing` first.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"
#include "core/error.hpp"

namespace tarsk::core::cli_config {

// A file's bytes, or none when it does not exist.
using FileBytes = std::optional<std::string>;

// What a file carries beside its bytes: its permission bits, owner, group
// and extended attributes.
using FileAttributes = base::FileAttributes;

// The attributes of the regular file at `path` (links followed); none when
// there is no such file. The operating system's error otherwise.
Result<std::optional<FileAttributes>> read_file_attributes(const std::filesystem::path& path);

// Refuses a change of `path` (its content or its removal) that cannot be
// made or would not be the user's to make, before anything changes, with a
// Gateway error that names the file and the reason:
//   "{path} cannot be followed: {error}" (a loop of links, say);
//   "{path} leads to {target}, which is not a regular file: Quick Connect
//   changes only regular files" (a link to /dev/null, say; "{path} is not
//   a regular file: …" without a link);
//   "{path} is immutable (chattr +i): remove the flag for Quick Connect to
//   change it", "{path} is append-only (chattr +a): …";
//   "{path} is on a read-only file system: Quick Connect cannot change it";
//   "{path} is read-only: make it writable for Quick Connect to change it"
//   (no write permission for anyone, or none for this process);
//   "{path} is in a read-only folder ({folder}): make the folder writable
//   for Quick Connect to change the file" (a new file goes in beside it),
//   and for a file to be made, "{path} cannot be made: {folder} is
//   read-only" or "… is on a read-only file system".
// A file that does not exist and is not to be made is no refusal.
Result<void> refuse_unwritable(const std::filesystem::path& path, bool to_be_made);
// The first two of those alone: a path that cannot be followed, or that
// leads to something other than a regular file (which an operation must
// not read as the tool's settings either).
Result<void> refuse_irregular(const std::filesystem::path& path);

// One file's change: it must still hold `expected` (none: not exist), and
// gets `bytes` (none: removed). A file made anew gets `attributes_for_new`
// when given (mode, owner, group and extended attributes, as a backup slot
// recorded them), else `new_mode` and this process's owner. A write in
// place is recorded in `in_place_record` first (empty: the file is not
// written in place, and a change that would have to be is refused).
struct FileChange {
  std::filesystem::path path;
  FileBytes expected;
  FileBytes bytes;
  const FileAttributes* attributes_for_new = nullptr;
  std::uint32_t new_mode = 0600;
  std::filesystem::path in_place_record = {};
};

// Makes the change. False when the file no longer held `expected` just
// before the rename (nothing changed then). Missing folders of a file made
// anew are created ("Failed to create dir {folder}: {error}") and added to
// `created` (outermost first) when it is given. Gateway errors, each naming
// the file: "Failed to write temp file beside {path}: {error}", "Failed to
// rename temp file over {path}: {error}", "Failed to write {path} in place:
// {error}", "Failed to remove {path}: {error}", "Failed to give {path} its
// recorded owner and attributes: {error}". A failure after the change took
// effect (the file renamed into place, written in place or removed: only
// the flush that followed failed) is "{path} was written, but flushing it
// to the disk failed: {error}" ("… was removed, …"), and sets `*made` when
// given: the file holds the change, which counts as made.
Result<bool> apply_file_change(const FileChange& change,
                               std::vector<std::filesystem::path>* created = nullptr,
                               bool* made = nullptr);

// The folders a write of `path` would make: those missing on the way to
// the file a link at `path` leads to, outermost first.
std::vector<std::filesystem::path> folders_to_make(const std::filesystem::path& path);

// Removes the folders in `folders` (outermost first, as `apply_file_change`
// lists them) that are empty, innermost first; one that is not empty stays,
// and so do those around it. False when one that is empty could not be
// removed (the others around it stay then too).
bool remove_empty_folders(const std::vector<std::filesystem::path>& folders);

// Test hooks: called with the path about to change before each change of
// the file system made by Quick Connect (a folder made or removed, a
// staging file made, a rename, a write in place, a record of one, a
// removal, a backup slot written or removed). The second kind answers an
// error to make that change fail as if the system call had. Null to remove
// them.
void set_file_step_hook_for_testing(std::function<void(const std::filesystem::path&)> hook);
void set_file_step_error_for_testing(
    std::function<std::error_code(const std::filesystem::path&)> hook);
// Announces a change to the hooks (for the other files of Quick Connect):
// the error to fail it with, or none.
std::error_code file_step(const std::filesystem::path& path);
// `file_step` as the writers of base/atomic_file.hpp take it.
base::FileStep file_steps();

}  // namespace tarsk::core::cli_config
