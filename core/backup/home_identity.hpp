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

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tarsk::core {

inline constexpr std::string_view kHomeIdFileName = "home-id";

// The home's id, made and kept when there is none yet. Io errors of
// reading or writing the file.
Result<std::string> load_or_create_home_id(const std::filesystem::path& home);

// The id of the home this process serves, as the shell sets it at start-up
// (none before, and where nothing set it: then only rows without an id
// count as this home's). Readers see either the old or the new value.
std::optional<std::string> this_home_id();
void set_this_home_id(std::optional<std::string> id);

// The id the backups of the home at `home` record: the one this process
// serves (`this_home_id`), which the shell set at start-up, so that a
// running home has one id whatever happens to its file meanwhile; where
// nothing set it (a tool, a test), the home's file's.
Result<std::string> running_home_id(const std::filesystem::path& home);

// Whether a backup recorded with `recorded` was written by this home.
bool written_by_this_home(const std::optional<std::string>& recorded);

}  // namespace tarsk::core
