/*
 * Makes one S3 backup and records how it ended. run_s3_backup claims the run, joins the stop
 * tokens and opens the status record, then hands over to upload_s3_backup, which loads the
 * configuration, writes a local bundle, publishes it under a free name and tidies the bucket.
 * Settings and folder problems surface before the snapshot is written, and the client is built
 * only after it. Errors travel as plain text from here on, not as CoreError.
 */
#include "app/commands/s3/s3_backup_run.hpp"

#include <algorithm>

#include "app/commands/backup/auto_backup_loop.hpp"
#include "app/commands/backup/backup_runs.hpp"
#include "app/commands/backup/remote_sync_status.hpp"
#include "app/commands/backup/remote_time_limits.hpp"
#include "base/unicode.hpp"
#include "core/backup/backup_bundle.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/backup/remote_bundle.hpp"
#include "core/backup/remote_publish.hpp"
#include "core/backup/remote_stores.hpp"
#include "core/backup/remote_upload_record.hpp"
#include "core/repo/remote_backup_settings.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kS3Target = "tarsk_lib::commands::s3";

// Flattens a CoreError to its display text, the error type of S3RunResult.
std::unexpected<std::string> failed_with(const core::CoreError& error) {
  return std::unexpected(error.display());
}

}  // namespace

// Starts from the default tuning and lets each variable replace one limit, so limits without a
// usable variable keep their defaults.
core::S3ClientTuning s3_client_tuning() {
  core::S3ClientTuning tuning;
  limit_from_environment("TARSK_S3_STALL_WINDOW_MS", tuning.first_byte_timeout);
  limit_from_environment("TARSK_S3_ATTEMPT_LIMIT_MS", tuning.attempt_timeout);
  limit_from_environment("TARSK_S3_CALL_LIMIT_MS", tuning.call_timeout);
  limit_from_environment("TARSK_S3_RATE_FLOOR_WINDOW_MS", tuning.rate_floor_window);
  return tuning;
}

std::vector<std::string> select_s3_prune_targets(const core::RemoteOwnership& ownership,
                                                 std::uint32_t keep) {
  std::vector<std::string> chosen;
  // The ownership judges which bundles are past the keep; this only takes their names, without the
  // markers, and puts them in order.
  for (const core::OwnBundleFiles& doomed : ownership.past_retention(keep))
    chosen.push_back(doomed.bundle);
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

S3RunResult upload_s3_backup(const core::DbPool& db, const core::MasterKey& master_key,
                             const std::filesystem::path& app_dir, std::stop_token stop,
                             const core::S3ClientTuning& tuning, std::stop_token cleanup_stop) {
  auto config = core::load_s3_config(db, master_key);
  if (!config) return failed_with(config.error());
  // Only the test trims: a bucket of spaces counts as not configured, but the configured value
  // itself is passed on as it was loaded.
  if (base::unicode::trim_white_space(config->bucket).empty()) {
    return std::unexpected(std::string("S3 is not configured"));
  }
  auto settings = core::load_settings(db);
  if (!settings) return failed_with(settings.error());
  auto home_id = core::running_home_id(app_dir);
  if (!home_id) return failed_with(home_id.error());

  const std::filesystem::path folder = backup_dir_of(*settings, app_dir);
  // The bundle is written inside this folder, so it has to exist before the snapshot starts.
  if (auto made = core::create_backup_dir(folder); !made) return failed_with(made.error());

  core::RemoteBundleRequest request;
  request.backup_folder = folder;
  request.app_dir = app_dir;
  request.include_documents = settings->s3_include_documents;
  request.home_id = *home_id;
  request.stop = stop;
  auto files = core::write_remote_backup_bundle(db, request);
  if (!files) return std::unexpected(files.error().text());

  // The client gets both tokens: stop ends its normal requests, cleanup_stop the cleaning up that
  // follows a stop.
  auto client = core::build_s3_client(*config, stop, tuning, std::move(cleanup_stop));
  if (!client) return failed_with(client.error());
  // Under a free name, recorded before anything of it goes up, its owner
  // marker first, so that a bundle of this home's never lies there
  // unrecorded or unmarked; then confirmed there.
  const auto store = core::s3_backup_store(*client, stop);
  core::RecordedUploads record(db, store->scope(), *home_id);
  auto published = core::publish_remote_bundle(*store, core::backup_file_name(), files->bundle(),
                                               *home_id, files->owner_marker(), record);
  if (!published) return failed_with(published.error());
  // The bundle is confirmed in the bucket by now, so the local files go before the tidying, which
  // makes further remote requests.
  files->remove();
  // What earlier runs of this home left (its cut uploads among it), then its
  // own bundles thinned to the keep, never the one just made; nothing here
  // fails the run.
  core::tidy_remote_store(*store, db, *home_id, core::this_home_former_ids(),
                          settings->s3_max_remote_backups, kS3Target, "S3", *published);
  return *published;
}

S3RunResult run_s3_backup(const core::DbPool& db, const core::MasterKey& master_key,
                          const std::filesystem::path& app_dir, std::stop_token stop,
                          const core::S3ClientTuning& tuning, std::stop_token cleanup_stop) {
  // A run refused here returns before the record exists, so it leaves the last sync time and
  // status as they were.
  auto run = BackupRun::begin(app_dir, "s3");
  if (!run) return std::unexpected(run.error().message());
  // Replaces the caller's token, so that the upload and the check after it both watch the joined
  // one.
  stop = run->joined(stop);
  RemoteRunRecord record(db, "s3");
  S3RunResult result =
      upload_s3_backup(db, master_key, app_dir, stop, tuning, std::move(cleanup_stop));
  // A run stopped on its way fails as any other run that ends without a
  // bundle, whichever step the stop cut short.
  if (!result && stop.stop_requested()) result = std::unexpected(std::string(kS3Cancelled));
  record.finish(result.has_value());
  return result;
}

}  // namespace tarsk::app
