#pragma once

// The id of one home (its `.tarsk` folder): a uuid made the first time it
// is asked for and kept in "home-id" beside `master.key`. Every backup the
// home writes records it (the `home_id` of a local backup's row, and of a
// row of its record of the remote bundles it sent,
// core/backup/remote_upload_record.hpp), and the owner marker beside each
// remote bundle names it (core/backup/remote_backup_names.hpp). A home
// prunes only what it wrote since it became this home (the rows of its id)
// and what it was told to take over (`adopt_former_backups`); what a copy
// or a restore brought with the database is the history of the home that
// wrote it, which that home keeps pruning.
//
// A copy of a home (`cp -a`, a new computer set up from the old one while
// the old one stays in use) is another home: "home-id.seal" beside the id
// records the id with the identity of the folder it was sealed in (its
// inode and, where the file system keeps one, its birth time; never its
// path, nor the machine's id). A start that finds the id sealed in another
// folder takes a new id, with a warning ("This home is a copy of the home
// {id}: it is the home {new id} from now on, and keeps what that home wrote
// without pruning it"), and the seal names the ids it was copied from
// ("copied-from" lines). A home moved to another file system is taken for a
// copy likewise: it then keeps its earlier backups until it adopts them. A
// home moved within one file system, reached through a link, or started on
// a machine whose id changed keeps its id. A seal over kMaxHomeSealBytes or
// that does not parse is written again for the id, with a warning.
//
// The id file holds the uuid and a line feed (mode 0600), written
// atomically. One that holds anything else is replaced by a new id, with a
// warning; while the program runs, the id it started with is held and a
// file that no longer holds it is written again from it
// (`running_home_id`).
//
// Earlier versions bound the id to the home's path and the machine's id in
// "home-id.place" beside it and gave a home that moved a new id, keeping the
// old ones as former ids ("former {id}" lines) whose backups
// `adopt_former_backups` takes back. That file is only read now, for those
// former ids, and never written (nor read by a copy, whose former ids are
// the home's it was copied from): one over kMaxHomePlaceBytes, or that does
// not parse, is passed over with a warning ("The home's place in {file} is
// {too long|unreadable}; it is passed over").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.hpp"
#include "core/error.hpp"

namespace tarsk::core {

inline constexpr std::string_view kHomeIdFileName = "home-id";
inline constexpr std::string_view kHomePlaceFileName = "home-id.place";
inline constexpr std::string_view kHomeSealFileName = "home-id.seal";
// The most of "home-id.seal" that is read.
inline constexpr std::size_t kMaxHomeSealBytes = 16 << 10;
// The most of "home-id.place" that is read.
inline constexpr std::size_t kMaxHomePlaceBytes = 64 << 10;

// The home's id, made and kept when there is none yet. Io errors of
// reading or writing the file.
Result<std::string> load_or_create_home_id(const std::filesystem::path& home);

struct HomeIdentity {
  std::string id;
  std::vector<std::string> former_ids;  // an earlier version's, oldest first
  // The id this start found sealed in another folder: this home is a copy
  // of that home, and took `id` now. None otherwise.
  std::optional<std::string> copied_from;
};

// The home's id as above, with the former ids an earlier version recorded.
// Io errors of reading or writing the id's file only: the place file never
// fails a start.
//
// The staging files a write cut short left beside the id's file are
// removed first (call it at start-up only). A new home (no id yet) with
// `new_files` given has its id's file staged in that batch instead: it is
// in place once the caller commits it, which it does before anything
// records the id (a backup).
//
// A start can leave both reads of the place's and the folder's to later
// (`reads`): the staging files stay for `remove_stale_temporaries`, and the
// former ids are left empty, for `set_this_home_former_ids_from`.
struct HomeIdentityReads {
  base::StaleTemporaries temporaries = base::StaleTemporaries::removed_first;
  bool former_ids = true;
};
Result<HomeIdentity> establish_home_identity(const std::filesystem::path& home,
                                             base::AtomicWriteBatch* new_files = nullptr,
                                             HomeIdentityReads reads = {});

// When the home's id was made: the modification time of its file (Unix
// seconds); none when it cannot be read. A former id's backups written after
// it were written by the home that id still names.
std::optional<std::int64_t> home_id_made_at(const std::filesystem::path& home);

// The id of the home this process serves, as the shell sets it at start-up
// (none before, and where nothing set it). Readers see either the old or
// the new value.
std::optional<std::string> this_home_id();
void set_this_home_id(std::optional<std::string> id);
// The former ids of the home this process serves, as the shell set them.
std::vector<std::string> this_home_former_ids();
void set_this_home_former_ids(std::vector<std::string> ids);
// The same read from the place file of `home` (the former ids of `id`, with
// the warnings of establish_home_identity) at their first use, once.
void set_this_home_former_ids_from(std::filesystem::path home, std::string id);

// The id the backups of the home at `home` record: the one this process
// serves (`this_home_id`), which the shell set at start-up, so that a
// running home has one id whatever happens to its file meanwhile (a file
// removed or changed behind its back is written again from it, so that the
// next start keeps it too); where nothing set it (a tool, a test), the
// home's file's.
Result<std::string> running_home_id(const std::filesystem::path& home);

}  // namespace tarsk::core
