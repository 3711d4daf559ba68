#pragma once

// The backup start tasks of the phase `setup.background_services`: the
// backups of the homes restores replaced (core/pending_restore/
// replaced_home.hpp `write_kept_replaced_homes`), the sweep of what killed
// backups left, the automatic local backups, the WebDAV sync and the S3
// sync, spawned in this order as tasks of their own.
//
// The sweep removes the backup temporaries (core/backup/backup_temporaries.hpp)
// that no backup of this process claims from the configured backup folder,
// the default one (`backups` in the home folder) and the documents root's
// `backups` (where the start-up safety backup writes), and logs "Removed {n}
// backup temporaries left by an earlier run" when there were any. Each reads the settings once,
// decides whether its schedule is on, works out its first delay so that the rhythm of runs survives
// restarts, and starts its loop into its slot of `AppState`. They log nothing; a failure (settings
// unreadable) starts no loop.
//
// Order with the settings commands (app/state/background_task_slot.hpp): a
// start task holds its slot's lock from before it reads the settings until
// its loop is in the slot, and starts nothing into a slot a command filled
// first, so one loop remains, on the newest settings.

#include <memory>

#include "app/commands/backup/remote_sync.hpp"
#include "app/dispatch/app_handle.hpp"
#include "app/state/app_state.hpp"

namespace tarsk::app {

// The remote loops the start tasks can start: `spawn_webdav_sync_task` and
// `spawn_s3_sync_task` of the remote backup commands. A null one starts
// nothing (that subsystem is not part of this build).
struct RemoteSyncLoops {
  RemoteSyncLoop webdav;
  RemoteSyncLoop s3;
};

// The local start task: with `auto_backup_enabled` and a non-zero
// `auto_backup_interval_hours`, starts the start-up loop
// (`startup_auto_backup_loop_task`) with the interval in seconds, the
// first delay counted from the newest local backup, the `backup_dir`
// setting with its placeholders expanded, and `auto_backup_max_count`.
void start_auto_backup(AppState& state);

// A remote start task: with the enabled flag and a non-zero interval in
// minutes, reads the last sync time (`webdav_last_sync_time`,
// `s3_last_sync_time`) as RFC 3339 for the first delay and starts `loop`'s
// body in the slot (`webdav_sync_task`, `s3_sync_task`).
void start_webdav_sync(AppState& state, const RemoteSyncLoop& loop);
void start_s3_sync(AppState& state, const RemoteSyncLoop& loop);

void sweep_backup_leftovers(AppState& state);

// Finishes the clean-up of a restore the start applied
// (core/pending_restore/apply.hpp `finish_applied_restore`; an outcome it
// leaves that tells what it kept is the last restore's outcome from then
// on, announced again), then writes the backups of the homes that restores
// replaced and kept in the home folder, and records them in the database.
void write_replaced_home_backups(const AppHandle& app, AppState& state);

// Spawns the five start tasks, in order, on the worker pool (inline when
// the handle has none).
void spawn_backup_start_tasks(const AppHandle& app, const std::shared_ptr<AppState>& state,
                              RemoteSyncLoops loops);

}  // namespace tarsk::app
