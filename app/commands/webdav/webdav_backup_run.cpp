#include "app/commands/webdav/webdav_backup_run.hpp"

#include "app/commands/backup/auto_backup_loop.hpp"
#include "app/commands/webdav/webdav_operations.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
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

// This home's bundles thinned to `keep`, each with its owner marker;
// nothing here fails the run.
void prune_remote_backups(const core::WebDavClient& client, const std::string& home_id,
                          std::uint32_t keep) {
  std::vector<std::string> other_files;
  auto listed = core::webdav_list_remote_backups(client, &other_files);
  if (!listed) return;
  for (const std::string& name :
       core::remote_backups_past_retention(*listed, other_files, home_id, keep)) {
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
                                     const std::filesystem::path& app_dir, std::stop_token stop) {
  auto config = core::load_webdav_config(db, master_key);
  if (!config) return failed(config.error());
  if (config->host.empty()) return std::unexpected(std::string("WebDAV is not configured"));
  auto settings = core::load_settings(db);
  if (!settings) return failed(settings.error());
  auto home_id = core::load_or_create_home_id(app_dir);
  if (!home_id) return failed(home_id.error());

  const std::filesystem::path folder = backup_dir_of(*settings, app_dir);
  if (auto made = core::create_backup_dir(folder); !made) return failed(made.error());

  core::RemoteBundleRequest request;
  request.backup_folder = folder;
  request.app_dir = app_dir;
  request.include_documents = settings->webdav_include_documents;
  request.home_id = *home_id;
  request.stop = stop;
  const std::string file_name = core::backup_file_name();
  auto files = core::write_remote_backup_bundle(db, request);
  if (!files) return std::unexpected(files.error().text());

  auto client = core::build_webdav_http_client(*config, stop, webdav_time_limits());
  if (!client) return failed(client.error());
  if (auto ensured = core::webdav_ensure_collection(*client); !ensured) {
    return failed(ensured.error());
  }
  // Whose bundle it is goes first, so that a bundle of this home's never
  // lies there unmarked for the prune to pass over.
  const std::string marker = core::remote_backup_owner_marker(*home_id, file_name);
  if (auto marked = core::webdav_upload_file(*client, marker, files->owner_marker()); !marked) {
    return failed(marked.error());
  }
  // Under a temporary name until whole, so that neither a listing nor the
  // pruning ever counts a bundle cut short; then confirmed there.
  if (auto sent = core::webdav_publish_file(*client, file_name, files->bundle()); !sent) {
    // Also after a stop: a marker without its bundle is not left.
    if (auto cleanup = core::build_webdav_http_client(*config, {}, webdav_time_limits()))
      (void)core::webdav_delete_file(*cleanup, marker);
    return failed(sent.error());
  }
  files->remove();

  if (settings->webdav_max_remote_backups != 0) {
    prune_remote_backups(*client, *home_id, settings->webdav_max_remote_backups);
  }
  return file_name;
}

WebDavRunResult run_webdav_backup(const core::DbPool& db, const core::MasterKey& master_key,
                                  const std::filesystem::path& app_dir, std::stop_token stop) {
  WebDavRunResult result = upload_webdav_backup(db, master_key, app_dir, stop);
  // A run stopped on its way fails as any other run that ends without a
  // bundle, whichever step the stop cut short.
  if (!result && stop.stop_requested()) result = std::unexpected(std::string(kWebDavCancelled));
  const std::string now = base::time::format_rfc3339_utc(base::time::now_unix_nanos());
  (void)core::set_setting(db, "webdav_last_sync_time", now);
  (void)core::set_setting(db, "webdav_last_sync_status", result ? "success" : "failed");
  return result;
}

}  // namespace tarsk::app
