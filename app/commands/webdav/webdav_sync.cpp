#include "app/commands/webdav/webdav_sync.hpp"

#include <chrono>

#include "app/commands/webdav/webdav_backup_run.hpp"
#include "base/log.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kWebDavSyncTarget = "tarsk_lib::commands::webdav";

std::chrono::seconds whole_seconds(std::uint64_t seconds) {
  // Waits past any real interval are as good as forever.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 40;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMax)));
}

}  // namespace

void webdav_sync_loop_task(std::stop_token stop, const RemoteSyncStart& start) {
  if (wait_for_stop(stop, whole_seconds(start.first_delay_seconds))) return;
  for (;;) {
    const WebDavRunResult result =
        run_webdav_backup(start.db, *start.master_key, start.app_dir, stop);
    if (stop.stop_requested()) return;
    if (result) {
      base::log::info(kWebDavSyncTarget, "WebDAV auto-sync completed: {}", *result);
    } else {
      base::log::warn(kWebDavSyncTarget, "WebDAV auto-sync failed: {}", result.error());
    }
    const std::uint64_t interval = static_cast<std::uint64_t>(start.interval_minutes) * 60;
    if (wait_for_stop(stop, whole_seconds(interval))) return;
  }
}

BackgroundTaskBody spawn_webdav_sync_task(RemoteSyncStart start) {
  return [start = std::move(start)](std::stop_token stop) { webdav_sync_loop_task(stop, start); };
}

}  // namespace tarsk::app
