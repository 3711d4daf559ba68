#include "app/commands/webdav/webdav_commands.hpp"

#include <filesystem>
#include <system_error>

#include "app/commands/backup/auto_backup_loop.hpp"
#include "app/commands/backup/download_file.hpp"
#include "app/commands/backup/remote_sync_status.hpp"
#include "app/commands/webdav/webdav_backup_run.hpp"
#include "app/commands/webdav/webdav_operations.hpp"
#include "app/commands/webdav/webdav_sync.hpp"
#include "app/state/app_state.hpp"
#include "base/json/writer.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/backup/remote_stores.hpp"
#include "core/backup/webdav_client.hpp"
#include "core/repo/remote_backup_settings.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;

// The target of a restore or a deletion, which needs a host: without one,
// the backup run's "WebDAV is not configured".
ArgResult<core::WebDavConfig> load_configured_webdav(const AppState& state) {
  core::WebDavConfig config = TRY(core::load_webdav_config(state.db, state.master_key));
  if (config.host.empty()) return std::unexpected(CommandError("WebDAV is not configured"));
  return config;
}

CommandResult get_webdav_config(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const core::WebDavConfig config = TRY(core::load_webdav_config(state->db, state->master_key));
  base::json::JsonTextWriter out;
  core::write_webdav_config(out, config);
  return CommandOutput::json_text(out.take());
}

CommandResult save_webdav_config(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const core::WebDavConfig config = TRY(ctx.read("config", core::read_webdav_config));
  TRY(core::save_webdav_config(state->db, state->master_key, config));
  return CommandOutput();
}

// A client for one command, stopped by `cancel_webdav_operations`.
core::Result<core::WebDavClient> command_client(core::WebDavConfig config,
                                                const WebDavOperation& operation) {
  return core::build_webdav_http_client(std::move(config), operation.token(), webdav_time_limits());
}

CommandResult webdav_check_connection(CommandContext& ctx) {
  core::WebDavConfig config = TRY(ctx.read("config", core::read_webdav_config));
  const WebDavOperation operation;
  const core::WebDavClient client = TRY(command_client(std::move(config), operation));
  TRY(core::webdav_ensure_collection(client));
  return CommandOutput::json_text("true");
}

CommandResult webdav_backup(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // One run at a time: a second bundle over the same link would only slow
  // the first.
  const auto turn = RemoteRunTurn::try_take(RemoteService::WebDav);
  if (!turn) return std::unexpected(CommandError(std::string(kWebDavRunning)));
  const WebDavOperation operation;
  WebDavRunResult result = run_webdav_backup(state->db, state->master_key, state->app_dir,
                                             operation.token(), operation.cleanup_token());
  if (!result) return std::unexpected(CommandError(std::move(result).error()));
  base::json::JsonTextWriter out;
  out.string(*result);
  return CommandOutput::json_text(out.take());
}

CommandResult restart_webdav_sync(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const core::AppSettings settings = TRY(core::load_settings(state->db));
  restart_remote_sync(*state, state->webdav_sync_task, settings.webdav_sync_enabled,
                      settings.webdav_sync_interval_minutes, spawn_webdav_sync_task);
  return CommandOutput();
}

CommandResult get_webdav_sync_status(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  return remote_sync_status(state->db, "webdav_last_sync_time", "webdav_last_sync_status");
}

CommandResult webdav_list_backups(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  core::WebDavConfig config = TRY(core::load_webdav_config(state->db, state->master_key));
  if (config.host.empty()) return CommandOutput::json_text("[]");
  const WebDavOperation operation;
  const core::WebDavClient client = TRY(command_client(std::move(config), operation));
  const std::string home_id = TRY(core::running_home_id(state->app_dir));
  const core::RemoteOwnership judged = TRY(core::judge_remote_store(
      *core::webdav_backup_store(client), state->db, home_id, core::this_home_former_ids()));
  return CommandOutput::json_text(judged.listing_json());
}

CommandResult webdav_restore(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string name = TRY(ctx.string("fileName"));
  TRY(core::check_remote_backup_file_name(name));
  core::WebDavConfig config = TRY(load_configured_webdav(*state));
  const core::AppSettings settings = TRY(core::load_settings(state->db));
  const fs::path folder = backup_dir_of(settings, state->app_dir);
  TRY(core::create_backup_dir(folder));
  const WebDavOperation operation;
  const core::WebDavClient client = TRY(command_client(std::move(config), operation));
  // The listing's size is what the download must come to; the restored
  // home's record gets the bundle as its own.
  const std::string home_id = TRY(core::running_home_id(state->app_dir));
  const auto found = TRY(core::find_bundle_to_restore(*core::webdav_backup_store(client), state->db,
                                                      home_id, core::this_home_former_ids(), name));
  if (!found)
    return std::unexpected(
        core::CoreError::not_found("Backup " + name + " is not in the WebDAV folder"));
  return restore_downloaded_backup(
      ctx, folder, name, found->listed.size,
      [&](int fd) -> core::Result<void> { return core::webdav_download_file(client, name, fd); },
      found->row);
}

CommandResult webdav_delete_backup(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string name = TRY(ctx.string("fileName"));
  TRY(core::check_remote_backup_file_name(name));
  core::WebDavConfig config = TRY(load_configured_webdav(*state));
  const WebDavOperation operation;
  const core::WebDavClient client = TRY(command_client(std::move(config), operation));
  // This home's markers and record of it go with the bundle (another
  // home's marker names a bundle no listing has any more, which that home's
  // next run sweeps).
  const std::string home_id = TRY(core::running_home_id(state->app_dir));
  TRY(core::delete_remote_bundle(*core::webdav_backup_store(client), state->db, home_id, name));
  return CommandOutput();
}

// Answers the number of operations stopped.
CommandResult cancel_webdav_operations_command(CommandContext&) {
  base::json::JsonTextWriter out;
  out.number_unsigned(cancel_webdav_operations());
  return CommandOutput::json_text(out.take());
}

}  // namespace

std::vector<CommandSpec> webdav_commands() {
  return {
      task_command("get_webdav_config", get_webdav_config),
      task_command("save_webdav_config", save_webdav_config),
      task_command("webdav_check_connection", webdav_check_connection),
      task_command("webdav_backup", webdav_backup),
      task_command("restart_webdav_sync", restart_webdav_sync),
      task_command("get_webdav_sync_status", get_webdav_sync_status),
      task_command("webdav_list_backups", webdav_list_backups),
      task_command("webdav_restore", webdav_restore),
      task_command("webdav_delete_backup", webdav_delete_backup),
      // On the main loop: it must get through while the workers are busy.
      sync_command("cancel_webdav_operations", cancel_webdav_operations_command),
  };
}

}  // namespace tarsk::app
