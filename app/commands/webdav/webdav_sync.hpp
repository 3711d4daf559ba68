#pragma once

// The scheduled WebDAV backups: the loop body that the WebDAV sync slot of
// `AppState` runs (started by the start-up scheduler,
// app/startup/backup_start_tasks.hpp, and by `restart_webdav_sync`).
//
// The loop waits its first delay, then forever: one `run_webdav_backup`
// (once a manual WebDAV run under way, if any, has ended: one at a time),
// logged under "tarsk_lib::commands::webdav" as "WebDAV auto-sync
// completed: {file name}" (info) or "WebDAV auto-sync failed: {error}"
// (warn), and a wait of the interval (minutes × 60 s) counted from the end
// of that run. A failed run changes nothing in the pacing. A stop ends the
// wait at once and a run under way at its next step (its transfer is
// cancelled, and what it put on the server is deleted within a few seconds);
// that run is recorded as a failed one and logs nothing.

#include <stop_token>

#include "app/commands/backup/remote_sync.hpp"

namespace tarsk::app {

void webdav_sync_loop_task(std::stop_token stop, const RemoteSyncStart& start);

// The loop's body for the slot.
BackgroundTaskBody spawn_webdav_sync_task(RemoteSyncStart start);

}  // namespace tarsk::app
