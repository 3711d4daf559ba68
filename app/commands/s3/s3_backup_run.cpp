#include "app/commands/s3/s3_backup_run.hpp"

#include <algorithm>

#include "app/commands/backup/auto_backup_loop.hpp"
#include "app/commands/backup/backup_runs.hpp"
#include "app/commands/backup/remote_sync_status.hpp"
#include "app/commands/backup/remote_time_limits.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/backup/backup_bundle.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/backup/remote_bundle.hpp"
#include "core/repo/remote_backup_settings.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kS3Target = "tarsk_lib::commands::s3";

std::unexpected<std::string> failed_with(const core::CoreError& error) {
  return std::unexpected(error.display());
}

// What earlier runs of this home left under the prefix (its markers whose
// bundle a lookup of its own has not found), then, with `keep` not 0, this
// home's bundles thinned to that many, each with its marker; nothing here
// fails the run.
void tidy_s3_prefix(const core::S3BackupClient& client, const std::string& home_id,
                    std::uint32_t keep, const std::stop_token& stop) {
  std::vector<std::string> other_files;
  auto listed = core::s3_list_backup_objects(client, &other_files);
  if (!listed) return;
  for (const std::string& name : core::remote_leftovers_of(*listed, other_files, home_id)) {
    if (stop.stop_requested()) return;
    // A marker goes only once its bundle is known to be gone, by a listing
    // of its own key: the prefix's listing may have ended early (a page
    // said to be cut short without a token to go on from).
    if (const auto marker = core::parse_remote_backup_owner_marker(name)) {
      const auto there = core::s3_find_backup_object(client, marker->bundle);
      if (!there || there->has_value()) continue;
    }
    if (auto deleted = core::s3_delete_backup_object(client, name); !deleted) {
      base::log::debug(kS3Target, "Could not delete {} left by an earlier run: {}", name,
                       deleted.error().display());
    }
  }
  for (const std::string& name : select_s3_prune_targets(std::move(*listed), other_files, home_id,
                                                         keep, core::this_home_former_ids())) {
    if (stop.stop_requested()) return;
    if (auto deleted = core::s3_delete_backup_object(client, name); !deleted) {
      base::log::warn(kS3Target, "Failed to clean up old S3 backup {}: {}", name,
                      deleted.error().display());
      continue;
    }
    (void)core::s3_delete_backup_object(client, core::remote_backup_owner_marker(home_id, name));
  }
}

}  // namespace

core::S3ClientTuning s3_client_tuning() {
  core::S3ClientTuning tuning;
  limit_from_environment("TARSK_S3_STALL_WINDOW_MS", tuning.first_byte_timeout);
  limit_from_environment("TARSK_S3_ATTEMPT_LIMIT_MS", tuning.attempt_timeout);
  limit_from_environment("TARSK_S3_CALL_LIMIT_MS", tuning.call_timeout);
  limit_from_environment("TARSK_S3_RATE_FLOOR_WINDOW_MS", tuning.rate_floor_window);
  return tuning;
}

std::vector<std::string> select_s3_prune_targets(std::vector<core::RemoteBackupInfo> backups,
                                                 const std::vector<std::string>& other_files,
                                                 std::string_view home_id, std::uint32_t keep,
                                                 const std::vector<std::string>& former_ids) {
  core::sort_remote_backups(backups);
  std::vector<std::string> chosen =
      core::remote_backups_past_retention(backups, other_files, home_id, keep, former_ids);
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

S3RunResult upload_s3_backup(const core::DbPool& db, const core::MasterKey& master_key,
                             const std::filesystem::path& app_dir, std::stop_token stop,
                             const core::S3ClientTuning& tuning, std::stop_token cleanup_stop) {
  auto config = core::load_s3_config(db, master_key);
  if (!config) return failed_with(config.error());
  if (base::unicode::trim_white_space(config->bucket).empty()) {
    return std::unexpected(std::string("S3 is not configured"));
  }
  auto settings = core::load_settings(db);
  if (!settings) return failed_with(settings.error());
  auto home_id = core::running_home_id(app_dir);
  if (!home_id) return failed_with(home_id.error());

  const std::filesystem::path folder = backup_dir_of(*settings, app_dir);
  if (auto made = core::create_backup_dir(folder); !made) return failed_with(made.error());

  core::RemoteBundleRequest request;
  request.backup_folder = folder;
  request.app_dir = app_dir;
  request.include_documents = settings->s3_include_documents;
  request.home_id = *home_id;
  request.stop = stop;
  auto files = core::write_remote_backup_bundle(db, request);
  if (!files) return std::unexpected(files.error().text());

  auto client = core::build_s3_client(*config, stop, tuning, std::move(cleanup_stop));
  if (!client) return failed_with(client.error());
  // Under a free name, its owner marker first, so that a bundle of this
  // home's never lies there unmarked for the prune to pass over; then
  // confirmed there.
  auto published = core::s3_publish_bundle(*client, core::backup_file_name(), files->bundle(),
                                           *home_id, files->owner_marker());
  if (!published) return failed_with(published.error());
  files->remove();
  tidy_s3_prefix(*client, *home_id, settings->s3_max_remote_backups, stop);
  return *published;
}

S3RunResult run_s3_backup(const core::DbPool& db, const core::MasterKey& master_key,
                          const std::filesystem::path& app_dir, std::stop_token stop,
                          const core::S3ClientTuning& tuning, std::stop_token cleanup_stop) {
  auto run = BackupRun::begin(app_dir, "s3");
  if (!run) return std::unexpected(run.error().message());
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
