/*
 * Exposes S3 backup to the command dispatcher: configuration, connection check, backup, the sync
 * loop, listing, restore, deletion and cancelling. Commands that reach the bucket create a
 * RemoteOperation first and build their client from its tokens, which is how cancel_s3_operations
 * gets at them. Listing, restore and deletion also pass the home's id to the remote store code,
 * which needs it to tell this home's bundles from others. Apart from the connection check, which
 * tests the configuration it is handed, they work from the stored one.
 */
#include "app/commands/s3/s3_commands.hpp"

#include <filesystem>

#include "app/commands/backup/auto_backup_loop.hpp"
#include "app/commands/backup/download_file.hpp"
#include "app/commands/backup/remote_operations.hpp"
#include "app/commands/backup/remote_sync.hpp"
#include "app/commands/backup/remote_sync_status.hpp"
#include "app/commands/s3/s3_backup_run.hpp"
#include "app/commands/s3/s3_sync.hpp"
#include "app/state/app_state.hpp"
#include "base/json/writer.hpp"
#include "base/unicode.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/backup/remote_stores.hpp"
#include "core/backup/s3_client.hpp"
#include "core/repo/remote_backup_settings.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;

CommandResult get_s3_config(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // Loading takes the master key as well as the database, and saving below does the same, so both
  // must use the key of the same state.
  const core::S3Config config = TRY(core::load_s3_config(state->db, state->master_key));
  base::json::JsonTextWriter out;
  core::write_s3_config(out, config);
  return CommandOutput::json_text(out.take());
}

CommandResult save_s3_config(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const core::S3Config config = TRY(ctx.read("config", core::read_s3_config));
  TRY(core::save_s3_config(state->db, state->master_key, config));
  return CommandOutput();
}

// A client for one command, stopped by `cancel_s3_operations`.
core::Result<core::S3BackupClient> command_client(core::S3Config config,
                                                  const RemoteOperation& operation) {
  // The client works with the operation's tokens, so callers keep the operation in a local
  // declared before the client, which makes it outlive the client.
  return core::build_s3_client(std::move(config), operation.token(), s3_client_tuning(),
                               operation.cleanup_token());
}

// Checks the configuration in the arguments, not the stored one, so values can be tried before
// they are saved. It needs no application state.
CommandResult s3_check_connection(CommandContext& ctx) {
  core::S3Config config = TRY(ctx.read("config", core::read_s3_config));
  const RemoteOperation operation(RemoteService::S3);
  const core::S3BackupClient client = TRY(command_client(std::move(config), operation));
  TRY(core::s3_check_bucket(client, "HeadBucket"));
  // The answer is true or an error; false is never returned.
  return CommandOutput::json_text("true");
}

CommandResult s3_backup(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // One run at a time: a second bundle over the same link would only slow
  // the first.
  const auto turn = RemoteRunTurn::try_take(RemoteService::S3);
  if (!turn) return std::unexpected(CommandError(std::string(kS3Running)));
  const RemoteOperation operation(RemoteService::S3);
  // Blocks this worker for the whole run; the operation's tokens are what lets a cancel reach it.
  S3RunResult result =
      run_s3_backup(state->db, state->master_key, state->app_dir, operation.token(),
                    s3_client_tuning(), operation.cleanup_token());
  // The run's error is already a finished text and goes to the caller unchanged.
  if (!result) return std::unexpected(CommandError(std::move(result).error()));
  base::json::JsonTextWriter out;
  // The writer quotes and escapes the file name, which makes it a JSON string.
  out.string(*result);
  return CommandOutput::json_text(out.take());
}

// Reads the settings afresh, so a change to the switch or the interval takes effect once it has
// been saved and this command is called.
CommandResult restart_s3_sync(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const core::AppSettings settings = TRY(core::load_settings(state->db));
  // The task slot in the state belongs to S3, and spawn_s3_sync_task is handed over as the
  // function that starts its loop.
  restart_remote_sync(*state, state->s3_sync_task, settings.s3_sync_enabled,
                      settings.s3_sync_interval_minutes, spawn_s3_sync_task);
  return CommandOutput();
}

CommandResult get_s3_sync_status(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // The two keys are the ones a recorded run writes, whether s3_backup or the loop started it.
  return remote_sync_status(state->db, "s3_last_sync_time", "s3_last_sync_status");
}

CommandResult s3_list_backups(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  core::S3Config config = TRY(core::load_s3_config(state->db, state->master_key));
  // Without a bucket there is nothing to list, so the answer is an empty list, where a backup run
  // would fail with "S3 is not configured". No client is built.
  if (base::unicode::trim_white_space(config.bucket).empty()) {
    return CommandOutput::json_text("[]");
  }
  const RemoteOperation operation(RemoteService::S3);
  const core::S3BackupClient client = TRY(command_client(std::move(config), operation));
  const std::string home_id = TRY(core::running_home_id(state->app_dir));
  // Judging the store reads the bucket and this home's record together; the listing is built from
  // that judgement and not from the raw object names.
  const core::RemoteOwnership judged = TRY(core::judge_remote_store(
      *core::s3_backup_store(client), state->db, home_id, core::this_home_former_ids()));
  return CommandOutput::json_text(judged.listing_json());
}

// Works from the cheap checks to the costly ones: the name, then the stored configuration and the
// local folder, and only then the bucket. A bad name or a folder that cannot be created fails
// before any request is made.
CommandResult s3_restore(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string name = TRY(ctx.string("fileName"));
  // The name comes from the caller and goes into an object name and the restore, so it is checked
  // before anything uses it.
  TRY(core::check_remote_backup_file_name(name, core::kS3NameForbidden));
  core::S3Config config = TRY(core::load_s3_config(state->db, state->master_key));
  const core::AppSettings settings = TRY(core::load_settings(state->db));
  const fs::path folder = backup_dir_of(settings, state->app_dir);
  TRY(core::create_backup_dir(folder));
  const RemoteOperation operation(RemoteService::S3);
  const core::S3BackupClient client = TRY(command_client(std::move(config), operation));
  // The listing's size is what the download must come to; the restored
  // home's record gets the bundle as its own.
  const std::string home_id = TRY(core::running_home_id(state->app_dir));
  const auto found = TRY(core::find_bundle_to_restore(*core::s3_backup_store(client), state->db,
                                                      home_id, core::this_home_former_ids(), name));
  // An empty result means the lookup worked but no such bundle is listed, which is told apart from
  // a failed lookup, already returned by TRY.
  if (!found)
    return std::unexpected(
        core::CoreError::not_found("Backup " + name + " is not under the S3 prefix"));
  // The shared restore code is given the way to fetch the file as a callback that writes to the
  // descriptor it receives, so nothing in it depends on S3.
  return restore_downloaded_backup(
      ctx, folder, name, found->listed.size,
      [&](int fd) -> core::Result<void> {
        return core::s3_download_backup_object(client, name, fd);
      },
      found->row);
}

CommandResult s3_delete_backup(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string name = TRY(ctx.string("fileName"));
  // The restore's rule: ".." would otherwise reach the bucket itself (the
  // URL's dot segments are resolved), "" and "." the prefix's folder.
  TRY(core::check_remote_backup_file_name(name, core::kS3NameForbidden));
  core::S3Config config = TRY(core::load_s3_config(state->db, state->master_key));
  const RemoteOperation operation(RemoteService::S3);
  const core::S3BackupClient client = TRY(command_client(std::move(config), operation));
  // This home's markers and record of it go with the bundle (another
  // home's marker names a bundle no listing has any more, which that home's
  // next run sweeps).
  const std::string home_id = TRY(core::running_home_id(state->app_dir));
  // One call removes the bundle together with what belongs to it; deleting the object alone would
  // leave its marker and record behind.
  TRY(core::delete_remote_bundle(*core::s3_backup_store(client), state->db, home_id, name));
  return CommandOutput();
}

// Answers the number of operations stopped.
CommandResult cancel_s3_operations_command(CommandContext&) {
  // Takes neither a run turn nor an operation of its own, so it works while a backup holds the
  // turn and does not count itself.
  base::json::JsonTextWriter out;
  out.number_unsigned(cancel_remote_operations(RemoteService::S3));
  return CommandOutput::json_text(out.take());
}

}  // namespace

// Names and handlers of the S3 commands. The mode is chosen here, not in the handler, so a handler
// that waits on the network must stay a task command or it would block the main loop.
std::vector<CommandSpec> s3_commands() {
  return {
      task_command("get_s3_config", get_s3_config),
      task_command("save_s3_config", save_s3_config),
      task_command("s3_check_connection", s3_check_connection),
      task_command("s3_backup", s3_backup),
      task_command("restart_s3_sync", restart_s3_sync),
      task_command("get_s3_sync_status", get_s3_sync_status),
      task_command("s3_list_backups", s3_list_backups),
      task_command("s3_restore", s3_restore),
      task_command("s3_delete_backup", s3_delete_backup),
      // On the main loop: it must get through while the workers are busy.
      sync_command("cancel_s3_operations", cancel_s3_operations_command),
  };
}

}  // namespace tarsk::app
