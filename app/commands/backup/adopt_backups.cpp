#include "app/commands/backup/adopt_backups.hpp"

#include "app/commands/backup/auto_backup_loop.hpp"
#include "app/commands/backup/remote_operations.hpp"
#include "app/commands/s3/s3_backup_run.hpp"
#include "app/commands/webdav/webdav_operations.hpp"
#include "app/state/app_state.hpp"
#include "base/json/writer.hpp"
#include "base/unicode.hpp"
#include "core/backup/backup_temporaries.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/backup/remote_bundle.hpp"
#include "core/backup/s3_client.hpp"
#include "core/backup/webdav_client.hpp"
#include "core/repo/remote_backup_settings.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::app {
namespace {

// How one remote store is listed, marked and cleared.
struct RemoteStore {
  std::function<core::Result<std::vector<core::RemoteBackupInfo>>(std::vector<std::string>*)> list;
  std::function<core::Result<void>(const std::filesystem::path&, const std::string&)> put;
  std::function<core::Result<void>(const std::string&)> remove;
};

// The former ids' bundles of one store adopted: this home's marker put
// (from `marker`), the former ones deleted.
core::Result<std::size_t> adopt_in(const RemoteStore& store, const std::filesystem::path& marker,
                                   const std::string& home_id,
                                   const std::vector<std::string>& former) {
  std::vector<std::string> other_files;
  const auto listed = TRY(store.list(&other_files));
  std::size_t adopted = 0;
  for (const core::BundleToAdopt& bundle :
       core::remote_bundles_to_adopt(listed, other_files, home_id, former)) {
    TRY(store.put(marker, core::remote_backup_owner_marker(home_id, bundle.bundle)));
    for (const std::string& name : bundle.former_markers) (void)store.remove(name);
    ++adopted;
  }
  return adopted;
}

CommandResult adopt_former_backups(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string home_id = TRY(core::running_home_id(state->app_dir));
  const std::vector<std::string> former = core::this_home_former_ids();
  std::size_t local = 0, webdav = 0, s3 = 0;
  if (!former.empty()) {
    {
      auto lease = TRY(state->db.acquire());
      local = TRY(core::adopt_backups_of(*lease, former, home_id));
    }
    const core::AppSettings settings = TRY(core::load_settings(state->db));
    auto files = TRY(core::BackupTemporaries::begin(backup_dir_of(settings, state->app_dir)));
    TRY(core::write_owner_marker(files.owner_marker(), home_id));

    const core::WebDavConfig dav = TRY(core::load_webdav_config(state->db, state->master_key));
    if (!dav.host.empty()) {
      const WebDavOperation operation;
      const core::WebDavClient client(dav, operation.token(), webdav_time_limits());
      webdav = TRY(
          adopt_in({[&](auto* others) { return core::webdav_list_remote_backups(client, others); },
                    [&](const auto& file, const auto& name) {
                      return core::webdav_upload_file(client, name, file);
                    },
                    [&](const auto& name) { return core::webdav_delete_file(client, name); }},
                   files.owner_marker(), home_id, former));
    }
    const core::S3Config bucket = TRY(core::load_s3_config(state->db, state->master_key));
    if (!base::unicode::trim_white_space(bucket.bucket).empty()) {
      const RemoteOperation operation(RemoteService::S3);
      const core::S3BackupClient client =
          TRY(core::build_s3_client(bucket, operation.token(), s3_client_tuning()));
      s3 = TRY(
          adopt_in({[&](auto* others) { return core::s3_list_backup_objects(client, others); },
                    [&](const auto& file, const auto& name) {
                      return core::s3_upload_backup_object(client, file, name);
                    },
                    [&](const auto& name) { return core::s3_delete_backup_object(client, name); }},
                   files.owner_marker(), home_id, former));
    }
  }
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("local");
  out.number_unsigned(local);
  out.key("webdav");
  out.number_unsigned(webdav);
  out.key("s3");
  out.number_unsigned(s3);
  out.end_object();
  return CommandOutput::json_text(out.take());
}

}  // namespace

CommandSpec adopt_former_backups_command() {
  return task_command("adopt_former_backups", adopt_former_backups);
}

}  // namespace tarsk::app
