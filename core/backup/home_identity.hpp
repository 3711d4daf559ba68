#pragma once

// The id of one home (its `.tarsk` folder): a uuid made the first time it
// is asked for and kept in "home-id" beside `master.key`. Every backup the
// home writes records it (the `home_id` of a local backup's row, the owner
// marker beside a remote bundle, core/backup/remote_backup_names.hpp), so
// that the automatic prune and the keep-N of remote backups take only the
// home's own backups, never those of another home that shares the backup
// folder or the remote store (a synced folder, two accounts of one
// computer). No bundle carries it: a restore never changes whose home this
// is.
//
// The file holds the uuid and a line feed (mode 0600), written atomically.
// One that holds anything else is replaced by a new id, with a warning:
// the backups recorded with the old one then count as another home's,
// which the prune leaves alone.
//
// A copied home (`cp -a` of the home and the documents root, a home moved
// to another account or another computer) would carry the same id, and two
// live copies would then prune each other's backups. So the id is bound to
// where it lives: "home-id.place" beside it (mode 0600, written atomically
// before the id is) records the id, the home folder's absolute path and the
// machine's id (/etc/machine-id, else /var/lib/dbus/machine-id; none where
// neither is), one "{key} {value}" line each, and the ids the home had
// before ("former {id}" lines, oldest first). At start-up
// (`establish_home_identity`) a home whose place differs from the one
// recorded gets a new id, the old one kept as a former id: its backups
// (local rows, remote bundles) count as another home's from then on, so the
// copy and the original never prune each other's, until the user adopts
// them (`adopt_former_backups`) or deletes them. A home without the place
// file (an earlier version's) takes the place it is in as its own.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarsk::base {
class AtomicWriteBatch;
}

namespace tarsk::core {

inline constexpr std::string_view kHomeIdFileName = "home-id";

inline constexpr std::string_view kHomePlaceFileName = "home-id.place";

// The home's id, made and kept when there is none yet. Io errors of
// reading or writing the file.
Result<std::string> load_or_create_home_id(const std::filesystem::path& home);

struct HomeIdentity {
  std::string id;
  std::vector<std::string> former_ids;  // oldest first
  bool renewed = false;                 // a new id, the home having moved or been copied
};

// The home's id as above, renewed when the home is not where its place file
// says (logged under "tarsk_core::backup" as "This home was copied or moved
// (it was {path} on machine {machine}); it has a new id, {id}, and the
// backups of its former id count as another home's"). Io errors of reading
// or writing the files.
//
// The staging files a write cut short left beside either file are removed
// first (call it at start-up only). A new home (neither file there yet)
// with `new_files` given has both files
// staged in that batch instead, the id's before the place's: they are in
// place once the caller commits it, which it does before anything records
// the id (a backup).
Result<HomeIdentity> establish_home_identity(const std::filesystem::path& home,
                                             base::AtomicWriteBatch* new_files = nullptr);

// The machine's id as the place file records it; empty where there is none.
std::string machine_id();

// Called with 1 and 2 after each of a renewal's two writes (the place file,
// the id file), so that a test can stop the process there.
void set_home_identity_step_hook_for_testing(std::function<void(int step)> hook);

// The id of the home this process serves, as the shell sets it at start-up
// (none before, and where nothing set it: then only rows without an id
// count as this home's). Readers see either the old or the new value.
std::optional<std::string> this_home_id();
void set_this_home_id(std::optional<std::string> id);
// The former ids of the home this process serves, as the shell set them.
std::vector<std::string> this_home_former_ids();
void set_this_home_former_ids(std::vector<std::string> ids);

// The id the backups of the home at `home` record: the one this process
// serves (`this_home_id`), which the shell set at start-up, so that a
// running home has one id whatever happens to its file meanwhile; where
// nothing set it (a tool, a test), the home's file's.
Result<std::string> running_home_id(const std::filesystem::path& home);

// Whether a backup recorded with `recorded` was written by this home.
bool written_by_this_home(const std::optional<std::string>& recorded);

}  // namespace tarsk::core
