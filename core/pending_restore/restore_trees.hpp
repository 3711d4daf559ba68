#pragma once

// Folders a restore puts in place whole. A folder of stored files under the
// documents root (`images`, `files`…) can hold thousands of files; renaming
// each one aside and the restored one in costs the start that applies the
// restore a second or more. The apply instead swaps the folder: the live
// folder is renamed aside, the payload's folder in its place, and only the
// live entries the restore does not name (files the user added since the
// backup) move, one rename each, into the restored folder. These are the
// walks and moves that swap needs.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text_hash.hpp"
#include "core/error.hpp"
#include "core/pending_restore/restore_files.hpp"

namespace tarsk::core::pending_restore {

// What a restore brings into one folder: its files' paths relative to the
// folder ('/'-separated) and every folder on the way to them.
// (Looked up by views too: a walk of a folder of thousands builds no text
// for each name.)
struct TreeListing {
  using Set = std::unordered_set<std::string, base::TextHash, std::equal_to<>>;
  Set files;
  Set folders;
};

// The listing of those relative file paths.
TreeListing tree_listing(std::vector<std::string> files);

// The entries under `tree` that `listing` names neither as a file nor as a
// folder on the way to one, outermost first, relative to `tree`: each moves
// as a whole. Folders the listing names are walked; anything else is not.
// With `strict`, an entry in the way of the listing fails: a folder where a
// file is listed (Validation "Restore target is not a file: {path}"), a
// link where a folder is ("Pending restore target traverses a symlink:
// {path}"), any other file there ("Pending restore target parent is not a
// directory: {path}"); without it those entries are left out. A missing
// `tree` has no entries. Io when a folder cannot be read.
Result<std::vector<std::string>> unlisted_tree_entries(const std::filesystem::path& tree,
                                                       const TreeListing& listing, bool strict);

// Copies the folder `source` into the folder `destination` (made when
// missing, writable by its owner): its folders made, each file through a
// temporary name renamed in once whole (`copy_file_synced`), each link made
// again, every folder flushed. What a stopped copy already made whole (a
// file of the source's bytes) is kept, so a copy run again after a stop
// finishes it. An entry that is no file, folder or link (a pipe, a socket,
// a device) or that cannot be looked at fails the copy (Io), or, with
// `left`, is not copied and added there (relative to `source`). Io.
Result<void> copy_tree_synced(const std::filesystem::path& source,
                              const std::filesystem::path& destination,
                              std::vector<std::filesystem::path>* left = nullptr);

// Puts the folder `source` at `destination` (where nothing may be): renamed,
// or where the two are on different volumes copied (`source` then stays).
// A copy that fails is removed again. Io.
Result<void> place_tree(const std::filesystem::path& source,
                        const std::filesystem::path& destination);

// Undoes `place_tree` for the folder now at `placed`: renamed back to
// `source` when `source` is gone, removed (a copy) when it is not. Nothing
// at `placed` is success. Io.
Result<void> withdraw_tree(const std::filesystem::path& source,
                           const std::filesystem::path& placed);

// Moves `source` to `destination`: renamed when nothing is there; merged
// with the folder there when one is (a file replacing a file of the same
// name): when the folder there holds fewer entries and none of the same
// names, those move into `source`, which then takes its place; else the
// entries of `source` move one by one. Where the two are on different
// volumes it is copied (`copy_tree_synced`, which a run after a stop
// finishes) and, once the copy is whole and flushed, the source's entries
// the copy took are removed one by one, each only while it is the entry
// the copy looked at (a file of the same size and times; a folder once
// empty). `source` is gone once everything moved; a failure leaves it,
// whole or in part, for another try, and never an entry in two places or
// in none. With `kept`, what a copy could not take (see `copy_tree_synced`)
// and what came into `source` or changed there after its copy stay in
// `source` with the folders on the way to them, named in `kept`
// (absolute), and the rest moves; without it such an entry fails the move
// (Io, naming what stays). The folders
// the move changed are flushed, or, when `flushes` is given, added to it
// for the caller to run. Io.
Result<void> move_tree_into(const std::filesystem::path& source,
                            const std::filesystem::path& destination,
                            RestoreFlushes* flushes = nullptr,
                            std::vector<std::filesystem::path>* kept = nullptr);

// The names of a folder's entries ("." and ".." left out), in the order the
// folder lists them. Io when it cannot be read whole.
Result<std::vector<std::string>> folder_entry_names(const std::filesystem::path& folder);

// Removes `path` and everything under it; a missing path is success. A
// folder of it that its owner may not write into is opened first
// (`open_tree`). Io.
Result<void> remove_tree_if_present(const std::filesystem::path& path);

// Folders given their owner's right to write into and search them for the
// moves of a restore, where their permissions refused a move (a read-only
// folder of the user's, to a user other than root), with the permissions
// each had; `close` gives them back, the last opened first.
class OpenedFolders {
 public:
  OpenedFolders() = default;
  OpenedFolders(const OpenedFolders&) = delete;
  OpenedFolders& operator=(const OpenedFolders&) = delete;
  // Opens `folder` unless its owner may write into and search it. Io.
  Result<void> open(const std::filesystem::path& folder);
  // Gives each opened folder its permissions back. Io (the first failure;
  // the others are still given back).
  Result<void> close();
  // An opened folder moved: its permissions go back at its new place.
  void moved(const std::filesystem::path& from, const std::filesystem::path& to);

 private:
  std::vector<std::pair<std::filesystem::path, unsigned>> opened_;
};

// `rename_no_replace`, and where the folders' permissions refuse it
// (EACCES), again with both folders that hold the two names opened, and the
// entry itself when it is a folder moved to another (its ".." changes).
Result<void> rename_no_replace_opening(const std::filesystem::path& from,
                                       const std::filesystem::path& to, OpenedFolders& opened);

// Gives `path` and every folder under it its owner's right to write into
// and search it where it lacks that: a tree the program takes over (a
// replaced folder on its way into the kept home, a payload folder back
// from its target). Io.
Result<void> open_tree(const std::filesystem::path& path);

}  // namespace tarsk::core::pending_restore
