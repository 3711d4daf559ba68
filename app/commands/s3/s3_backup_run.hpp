#pragma once

// One S3 backup run, for `s3_backup` and for every tick of the S3 sync
// loop: the target and the settings read afresh ("S3 is not configured"
// for a blank bucket), a snapshot bundle written in the local backup folder
// (core/backup/remote_bundle.hpp: temporaries of a run of its own, unique
// per run; the stored-file lock only from the copy to the finished bundle),
// the bundle put under a free name of the `backup_file_name` form,
// recorded in the home's record of what it sent
// (core/backup/remote_upload_record.hpp) before its owner marker and the
// bundle go up (`s3_publish_bundle`: a name of the same second that another
// home took is passed over for the next second's), streamed up with
// PutObject and confirmed in the bucket with its size and no other upload's
// marker ("Gateway error: S3 upload could not be confirmed: …"), the local
// files removed on every way out, what earlier runs of this home left swept
// (core/backup/remote_store.hpp `tidy_remote_store`: the markers of its
// recorded uploads whose bundle is gone, and its own uploads cut short,
// objects under the name shorter or longer than what was sent, beside only
// that upload's marker), and, when `s3_max_remote_backups` is not 0, this
// home's bundles (by its record, core/backup/remote_ownership.hpp) thinned to
// that many, each with its marker; other homes' bundles, and bundles whose
// owner is not known, are left alone (a failed listing skips both; a failed
// deletion of an old bundle is logged under "tarsk_lib::commands::s3" as
// "Failed to clean up old S3 backup {name}: {error}" and the rest go on).
//
// Results and errors are texts: the remote file name, or the failure's
// text ("S3 is not configured", "VACUUM INTO failed: …", "Stored-file size
// is invalid for backup: {id}" as they stand; everything else a display
// text such as "Gateway error: S3 upload failed: …").
//
// A stop of `stop` (`cancel_s3_operations` for `s3_backup`,
// `restart_s3_sync` for the loop's run) ends a run at its next step or
// block and cancels a request under way; the run then deletes its marker,
// unless its bundle may have landed, within a few seconds (one attempt, kRemoteCleanupTime;
// `cleanup_stop`, a second cancel, ends that too, and a later run sweeps what is left), leaves no
// local file and fails with "Gateway error: S3 backup cancelled", recorded as any failed run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/remote_ownership.hpp"
#include "core/backup/s3_client.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/types/remote_backup.hpp"

namespace tarsk::app {

using S3RunResult = std::expected<std::string, std::string>;

// The S3 client's time limits, which tests may shorten through the
// environment (docs/environment.md): TARSK_S3_STALL_WINDOW_MS (the
// first-byte limit and the stall window), TARSK_S3_ATTEMPT_LIMIT_MS and
// TARSK_S3_CALL_LIMIT_MS (an attempt's and a call's bound, which an upload
// and a download do not have) and TARSK_S3_RATE_FLOOR_WINDOW_MS (the window
// of the rate floor of an upload and a download), each a positive number of
// milliseconds; any other value keeps the default.
core::S3ClientTuning s3_client_tuning();

S3RunResult upload_s3_backup(const core::DbPool& db, const core::MasterKey& master_key,
                             const std::filesystem::path& app_dir, std::stop_token stop = {},
                             const core::S3ClientTuning& tuning = {},
                             std::stop_token cleanup_stop = {});

inline constexpr std::string_view kS3Cancelled = "Gateway error: S3 backup cancelled";
// `s3_backup` while another S3 run (a scheduled one) is under way.
inline constexpr std::string_view kS3Running = "An S3 backup is already running";

// `upload_s3_backup`, recorded (app/commands/backup/remote_sync_status.hpp
// `RemoteRunRecord`: `s3_sync_running` while it runs, then
// `s3_last_sync_time`, now in RFC 3339 with "+00:00", and
// `s3_last_sync_status`, "success" or "failed"), also after a stop. The
// caller holds the S3 run turn (remote_operations.hpp).
S3RunResult run_s3_backup(const core::DbPool& db, const core::MasterKey& master_key,
                          const std::filesystem::path& app_dir, std::stop_token stop = {},
                          const core::S3ClientTuning& tuning = {},
                          std::stop_token cleanup_stop = {});

// Retention of this home's bundles (core/backup/remote_ownership.hpp: by
// its record of what it sent), by file name greatest first, all but the
// first `keep` chosen, in ascending byte order (oldest first). `keep` 0
// chooses none.
std::vector<std::string> select_s3_prune_targets(const core::RemoteOwnership& ownership,
                                                 std::uint32_t keep);

}  // namespace tarsk::app
