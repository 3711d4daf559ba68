#include "app/commands/webdav/webdav_backup_run.hpp"

#include "app/commands/backup/auto_backup_loop.hpp"
#include "app/commands/backup/backup_runs.hpp"
#include "app/commands/backup/remote_sync_status.hpp"
#include "app/commands/webdav/webdav_operations.hpp"
#include "core/backup/backup_bundle.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/backup/remote_bundle.hpp"
#include "core/backup/remote_publish.hpp"
#include "core/backup/remote_stores.hpp"
#include "core/backup/remote_upload_record.hpp"
#include "core/backup/webdav_client.hpp"
#include "core/repo/remote_backup_settings.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kWebDavTarget = "tarsk_lib::commands::webdav";

std::unexpected<std::string> failed(const core::CoreError& error) {
  return std::unexpected(error.display());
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
  // Under a free name, recorded before anything of it goes up, its owner
  // marker first, the bundle under a temporary name until whole, so that
  // neither a listing nor the pruning ever counts a bundle cut short; then
  // confirmed there.
  const auto store = core::webdav_backup_store(client);
  core::RecordedUploads record(db, store->scope(), *home_id);
  auto published = core::publish_remote_bundle(*store, core::backup_file_name(), files->bundle(),
                                               *home_id, files->owner_marker(), record);
  if (!published) return failed(published.error());
  files->remove();
  // What earlier runs of this home left, then its own bundles thinned to
  // the keep, never the one just made; nothing here fails the run.
  core::tidy_remote_store(*store, db, *home_id, core::this_home_former_ids(),
                          settings->webdav_max_remote_backups, kWebDavTarget, "WebDAV", *published);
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
