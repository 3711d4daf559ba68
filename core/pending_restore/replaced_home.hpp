#pragma once

// The home a restore replaces, kept so that every restore is one
// `restore_backup` away from being undone, at about the cost of a copy and
// without holding up the start that applies the restore.
//
// `keep_replaced_home` runs in the start-up apply before any live file
// moves, because only there is the home exactly what the restore replaces.
// It takes no copy of the data: it flushes the live database's WAL into the
// database file and links (hard links; a copy where the file system cannot
// link) into ".replaced-home-{restore id}" in the home folder the files of
// the home: `tarsk.db`, the stored files its records name under the
// documents root it uses (its `documents_root_override` setting when
// absolute, else the default root) as `documents/{storage path}` (those in
// a folder the restore replaces whole, and which it replaces, come with
// that folder after the commit instead), the documents root's own files the
// restore replaces (`documents/{name}`: a note of the user's, say), the
// home's master.key when the restore brings another key, and the workspace
// folder's files when the restore brings workspace files. Every folder of
// that root the restore replaces whole comes to `documents/{folder}` after
// the commit, holding every file the restore replaced in it, stored or the
// user's own (the user's other files stay live): the kept home lists the
// folders it awaits and is not written until they came. So the kept home,
// and the backup written of it, holds every file the restore replaced. The restore puts
// new files in place by renaming, never by writing into the old ones, so
// the links keep the replaced home as it was. The folder is built as
// ".replaced-home-{restore id}.migrating" and renamed when whole; it names
// the backup's id, its backup folder (the live database's `backup_dir`
// setting, placeholders expanded, or `backups` in the home folder) and the
// time of the restore. A home without a database has nothing to keep
// (none). A backup folder that cannot be created, or that has not the room
// for the backup, fails the restore before anything live is touched, with
// Gateway "The data this restore replaces could not be kept: {error}".
//
// `write_kept_replaced_homes` runs once the program answers, on a worker:
// for each kept home in the home folder it writes the "sqlite" bundle
// "tarsk-backup-before-restore-{restore id}.zip" into its backup folder,
// its documents whole (the media list naming the stored files among them),
// its entries stored rather than deflated (core/backup/local_backup_store.hpp
// `write_replaced_home_backup`), records its row (the id named at the
// restore, so that the restore's outcome names it from the start) in the
// live database, where `list_backups` lists it and pruning counts it,
// moves the kept home out of the way (".replaced-home-{restore id}.migrating",
// which start-up sweeps) and removes it, and logs "Kept the data a restore
// replaced as a backup" (backup_id, path): a stop before the move leaves the
// kept home whole, and the next start writes the bundle again over the same
// name and row; a stop after it leaves nothing of it that a start could
// take for a kept home. One that cannot be written stays, is logged
// ("The data a restore replaced could not be written as a backup; it is
// kept for the next start", path, error) and is tried again at the next
// start. A kept home whose restore did not go through is removed by the
// apply.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/pending_restore/apply.hpp"
#include "core/pending_restore/restore_files.hpp"
#include "core/pending_restore/restore_manifest.hpp"

namespace tarsk::core::pending_restore {

struct ReplacedHome {
  std::string backup_id;
  std::filesystem::path folder;
};

// `manifest`: the staged restore, whose payload has just been checked to
// hold what it lists; `targets`: its plan. `default_documents_root`: the
// root the live database uses when it names none. A stored file in a
// folder the restore puts in place whole, and that the restore replaces,
// is not linked: the replaced folder, renamed aside by the apply, comes
// into the kept home once the restore is committed (see
// `kept_home_tree_destination`); until then the kept home is not written.
// `home_flush`: where the flushes that make the kept home last (its texts,
// its folder, and the home folder for its name) are added, for the caller
// to run with its own before anything relies on the kept home (the
// restore's commit); none: flushed here, its texts before its name. `read_before`: what
// `read_live_home_records` read of the live database since the last change
// to it (beside the apply's plan); none: read here. The room the bundle
// needs counts the stored files of the folders put in place whole with the
// sizes their records give.
struct LiveHomeRecords;
Result<std::optional<ReplacedHome>> keep_replaced_home(
    const std::filesystem::path& home, const PendingRestoreManifest& manifest,
    const std::vector<RestoreTarget>& targets, const std::filesystem::path& default_documents_root,
    RestoreFlushes* home_flush = nullptr, const LiveHomeRecords* read_before = nullptr);

// Storage paths with the sizes their records give, each path once, in
// order: their text in one block, as a home can hold many thousands.
class StoredFileSizes {
 public:
  // Then `sort`, before anything is looked up.
  void add(std::string_view path, std::uint64_t size);
  // In order of the paths, the first added of each path kept.
  void sort();
  std::optional<std::uint64_t> find(std::string_view path) const;
  std::size_t size() const { return entries_.size(); }
  std::string_view path(std::size_t index) const {
    return std::string_view(text_).substr(entries_[index].at, entries_[index].length);
  }
  std::uint64_t size_at(std::size_t index) const { return entries_[index].size; }

 private:
  struct Entry {
    std::size_t at = 0;
    std::size_t length = 0;
    std::uint64_t size = 0;
  };
  std::string text_;
  std::vector<Entry> entries_;
};

// What keeping the replaced home reads of the live database `tarsk.db` of
// `home`: where its files are and its stored files' records, its WAL
// folded into its file on the way (nothing else may have it open). Empty
// when it cannot be read.
struct LiveHomeRecords {
  std::optional<std::string> backup_dir;
  std::optional<std::string> documents_root_override;
  StoredFileSizes stored_paths;
  // Whether its WAL is now all in the database file.
  bool checkpointed = false;
};
LiveHomeRecords read_live_home_records(const std::filesystem::path& home);

// Where the clean-up of a committed restore takes the folders it replaced
// whole: the kept home of that restore, when there is one (`Kept`, each
// folder to its "documents/{folder name}", whatever the kept home's list of
// the folders it awaits says: `awaited` holds that list, or why it cannot
// be read, cut short or not a list, for the clean-up to tell); none
// (`None`: its home had no database and nothing was kept, or the kept home
// is gone); or one that cannot be looked at (`Unknown`, with the
// `problem`). Without a kept home the replaced folders stay where they are.
struct KeptHomeForCleanUp {
  enum class State { None, Kept, Unknown };
  State state = State::None;
  std::filesystem::path folder;
  Result<std::set<std::string>> awaited = std::set<std::string>();
  std::string problem;
};
KeptHomeForCleanUp kept_home_for_clean_up(const std::filesystem::path& home,
                                          std::string_view restore_id);
// Where the home kept of that restore is (".replaced-home-{restore id}").
std::filesystem::path kept_home_folder_path(const std::filesystem::path& home,
                                            std::string_view restore_id);
// Every replaced folder is in the kept home: it can be written.
void kept_home_trees_arrived(const std::filesystem::path& home, std::string_view restore_id);

// The backup id a kept home of that restore names, when there is one (a
// start that finds its restore already committed).
std::optional<std::string> kept_replaced_home_backup_id(const std::filesystem::path& home,
                                                        std::string_view restore_id);
// The same, telling a kept home or id that is not there (none) from one
// that cannot be read or does not hold an id (the error).
Result<std::optional<std::string>> read_kept_replaced_home_backup_id(
    const std::filesystem::path& home, std::string_view restore_id);

// Removes a kept home (its restore did not go through); failures ignored.
void discard_replaced_home(const ReplacedHome& kept);
// Removes the kept home of that restore, if any (the restore failed).
void discard_replaced_home(const std::filesystem::path& home, std::string_view restore_id);

// About the size of the "before restore" bundle that the start applying
// the restore staged in `home` will write (its entries stored, not
// compressed), as the running program sees its home now (`live`: its
// database, `documents_root`: the root in use): the live database with its
// WAL, the stored files its records name (by the sizes they give), the
// documents root's other files the restore replaces, the live workspace
// when the restore brings workspace files, the master key when it brings
// one. None when no restore is staged there or its manifest cannot be read.
std::optional<std::uint64_t> estimate_replaced_home_bytes(
    const std::filesystem::path& home, base::sqlite::Connection& live,
    const std::filesystem::path& documents_root);

// Whether the backup `bundle` written of the kept home `folder` holds every
// file of it at its size: a fresh walk of the kept home (its database,
// master key, documents and workspace) against the bundle's directory as
// read back from the disk. What the bundle cannot hold is answered: entries
// that are neither file nor folder (a link of the user's, a pipe) and names
// that are not UTF-8 (a bundle would hold them under another name),
// relative to the kept home. A file it lacks, a size that differs, a walk
// or a read that fails is an error (Gateway or Io), and the kept home then
// stays.
Result<std::vector<std::filesystem::path>> check_backup_holds_kept_home(
    const std::filesystem::path& folder, const std::filesystem::path& bundle);

struct WrittenReplacedHome {
  std::string backup_id;
  std::filesystem::path file;
};

// The backups written (see above), in no defined order.
std::vector<WrittenReplacedHome> write_kept_replaced_homes(const std::filesystem::path& home,
                                                           base::sqlite::Connection& live);

}  // namespace tarsk::core::pending_restore
