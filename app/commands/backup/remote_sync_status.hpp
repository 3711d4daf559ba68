#pragma once

// The status of a remote target's last backup run, as `get_webdav_sync_status`
// and `get_s3_sync_status` answer it: {"lastSyncTime", "lastSyncStatus"}, in
// this order, each the stored text of its row, or null without the row.
// The first failed read ends it with its error.

#include <string>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"
#include "core/db.hpp"

namespace tarsk::app {

CommandResult remote_sync_status(const core::DbPool& db, std::string_view time_key,
                                 std::string_view status_key);

// What one backup run of a service ("webdav", "s3") records of itself:
// from its start the row "{service}_sync_running" ("{start time, RFC 3339}
// {this process's id}"), at its end "{service}_last_sync_time" (now),
// "{service}_last_sync_status" ("success" or "failed") and the running row
// emptied, each write whatever became of the others.
class RemoteRunRecord {
 public:
  RemoteRunRecord(core::DbPool db, std::string_view service);
  void finish(bool success);

 private:
  core::DbPool db_;
  std::string service_;
};

// At start-up, before the loop's first delay is worked out from the last
// sync time: a run that the end of an earlier process cut short (its
// running row names another process) is recorded failed, at the time it
// started, and logged under "tarsk_lib::commands::{service}" as "The last
// {label} backup was interrupted (the program ended during it); recorded as
// failed".
void record_interrupted_remote_run(const core::DbPool& db, std::string_view service,
                                   std::string_view label);

}  // namespace tarsk::app
