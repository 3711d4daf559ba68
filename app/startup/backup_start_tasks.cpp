/*
 * Prepares and launches the backup work of a program start: finishing an applied restore, sweeping
 * leftovers, and filling the slots of the local and remote loops. spawn_backup_start_tasks wraps
 * each step in a closure and gives it to the worker pool, or runs it in place. The loop starters
 * share one pattern: lock the slot, leave if it is filled, read the settings, work out the first
 * delay, start. The two remote services differ only in their slot, keys and settings fields, so
 * both go through start_remote.
 */
#include "app/startup/backup_start_tasks.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/backup/auto_backup_loop.hpp"
#include "app/commands/backup/remote_sync_status.hpp"
#include "app/commands/backup/restore_outcome_commands.hpp"
#include "base/log.hpp"
#include "core/backup/backup_schedule.hpp"
#include "core/backup/backup_temporaries.hpp"
#include "core/path_vars.hpp"
#include "core/pending_restore/apply.hpp"
#include "core/pending_restore/replaced_home.hpp"
#include "core/repo/settings_store.hpp"
#include "core/storage_paths.hpp"
#include "platform/worker_pool.hpp"

namespace tarsk::app {
namespace {

// The common shape both remote services' settings are reduced to, so that start_remote need not
// know which one it serves. The defaults describe a schedule that is off.
struct RemoteSchedule {
  bool enabled = false;
  std::uint32_t interval_minutes = 0;
};

void start_remote(AppState& state, BackgroundTaskSlot& slot, std::string_view last_sync_key,
                  RemoteSchedule (*schedule_of)(const core::AppSettings&),
                  const RemoteSyncLoop& loop) {
  if (!loop) return;
  // `held` keeps the lock until the function returns, past the start at the end. Releasing it
  // earlier would let a settings command fill the slot between the check and the start.
  auto held = slot.lock();
  if (held.filled()) return;
  const auto settings = core::load_settings(state.db);
  if (!settings) return;
  const RemoteSchedule schedule = schedule_of(*settings);
  if (!schedule.enabled || schedule.interval_minutes == 0) return;
  // Widened before the multiplication, because a large 32-bit minute count times 60 would wrap. 60
  // minutes give 3600 seconds.
  const std::uint64_t interval = static_cast<std::uint64_t>(schedule.interval_minutes) * 60;
  // The loop gets a MasterKey object of its own, built from the state's bytes and held through
  // shared ownership.
  RemoteSyncStart start{
      state.db, state.app_dir, std::make_shared<const core::MasterKey>(state.master_key.bytes()),
      schedule.interval_minutes, core::remote_sync_first_delay(state.db, last_sync_key, interval)};
  held.start(loop(std::move(start)));
}

constexpr std::string_view kBackupStartTarget = "tarsk_lib";

}  // namespace

void sweep_backup_leftovers(AppState& state) {
  std::vector<std::filesystem::path> folders;
  // Unreadable settings cost only the configured folder; the other candidates are still swept.
  if (const auto settings = core::load_settings(state.db))
    folders.push_back(backup_dir_of(*settings, state.app_dir));
  folders.push_back(state.app_dir / core::kBackupsBucket);
  if (const auto root = core::documents_root()) folders.push_back(*root / core::kBackupsBucket);
  std::size_t removed = 0;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // Searches only the entries before i, so a hit means this folder was already swept. With {A,
    // A, D}, i = 1 finds index 0 and is skipped, while i = 2 finds nothing earlier and is swept.
    // Paths are compared as written, not by what they point to on disk.
    if (std::find(folders.begin(), folders.begin() + i, folders[i]) != folders.begin() + i)
      continue;
    removed += core::sweep_backup_temporaries(folders[i]);
  }
  if (removed > 0)
    base::log::info(kBackupStartTarget, "Removed {} backup temporaries left by an earlier run",
                    removed);
}

void write_replaced_home_backups(const AppHandle& app, AppState& state) {
  // The clean-up of a restore this start applied comes first: it brings
  // the replaced folders into the kept home.
  const auto last = managed<LastRestoreOutcome>(app);
  const auto outcome = last ? last->get() : std::nullopt;
  std::optional<core::pending_restore::ToldReplacedHome> told;
  // Both ids are needed to name the backup that belongs to the restore. If either is missing, or
  // nothing was applied, `told` stays empty and the clean-up runs without it.
  if (outcome && outcome->applied && outcome->restore_id && outcome->before_restore_backup_id)
    told = {*outcome->restore_id, *outcome->before_restore_backup_id};
  core::pending_restore::finish_applied_restore(state.app_dir, told);
  if (last)
    if (const auto found = core::pending_restore::read_restore_outcome(state.app_dir);
        found && found->kept && last->replace_with_kept(*found))
      announce_restore_outcome(app, *found);
  // Taken only after the clean-up, so a failure here skips the writing of the backups but not the
  // clean-up.
  auto lease = state.db.acquire();
  if (!lease) {
    base::log::error(kBackupStartTarget, "Could not write the backups of replaced homes: {}",
                     lease.error().display());
    return;
  }
  (void)core::pending_restore::write_kept_replaced_homes(state.app_dir, **lease);
  // A backup the clean-up could not name is named once written.
  if (last)
    if (const auto found = core::pending_restore::read_restore_outcome(state.app_dir);
        found && last->replace_with_kept(*found))
      announce_restore_outcome(app, *found);
}

void start_auto_backup(AppState& state) {
  auto held = state.auto_backup_task.lock();
  if (held.filled()) return;
  const auto settings = core::load_settings(state.db);
  if (!settings) return;
  if (!settings->auto_backup_enabled || settings->auto_backup_interval_hours == 0) return;
  std::optional<std::string> backup_dir;
  if (settings->backup_dir) backup_dir = core::expand_path_vars(*settings->backup_dir);
  // The first delay is filled in afterwards because it is computed from this record's own
  // interval: 24 hours become 86400 seconds, and that figure goes to local_backup_first_delay.
  AutoBackupSchedule schedule{
      state.db, state.app_dir,
      static_cast<std::uint64_t>(settings->auto_backup_interval_hours) * 3600, 0,
      settings->auto_backup_max_count};
  schedule.first_delay_seconds =
      core::local_backup_first_delay(state.db, schedule.interval_seconds);
  // Captured by value, since the loop goes on after these locals are gone.
  held.start([schedule, backup_dir](std::stop_token stop) {
    startup_auto_backup_loop_task(stop, schedule, backup_dir);
  });
}

void start_webdav_sync(AppState& state, const RemoteSyncLoop& loop) {
  // Comes before any check of the schedule, so it also runs when the sync is switched off or
  // `loop` is null, and before a new loop could begin a run.
  record_interrupted_remote_run(state.db, "webdav", "WebDAV");
  start_remote(
      state, state.webdav_sync_task, "webdav_last_sync_time",
      [](const core::AppSettings& s) {
        return RemoteSchedule{s.webdav_sync_enabled, s.webdav_sync_interval_minutes};
      },
      loop);
}

void start_s3_sync(AppState& state, const RemoteSyncLoop& loop) {
  record_interrupted_remote_run(state.db, "s3", "S3");
  start_remote(
      state, state.s3_sync_task, "s3_last_sync_time",
      [](const core::AppSettings& s) {
        return RemoteSchedule{s.s3_sync_enabled, s.s3_sync_interval_minutes};
      },
      loop);
}

void spawn_backup_start_tasks(const AppHandle& app, const std::shared_ptr<AppState>& state,
                              RemoteSyncLoops loops) {
  // Each closure owns a shared_ptr to the state, which keeps the AppState alive for a task that
  // runs after this function has returned.
  std::function<void()> tasks[] = {
      [app, state] { write_replaced_home_backups(app, *state); },
      [state] { sweep_backup_leftovers(*state); },
      [state] { start_auto_backup(*state); },
      [state, loop = std::move(loops.webdav)] { start_webdav_sync(*state, loop); },
      [state, loop = std::move(loops.s3)] { start_s3_sync(*state, loop); },
  };
  for (auto& task : tasks) {
    // Without a pool each task ends before the next begins. With one, only the order of spawning
    // is set here, so no task may count on an earlier one being finished.
    if (app.workers == nullptr) {
      task();
    } else {
      app.workers->spawn(std::move(task));  // refused only once the program is ending
    }
  }
}

}  // namespace tarsk::app
