#pragma once

// One WebDAV backup run, for `webdav_backup` and for every tick of the sync
// loop: the target and the settings read afresh, a snapshot bundle written
// in the local backup folder (core/backup/remote_bundle.hpp: unique local
// names, the stored-file lock only from the copy to the finished bundle),
// the remote folder ensured, the bundle put under a free name of the
// `backup_file_name` form, recorded in the home's record of what it sent
// (core/backup/remote_upload_record.hpp) before its owner marker and the
// bundle go up (a name of the same second that another home took is passed
// over for the next second's), streamed up with PUT under a temporary name,
// moved to its name once whole and confirmed there with its size and no
// other upload's marker (`webdav_publish_bundle`), the local files removed
// (on every way out), what earlier runs of this home left on the server
// swept (core/backup/remote_store.hpp `tidy_remote_store`: the temporaries
// and markers of its recorded uploads whose bundle is not there), and, when
// `webdav_max_remote_backups` is not 0, this home's bundles (by its record,
// core/backup/remote_ownership.hpp) thinned to that many, each with its
// marker; other homes' bundles, and bundles whose owner is not known, are
// left alone (a failed listing skips both; a failed deletion of an old
// bundle is logged under "tarsk_lib::commands::webdav" as "Failed to clean
// up old WebDAV backup {name}: {error}" and the rest go on).
//
// Results and errors are texts: the remote file name, or the failure's
// text ("WebDAV is not configured", "VACUUM INTO failed: …", "Stored-file
// size is invalid for backup: {id}" as they stand; everything else a
// display text such as "Gateway error: WebDAV upload failed: HTTP 507
// Insufficient Storage").
//
// A stop of `stop` (`cancel_webdav_operations` for `webdav_backup`,
// `restart_webdav_sync` for the loop) ends a run at its next step or block
// and cancels a transfer under way; the run then deletes what it put on the
// server within a few seconds, but for a bundle that may have landed and its
// marker (kRemoteCleanupTime; `cleanup_stop`, a second
// cancel, ends that too, and a later run sweeps what is left), leaves no
// local file and fails with "Gateway error: WebDAV backup cancelled",
// recorded as any failed run.

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/db.hpp"

namespace tarsk::app {

using WebDavRunResult = std::expected<std::string, std::string>;

WebDavRunResult upload_webdav_backup(const core::DbPool& db, const core::MasterKey& master_key,
                                     const std::filesystem::path& app_dir,
                                     std::stop_token stop = {}, std::stop_token cleanup_stop = {});

inline constexpr std::string_view kWebDavCancelled = "Gateway error: WebDAV backup cancelled";
// `webdav_backup` while another WebDAV run (a scheduled one) is under way.
inline constexpr std::string_view kWebDavRunning = "A WebDAV backup is already running";

// `upload_webdav_backup`, recorded (app/commands/backup/remote_sync_status.hpp
// `RemoteRunRecord`: `webdav_sync_running` while it runs, then
// `webdav_last_sync_time`, now in RFC 3339 with "+00:00", and
// `webdav_last_sync_status`, "success" or "failed"), also after a stop. The
// caller holds the WebDAV run turn (remote_operations.hpp).
WebDavRunResult run_webdav_backup(const core::DbPool& db, const core::MasterKey& master_key,
                                  const std::filesystem::path& app_dir, std::stop_token stop = {},
                                  std::stop_token cleanup_stop = {});

}  // namespace tarsk::app
