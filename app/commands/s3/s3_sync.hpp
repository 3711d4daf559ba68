#pragma once

// The scheduled S3 backups: the loop body that the `s3_sync_task` slot of
// `AppState` runs (started by the start-up scheduler,
// app/startup/backup_start_tasks.hpp, and by `restart_s3_sync`).
//
// The loop waits its first delay, then forever: one `run_s3_backup`
// (once a manual S3 run under way, if any, has ended: one at a time),
// logged under "tarsk_lib::commands::s3" as "S3 auto-sync completed: {file
// name}" (info) or "S3 auto-sync failed: {error}" (warn), and a wait of the
// interval (minutes × 60 s) counted from the end of that run. A stop ends
// the wait at once and a run under way at its next step (its request is
// cancelled, and what it put on the server is deleted within a few seconds);
// that run is recorded as a failed one and logs nothing.

#include <stop_token>

#include "app/commands/backup/remote_sync.hpp"

namespace tarsk::app {

void s3_sync_loop_task(std::stop_token stop, const RemoteSyncStart& start);

// The loop's body for the slot.
BackgroundTaskBody spawn_s3_sync_task(RemoteSyncStart start);

}  // namespace tarsk::app
