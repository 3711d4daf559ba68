#pragma once

// The backup the start-up apply keeps of the home a restore replaces, so
// that every restore is one `restore_backup` away from being undone. It is
// made here, before any live file moves, because only here is the home
// exactly what the restore replaces: what the previous run wrote after the
// restore was staged is in it.
//
// The bundle (`write_replaced_home_backup`, core/backup/local_backup_store.hpp)
// holds the live database and the stored files its records name, under the
// documents root that database uses (its `documents_root_override` setting
// when absolute, else the default root); the home's master.key as well when
// the restore brings another key, and the workspace folder when the restore
// brings workspace files. It goes into the backup folder the live database
// names (its `backup_dir` setting, placeholders expanded; `backups` in the
// home folder without one) as "tarsk-backup-before-restore-{restore id}.zip",
// and its row is recorded in the restored database, where `list_backups`
// lists it and pruning counts it like any other.
//
// A home without a database has nothing to keep (none). A backup that cannot
// be written (no room, a backup folder that cannot be written) fails the
// restore before anything live is touched, with Gateway "The data this
// restore replaces could not be kept: {error}"; the failed restore is then
// reported like any other.

#include <filesystem>
#include <optional>

#include "core/entity/backup_manifests.hpp"
#include "core/error.hpp"
#include "core/pending_restore/restore_manifest.hpp"

namespace tarsk::core::pending_restore {

struct ReplacedHome {
  BackupManifestRow row;
  std::filesystem::path file;
};

// `manifest`: the staged restore, whose payload has just been checked to
// hold what it lists. `default_documents_root`: the root the live database
// uses when it names none.
Result<std::optional<ReplacedHome>> back_up_replaced_home(
    const std::filesystem::path& home, const PendingRestoreManifest& manifest,
    const std::filesystem::path& default_documents_root);

}  // namespace tarsk::core::pending_restore
