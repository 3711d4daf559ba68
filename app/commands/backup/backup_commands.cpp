/*
 * Implements the local backup commands on top of the settings store, the manifest rows and the
 * backup store. The handlers take the application state and their arguments first and return at
 * the first failing TRY, so a bad argument is refused before anything is written. Creating and
 * listing share one manifest writer, which also tells whose backup a row is. Restoring only checks
 * the row and hands its file to the staging step, while updating the settings also replaces the
 * running loop under the lock of its slot.
 */
#include "app/commands/backup/backup_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "app/commands/backup/adopt_backups.hpp"
#include "app/commands/backup/auto_backup_loop.hpp"
#include "app/commands/backup/backup_restore.hpp"
#include "app/commands/backup/backup_runs.hpp"
#include "app/state/app_state.hpp"
#include "base/json/read.hpp"
#include "base/json/writer.hpp"
#include "core/backup/backup_schedule.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/path_vars.hpp"
#include "core/repo/settings_store.hpp"
#include "core/storage_paths.hpp"
#include "core/types/auto_backup_settings.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;

// `owner`: "this" for a backup of this home's (which its keep prunes),
// "inherited" for one a copy or a restore brought with the database (the
// history of the home that wrote it, `homeId`, null when not known).
void write_manifest(base::json::JsonTextWriter& out, const core::BackupManifest& backup) {
  const std::optional<std::string> home = core::this_home_id();
  out.begin_object();
  out.key("id");
  out.string(backup.id);
  out.key("version");
  out.string(backup.version);
  out.key("createdAt");
  out.string(backup.created_at);
  out.key("encrypted");
  out.boolean(backup.encrypted);
  out.key("checksum");
  out.string(backup.checksum);
  out.key("objectCountsJson");
  out.string(backup.object_counts_json);
  out.key("sourceAppVersion");
  out.string(backup.source_app_version);
  out.key("filePath");
  if (backup.file_path) {
    out.string(*backup.file_path);
  } else {
    out.null();
  }
  out.key("fileSize");
  out.number_integer(backup.file_size);
  out.key("owner");
  // Both sides are optionals, so two absent ids are equal: a row without a home id counts as
  // "this" only while this home has no id either. Once the home has one, such a row is shown as
  // "inherited".
  out.string(backup.home_id == home ? "this" : "inherited");
  out.key("homeId");
  // An empty id is written as null just like an absent one, although the comparison above saw the
  // raw value.
  if (backup.home_id && !backup.home_id->empty()) {
    out.string(*backup.home_id);
  } else {
    out.null();
  }
  out.end_object();
}

CommandResult create_backup(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string format = TRY(ctx.string("format"));
  const core::AppSettings settings = TRY(core::load_settings(state->db));
  const fs::path folder = backup_dir_of(settings, state->app_dir);
  // `run` stays alive until the command returns, so it covers the whole write. The command has no
  // stop of its own and therefore passes an empty token to `joined`.
  auto run = TRY(BackupRun::begin(state->app_dir, "local"));
  auto made = core::create_local_backup(state->db, format, folder, run.joined({}));
  // Has to come before the TRY below, which would answer with the store's own error instead of
  // this text. A backup that was completed is still answered as a success, as `made` is looked at
  // first.
  if (!made && run.cut_by_restore())
    return std::unexpected(CommandError(std::string(kBackupCutByRestore)));
  const core::BackupManifest backup = TRY(std::move(made));
  base::json::JsonTextWriter out;
  write_manifest(out, backup);
  return CommandOutput::json_text(out.take());
}

CommandResult list_backups(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto conn = TRY(state->db.acquire());
  const auto backups = TRY(core::list_backup_manifests(*conn));
  base::json::JsonTextWriter out;
  out.begin_array();
  for (const auto& backup : backups) write_manifest(out, backup);
  out.end_array();
  return CommandOutput::json_text(out.take());
}

CommandResult restore_backup(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("backupId"));
  // Declared outside the block so that the row outlives the connection, which is given back before
  // the staging starts.
  core::BackupManifest backup;
  {
    auto conn = TRY(state->db.acquire());
    backup = TRY(core::get_backup_manifest(*conn, id));
  }
  // The match is exact, so a row whose version reads "SQLite" is refused too. It comes before the
  // file check: a row failing both gets this text.
  if (backup.version != "sqlite")
    return std::unexpected(CommandError("Only SQLite backups can be restored directly"));
  if (!backup.file_path) return std::unexpected(CommandError("Backup file path not available"));
  const fs::path bundle(*backup.file_path);
  const fs::path fallback_root = TRY(core::default_documents_dir());
  auto context = TRY(staging_context(*state));
  // Staging checks its copy of the file against the row.
  context.expected_source =
      core::pending_restore::ExpectedSource{backup.file_size, backup.checksum};
  // A failed `stage` returns from the TRY below, so `answer_staged_restore` is reached only with
  // the id of a staged restore.
  const auto restore = backup_restore(ctx.app());
  const std::string restore_id =
      TRY(restore->stage(bundle, state->app_dir, fallback_root, context));
  return answer_staged_restore(ctx, *restore, restore_id);
}

CommandResult delete_backup(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("backupId"));
  auto conn = TRY(state->db.acquire());
  TRY(core::delete_backup_entry(*conn, id));
  return CommandOutput();
}

CommandResult batch_delete_backups(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const auto ids = TRY(ctx.string_list("backupIds"));
  // An empty list succeeds without taking a connection.
  if (ids.empty()) return CommandOutput();
  auto conn = TRY(state->db.acquire());
  // No transaction spans the loop. For the ids a, x, b with x unknown, a is deleted, x ends the
  // command with its error and b is not reached. An id listed twice fails at its second turn, when
  // its row is gone.
  for (const std::string& id : ids) TRY(core::delete_backup_entry(*conn, id));
  return CommandOutput();
}

CommandResult get_backup_settings(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const core::AppSettings settings = TRY(core::load_settings(state->db));
  core::AutoBackupSettings shown;
  shown.enabled = settings.auto_backup_enabled;
  shown.interval_hours = settings.auto_backup_interval_hours;
  shown.max_count = settings.auto_backup_max_count;
  // Only an absent setting is replaced by the default folder here. An empty one is shown as empty,
  // though backups then go to that same default folder.
  shown.backup_dir = settings.backup_dir ? core::expand_path_vars(*settings.backup_dir)
                                         : (state->app_dir / core::kBackupsBucket).string();
  return CommandOutput::json_text(core::auto_backup_settings_json(shown));
}

CommandResult update_backup_settings(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const core::AutoBackupSettings wanted =
      TRY(ctx.read("backupSettings", core::read_auto_backup_settings));
  // The stored settings are loaded and four fields changed, because the whole object is stored
  // again: one built afresh would reset the unrelated settings to their defaults.
  core::AppSettings settings = TRY(core::load_settings(state->db));
  settings.auto_backup_enabled = wanted.enabled;
  settings.auto_backup_interval_hours = wanted.interval_hours;
  settings.auto_backup_max_count = wanted.max_count;
  // Stored in portable form: a folder `mine` under the documents root becomes
  // `{{DOCUMENTS}}/mine`. An empty text stays present and is not turned into an absent setting.
  settings.backup_dir =
      wanted.backup_dir ? std::optional<std::string>(core::make_portable_path(*wanted.backup_dir))
                        : std::nullopt;
  TRY(core::store_settings(state->db, settings));

  // After the settings are stored: a start-up scheduler holding the lock now
  // has read them or will, and whichever of us comes last leaves its loop.
  auto slot = state->auto_backup_task.lock();
  // Stopping comes before the condition, so a disabled schedule or a zero interval leaves the slot
  // empty. The lock is held until the command returns, so no other update can come between this
  // stop and the start below.
  slot.stop();
  if (wanted.enabled && wanted.interval_hours != 0) {
    // The cast must precede the multiplication: from 1193047 hours on, the seconds (4294969200) no
    // longer fit in 32 bits. The first delay is set to 0 for now, since computing it needs the
    // finished interval.
    AutoBackupSchedule schedule{state->db, state->app_dir,
                                static_cast<std::uint64_t>(wanted.interval_hours) * 3600, 0,
                                wanted.max_count};
    schedule.first_delay_seconds =
        core::local_backup_first_delay(state->db, schedule.interval_seconds);
    // The schedule is captured by copy because the loop goes on after this command has returned.
    slot.start([schedule](std::stop_token stop) { auto_backup_loop_task(stop, schedule); });
  }
  return CommandOutput();
}

}  // namespace

std::vector<CommandSpec> backup_commands() {
  return {
      task_command("create_backup", create_backup),
      task_command("list_backups", list_backups),
      task_command("restore_backup", restore_backup),
      task_command("delete_backup", delete_backup),
      task_command("batch_delete_backups", batch_delete_backups),
      task_command("get_backup_settings", get_backup_settings),
      task_command("update_backup_settings", update_backup_settings),
      adopt_former_backups_command(),
  };
}

}  // namespace tarsk::app
