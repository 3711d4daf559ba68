#pragma once

// The local backup commands. None emits an event.
//
//   create_backup {format}              -> BackupManifest  ("sqlite": a bundle,
//                                          any other text: a JSON export)
//   list_backups {}                     -> [BackupManifest], newest first
//   restore_backup {backupId}           -> {restoreId, restarting: true} once
//                                          the bundle is staged; the program
//                                          restarts right after the answer
//   delete_backup {backupId}            -> null
//   batch_delete_backups {backupIds}    -> null (one after the other; the
//                                          first failure ends it)
//   get_backup_settings {}              -> AutoBackupSettings
//   update_backup_settings {backupSettings: AutoBackupSettings} -> null
//
// BackupManifest, keys in order: id, version, createdAt, encrypted,
// checksum, objectCountsJson, sourceAppVersion, filePath (absolute, or
// null), fileSize. AutoBackupSettings: core/types/auto_backup_settings.hpp.
//
// The backup folder of `create_backup` and of the loop is the `backup_dir`
// setting with its placeholders expanded, or "backups" in the home folder
// when it is absent or empty.
//
// `restore_backup` refuses, with texts of its own (no kind prefix), a
// backup that is not a bundle ("Only SQLite backups can be restored
// directly") and one without a file ("Backup file path not available"),
// then hands the file to the restore of app/commands/backup/backup_restore.hpp,
// whose staging checks its copy of the file against the row (size, then
// SHA-256).
//
// `update_backup_settings` stores the settings, then, holding the
// `auto_backup_task` slot's lock: stops the loop it finds (without waiting
// for it) and, when enabled with a non-zero interval, starts
// `auto_backup_loop_task` (app/commands/backup/auto_backup_loop.hpp) with
// the first delay counted from the newest backup. An update that fails
// before it has stored the settings leaves the running loop alone.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> backup_commands();

}  // namespace tarsk::app
