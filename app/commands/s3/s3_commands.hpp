#pragma once

// The S3 backup commands. None emits an event.
//
//   get_s3_config {}               -> S3Config (secrets in clear; endpointUrl
//                                     and sessionToken null when none)
//   save_s3_config {config}        -> null
//   s3_check_connection {config}   -> true (HeadBucket answered; reads and
//                                     writes no setting)
//   s3_backup {}                   -> the uploaded bundle's file name ("An
//                                     S3 backup is already running" while a
//                                     scheduled run is)
//   restart_s3_sync {}             -> null
//   get_s3_sync_status {}          -> {lastSyncTime, lastSyncStatus}, each
//                                     the row's text or null
//   s3_list_backups {}             -> [RemoteBackupInfo] with each bundle's
//                                     owner (no request and [] while the
//                                     bucket is blank)
//   s3_restore {fileName}          -> never answers: the bundle is
//                                     downloaded, staged and the program
//                                     restarts
//   s3_delete_backup {fileName}    -> null
//   cancel_s3_operations {}        -> how many S3 commands under way it
//                                     stopped (app/commands/backup/
//                                     remote_operations.hpp; on the main
//                                     loop)
//
// Every command rebuilds the target from storage (or takes the one it is
// given) and a fresh client. `s3_restore` and `s3_delete_backup` refuse a
// `fileName` that is not one plain name (Validation "Invalid backup file
// name: {name}") before anything is read, created or sent. `s3_restore`
// downloads into a file it creates
// in the local backup folder (app/commands/backup/download_file.hpp),
// hands it to the restore of app/commands/backup/backup_restore.hpp, and
// removes that file on every way out.
//
// `restart_s3_sync` loads the settings (a failure leaves the running loop
// alone), then holding the slot's lock stops the loop it finds and, with
// `s3_sync_enabled` and a non-zero interval, starts a new one whose first
// run comes one full interval later.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> s3_commands();

}  // namespace tarsk::app
