#pragma once

// One WebDAV backup run, for `webdav_backup` and for every tick of the sync
// loop: the target and the settings read afresh, a snapshot bundle written
// in the local backup folder (core/backup/remote_bundle.hpp: unique local
// names, the stored-file lock only from the copy to the finished bundle),
// the remote folder ensured, the bundle's owner marker put (the home's id,
// core/backup/remote_backup_names.hpp), the bundle streamed up with PUT
// under a temporary name, moved to its `backup_file_name` once whole and
// confirmed there with its size (`webdav_publish_file`; when that fails the
// marker is deleted again), the local files removed (on every way out),
// and, when `webdav_max_remote_backups` is not 0, this home's bundles
// thinned to that many, each with its marker; other homes' bundles, and
// bundles without a marker, are left alone (a failed listing skips it; a
// failed deletion is logged under "tarsk_lib::commands::webdav" as "Failed
// to clean up old WebDAV backup {name}: {error}" and the rest go on).
//
// Results and errors are texts: the remote file name, or the failure's
// text ("WebDAV is not configured", "VACUUM INTO failed: …", "Stored-file
// size is invalid for backup: {id}" as they stand; everything else a
// display text such as "Gateway error: WebDAV upload failed: HTTP 507
// Insufficient Storage").
//
// A stop of `stop` (`cancel_webdav_operations` for `webdav_backup`,
// `restart_webdav_sync` for the loop) ends a run at its next step or block
// and cancels a transfer under way; the run then leaves no local file and
// fails with "Gateway error: WebDAV backup cancelled", recorded as any
// failed run.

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
                                     std::stop_token stop = {});

inline constexpr std::string_view kWebDavCancelled = "Gateway error: WebDAV backup cancelled";

// `upload_webdav_backup`, then `webdav_last_sync_time` (now, RFC 3339 with
// "+00:00") and `webdav_last_sync_status` ("success" or "failed") written,
// each whatever became of the other, also after a stop.
WebDavRunResult run_webdav_backup(const core::DbPool& db, const core::MasterKey& master_key,
                                  const std::filesystem::path& app_dir, std::stop_token stop = {});

}  // namespace tarsk::app
