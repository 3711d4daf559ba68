/*
 * Plugs S3 into the shared remote sync loop: the task slot's body enters the loop, whose every
 * round waits for the S3 turn before backing up.
 */
#include "app/commands/s3/s3_sync.hpp"

#include "app/commands/backup/remote_operations.hpp"
#include "app/commands/s3/s3_backup_run.hpp"

namespace tarsk::app {

void s3_sync_loop_task(std::stop_token stop, const RemoteSyncStart& start) {
  run_remote_sync_loop(
      stop, start,
      [](const RemoteSyncStart& s, std::stop_token run_stop) -> S3RunResult {
        // After a manual run under way, if there is one.
        const auto turn = RemoteRunTurn::wait(RemoteService::S3, run_stop);
        // No turn means the wait was stopped, and no backup starts.
        if (!turn) return std::unexpected(std::string(kS3Cancelled));
        return run_s3_backup(s.db, *s.master_key, s.app_dir, std::move(run_stop),
                             s3_client_tuning());
      },
      "tarsk_lib::commands::s3", "S3");
}

BackgroundTaskBody spawn_s3_sync_task(RemoteSyncStart start) {
  // The body owns `start`, which the loop only borrows.
  return [start = std::move(start)](std::stop_token stop) { s3_sync_loop_task(stop, start); };
}

}  // namespace tarsk::app
