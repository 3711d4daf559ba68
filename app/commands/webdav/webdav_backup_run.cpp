#include "app/commands/webdav/webdav_backup_run.hpp"

#include "app/commands/backup/auto_backup_loop.hpp"
#include "app/commands/backup/backup_runs.hpp"
#include "app/commands/backup/remote_sync_status.hpp"
#include "app/commands/webdav/webdav_operations.hpp"
#include "base/log.hpp"
#include "core/backup/backup_bundle.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/backup/remote_bundle.hpp"
#include "core/backup/webdav_client.hpp"
#include "core/repo/remote_backup_settings.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kWebDavTarget = "tarsk_lib::commands::webdav";

std::unexpected<std::string> failed(const core::CoreError& error) {
  return std::unexpected(error.display());
}

// What earlier runs of this home left on the server (a marker once its
// bundle's own lookup has not found it), then, with `keep` not 0, this
// home's bundles thinned to that many, each with its owner marker; nothing
// here fails the run.
void tidy_remote_folder(const core::WebDavClient& client, const std::string& home_id,
                        std::uint32_t keep) {
  std::vector<std::string> other_files;
  auto listed = core::webdav_list_remote_backups(client, &other_files);
  if (!listed) return;
  for (const std::string& name : core::remote_leftovers_of(*listed, other_files, home_id)) {
    if (client.stop().stop_requested()) return;
    // A marker goes only once its bundle is known to be gone: a listing
    // may leave out files that are there (a server that cannot read one
    // entry may end its answer there, as well-formed as a whole one: rclone
    // does so just after an upload to it was cut short).
    if (const auto marker = core::parse_remote_backup_owner_marker(name)) {
      const auto there = core::webdav_file_exists(client, marker->bundle);
      if (!there || *there) continue;
    }
    if (auto deleted = core::webdav_delete_file(client, name); !deleted) {
      base::log::debug(kWebDavTarget, "Could not delete {} left by an earlier run: {}", name,
                       deleted.error().display());
    }
  }
  for (const std::string& name : core::remote_backups_past_retention(
           *listed, other_files, home_id, keep, core::this_home_former_ids())) {
    if (client.stop().stop_requested()) return;
    if (auto deleted = core::webdav_delete_file(client, name); !deleted) {
      base::log::warn(kWebDavTarget, "Failed to clean up old WebDAV backup {}: {}", name,
                      deleted.error().display());
      continue;
    }
    (void)core::webdav_delete_file(client, core::remote_backup_owner_marker(home_id, name));
  }
}

}  // namespace

WebDavRunResult upload_webdav_backup(const core::DbPool& db, const core::MasterKey& master_key,
                                     const std::filesystem::path& app_dir, std::stop_token stop,
                                     std::stop_token cleanup_stop) {
  auto config = core::load_webdav_config(db, master_key);
  if (!config) return failed(config.error());
  if (config->host.empty()) return std::unexpected(std::string("WebDAV is not configured"));
  auto settings = core::load_settings(db);
  if (!settings) return failed(settings.error());
  auto home_id = core::running_home_id(app_dir);
  if (!home_id) return failed(home_id.error());

  const std::filesystem::path folder = backup_dir_of(*settings, app_dir);
  if (auto made = core::create_backup_dir(folder); !made) return failed(made.error());

  core::RemoteBundleRequest request;
  request.backup_folder = folder;
  request.app_dir = app_dir;
  request.include_documents = settings->webdav_include_documents;
  request.home_id = *home_id;
  request.stop = stop;
  auto files = core::write_remote_backup_bundle(db, request);
  if (!files) return std::unexpected(files.error().text());

  const core::WebDavClient client(*config, stop, webdav_time_limits(), std::move(cleanup_stop));
  if (auto ensured = core::webdav_ensure_collection(client); !ensured) {
    return failed(ensured.error());
  }
  // Under a free name, its owner marker first, the bundle under a
  // temporary name until whole, so that neither a listing nor the pruning
  // ever counts a bundle cut short; then confirmed there.
  auto published = core::webdav_publish_bundle(client, core::backup_file_name(), files->bundle(),
                                               *home_id, files->owner_marker());
  if (!published) return failed(published.error());
  files->remove();
  tidy_remote_folder(client, *home_id, settings->webdav_max_remote_backups);
  return *published;
}

WebDavRunResult run_webdav_backup(const core::DbPool& db, const core::MasterKey& master_key,
                                  const std::filesystem::path& app_dir, std::stop_token stop,
                                  std::stop_token cleanup_stop) {
  auto run = BackupRun::begin(app_dir, "webdav");
  if (!run) return std::unexpected(run.error().message());
  stop = run->joined(stop);
  RemoteRunRecord record(db, "webdav");
  WebDavRunResult result =
      upload_webdav_backup(db, master_key, app_dir, stop, std::move(cleanup_stop));
  // A run stopped on its way fails as any other run that ends without a
  // bundle, whichever step the stop cut short.
  if (!result && stop.stop_requested()) result = std::unexpected(std::string(kWebDavCancelled));
  record.finish(result.has_value());
  return result;
}

}  // namespace tarsk::app
