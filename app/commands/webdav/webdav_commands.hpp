#pragma once

// The WebDAV backup commands. None emits an event.
//
//   get_webdav_config {}               -> WebDavConfig (password in clear)
//   save_webdav_config {config}        -> null
//   webdav_check_connection {config}   -> true (the folder exists or was
//                                         made; reads and writes no setting)
//   webdav_backup {}                   -> the uploaded bundle's file name
//                                         ("A WebDAV backup is already
//                                         running" while a scheduled run is)
//   restart_webdav_sync {}             -> null
//   get_webdav_sync_status {}          -> {lastSyncTime, lastSyncStatus},
//                                         each the row's text or null
//   webdav_list_backups {}             -> [RemoteBackupInfo] with each
//                                         bundle's owner (no request and []
//                                         while the host is "")
//   webdav_restore {fileName}          -> never answers: the bundle is
//                                         downloaded, staged and the
//                                         program restarts
//   webdav_delete_backup {fileName}    -> null
//   cancel_webdav_operations {}        -> how many WebDAV commands under
//                                         way it stopped (on the main loop)
//
// Every command rebuilds the target from storage (or takes the one it is
// given) and a fresh client. `webdav_restore` and `webdav_delete_backup`
// refuse a `fileName` that is not one plain name (Validation "Invalid
// backup file name: {name}") before anything is read or sent.
//
// `webdav_restore` downloads into the local backup folder under a file it
// creates exclusively ("{fileName}", or "{fileName}.{uuid}.download" when
// that name is taken, so a file of the user's is never replaced), hands it
// to the restore of app/commands/backup/backup_restore.hpp, and removes the
// download it created on every way out.
//
// `restart_webdav_sync` loads the settings (a failure leaves the running
// loop alone), then holding the slot's lock stops the loop it finds and,
// with `webdav_sync_enabled` and a non-zero interval, starts a new one whose
// first run comes one full interval later.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> webdav_commands();

}  // namespace tarsk::app
