#include "app/commands/backup/adopt_backups.hpp"

#include <memory>

#include "app/commands/backup/remote_operations.hpp"
#include "app/commands/s3/s3_backup_run.hpp"
#include "app/commands/webdav/webdav_operations.hpp"
#include "app/state/app_state.hpp"
#include "base/json/writer.hpp"
#include "base/unicode.hpp"
#include "core/backup/backup_bundle.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/backup/remote_stores.hpp"
#include "core/backup/remote_upload_record.hpp"
#include "core/repo/remote_backup_settings.hpp"

namespace tarsk::app {
namespace {

// "tarsk-backup-{stamp}": what the name of a bundle written at that time
// begins with, to compare with a bundle's name.
std::string stamp_prefix(std::int64_t unix_seconds) {
  const std::string name = core::backup_file_name(unix_seconds, "");
  return name.substr(0, name.find('.'));
}

// One configured store's bundles of former ids, and the rows of the
// bundles this home inherited (with a copy or a restore), judged.
struct FormerOf {
  core::RemoteUploadScope scope;
  std::vector<core::FormerBundle> bundles;
  std::vector<core::RemoteBackupUploadRow> inherited;
};

CommandResult adopt_former_backups(CommandContext& ctx) {
  TRY(ctx.refuse_arguments());
  auto state = TRY(ctx.app_state());
  const std::string home_id = TRY(core::running_home_id(state->app_dir));
  const std::vector<std::string> former = core::this_home_former_ids();
  std::size_t local = 0;
  std::vector<FormerOf> stores;  // WebDAV's, then S3's
  std::size_t remote[2] = {0, 0};
  {
    const core::WebDavConfig dav = TRY(core::load_webdav_config(state->db, state->master_key));
    if (!dav.host.empty()) {
      const WebDavOperation operation;
      const core::WebDavClient client(dav, operation.token(), webdav_time_limits());
      const auto store = core::webdav_backup_store(client);
      const auto judged = TRY(core::judge_remote_store(*store, state->db, home_id, former));
      stores.push_back({store->scope(), judged.former_bundles(), judged.inherited_rows()});
    }
    const core::S3Config bucket = TRY(core::load_s3_config(state->db, state->master_key));
    if (!base::unicode::trim_white_space(bucket.bucket).empty()) {
      const RemoteOperation operation(RemoteService::S3);
      const core::S3BackupClient client =
          TRY(core::build_s3_client(bucket, operation.token(), s3_client_tuning()));
      const auto store = core::s3_backup_store(client, operation.token());
      const auto judged = TRY(core::judge_remote_store(*store, state->db, home_id, former));
      stores.push_back({store->scope(), judged.former_bundles(), judged.inherited_rows()});
    }
    // A former id's bundle written after this home got its own id was
    // written by the home that id still names: that home runs, and its
    // backups stay its own.
    const std::string since = stamp_prefix(core::home_id_made_at(state->app_dir).value_or(0));
    for (const FormerOf& store : stores) {
      for (const core::FormerBundle& bundle : store.bundles) {
        if (bundle.bundle.compare(0, since.size(), since) < 0) continue;
        return std::unexpected(CommandError(
            "Not adopted: " + bundle.bundle + " of the former id " + bundle.former_id +
            " was written after this home got its own id, so the home that id names still "
            "runs and its backups stay its own"));
      }
    }
    auto lease = TRY(state->db.acquire());
    local = TRY(core::adopt_backups_of(*lease, former, home_id));
    // What a copy or a restore brought: the user takes it over, so that
    // this home prunes it from now on.
    local += TRY(core::adopt_inherited_backups(*lease, home_id));
    for (std::size_t i = 0; i < stores.size(); ++i) {
      const std::size_t slot = stores[i].scope.service == "webdav" ? 0 : 1;
      for (const core::FormerBundle& bundle : stores[i].bundles) {
        TRY(core::record_remote_upload(
            *lease, core::remote_upload_row(
                        stores[i].scope, core::new_uuid(), bundle.bundle, bundle.size,
                        bundle.former_id, core::upload_marker::kHome, core::upload_state::kKept)));
        ++remote[slot];
      }
      for (const core::RemoteBackupUploadRow& row : stores[i].inherited) {
        TRY(core::set_remote_upload_state(*lease, row.id, core::upload_state::kAdopted));
        ++remote[slot];
      }
    }
  }
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("local");
  out.number_unsigned(local);
  out.key("webdav");
  out.number_unsigned(remote[0]);
  out.key("s3");
  out.number_unsigned(remote[1]);
  out.end_object();
  return CommandOutput::json_text(out.take());
}

}  // namespace

CommandSpec adopt_former_backups_command() {
  return task_command("adopt_former_backups", adopt_former_backups);
}

}  // namespace tarsk::app
