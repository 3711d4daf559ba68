#pragma once

// The seam between the start-up scheduler and the remote backup loops
// (WebDAV, S3). The scheduler (app/startup/backup_start_tasks.hpp) reads
// the settings, works out the first delay from the last sync time and asks
// the remote subsystem for its loop through a `RemoteSyncLoop`:
//
//   BackgroundTaskBody spawn_webdav_sync_task(RemoteSyncStart start);
//
// returns the loop's body, which the scheduler (or `restart_webdav_sync` /
// `restart_s3_sync`, which use the same function) runs in the state's slot
// (`webdav_sync_task`, `s3_sync_task`; app/state/background_task_slot.hpp):
// the slot owns its thread, and the body watches its stop token at every
// wait and transfer. The body waits `first_delay_seconds`, runs one backup,
// then waits `interval_minutes` × 60 seconds between runs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/state/background_task_slot.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"

namespace tarsk::app {

struct RemoteSyncStart {
  core::DbPool db;
  std::filesystem::path app_dir;                      // the home folder
  std::shared_ptr<const core::MasterKey> master_key;  // a copy of the state's
  std::uint32_t interval_minutes = 0;
  std::uint64_t first_delay_seconds = 0;
};

// Makes a remote loop's body; null where the remote subsystem is absent.
using RemoteSyncLoop = std::function<BackgroundTaskBody(RemoteSyncStart start)>;

struct AppState;

// What `restart_webdav_sync` and `restart_s3_sync` do once their settings
// are loaded: holding the slot's lock, stop the loop it finds and, when
// `enabled` with a non-zero interval, start `loop`'s body with the full
// interval as its first delay.
void restart_remote_sync(AppState& state, BackgroundTaskSlot& slot, bool enabled,
                         std::uint32_t interval_minutes, const RemoteSyncLoop& loop);

// One backup run of a remote target: the remote file name or the failure's
// text. It records its own outcome, and nothing after a stop.
using RemoteSyncRun = std::function<std::expected<std::string, std::string>(
    const RemoteSyncStart& start, std::stop_token stop)>;

// The loop both remote targets run: the first delay, then forever one
// `run`, logged under `log_target` as "{label} auto-sync completed: {file
// name}" (info) or "{label} auto-sync failed: {error}" (warn), and a wait of
// the interval counted from the end of that run. A failed run changes
// nothing in the pacing; a stop ends a wait at once, and a run under way
// at its next step, without a line.
void run_remote_sync_loop(std::stop_token stop, const RemoteSyncStart& start,
                          const RemoteSyncRun& run, std::string_view log_target,
                          std::string_view label);

}  // namespace tarsk::app
