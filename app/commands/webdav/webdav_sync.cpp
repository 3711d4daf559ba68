/*
 * Joins the shared remote sync loop to the WebDAV backup: each run first waits for the service's
 * turn, then makes one backup under the run's own stop token.
 */
#include "app/commands/webdav/webdav_sync.hpp"

#include "app/commands/backup/remote_operations.hpp"
#include "app/commands/webdav/webdav_backup_run.hpp"

namespace tarsk::app {

void webdav_sync_loop_task(std::stop_token stop, const RemoteSyncStart& start) {
  run_remote_sync_loop(
      stop, start,
      [](const RemoteSyncStart& s, std::stop_token run_stop) -> WebDavRunResult {
        // After a manual run under way, if there is one.
        const auto turn = RemoteRunTurn::wait(RemoteService::WebDav, run_stop);
        // `turn` lives until the lambda returns, so the backup runs wholly within it.
        if (!turn) return std::unexpected(std::string(kWebDavCancelled));
        return run_webdav_backup(s.db, *s.master_key, s.app_dir, std::move(run_stop));
      },
      "tarsk_lib::commands::webdav", "WebDAV");
}

BackgroundTaskBody spawn_webdav_sync_task(RemoteSyncStart start) {
  return [start = std::move(start)](std::stop_token stop) { webdav_sync_loop_task(stop, start); };
}

}  // namespace tarsk::app
