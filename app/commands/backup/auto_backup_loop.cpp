/*
 * Runs the periodic local backup: one shared loop waits, writes a bundle, prunes and waits again,
 * and two thin entry points supply its log wording and a way to find the folder. The folder comes
 * from a callback, so one entry point looks the setting up again at every run while the other
 * resolves the value it was handed. A failed attempt is only logged, and control goes on to the
 * interval wait. The stop token is tested at both waits and right after the backup attempt.
 */
#include "app/commands/backup/auto_backup_loop.hpp"

#include "core/backup/home_identity.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <string_view>

#include "app/commands/backup/backup_runs.hpp"
#include "app/state/background_task_slot.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/path_vars.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::app {
namespace {

struct LoopVoice {
  std::string_view target;
  std::string_view created;
  bool report_cleanup = false;
};

constexpr LoopVoice kCommandLoopVoice{"tarsk_lib::commands::backup",
                                      "Auto-backup created successfully", true};
constexpr LoopVoice kStartupLoopVoice{"tarsk_lib", "Auto-backup created", false};

// The clamp must come before the cast: a count above the int64 maximum would otherwise turn into a
// negative duration.
std::chrono::seconds as_seconds(std::uint64_t seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMax)));
}

void run_backup_loop(std::stop_token stop, const AutoBackupSchedule& schedule,
                     const LoopVoice& voice, const std::function<std::filesystem::path()>& folder) {
  if (wait_for_stop(stop, as_seconds(schedule.first_delay_seconds))) return;
  while (true) {
    // The lambda gives TRY a function to return from, so a refused `begin` lands in `made` and is
    // logged like a failed write instead of leaving the loop. It also ends the life of `run`
    // before the pruning and the interval wait.
    auto made = [&]() -> core::Result<core::BackupManifest> {
      // None while a restore is staged (the program restarts soon).
      auto run = TRY(BackupRun::begin(schedule.app_dir, "local"));
      return core::create_local_backup(schedule.db, "sqlite", folder(), run.joined(stop));
    }();
    // Tested before `made`, because a stopped backup may come back as an error that would be
    // logged as a failure. A backup that finished just as the stop came is neither logged nor
    // pruned after.
    if (stop.stop_requested()) return;
    if (!made) {
      base::log::warn(voice.target, "Auto-backup failed: {}", made.error().display());
    } else {
      base::log::info(voice.target, "{}", voice.created);
      if (schedule.max_count != 0) {
        // A failed lease is turned into the result type of the pruning, so both failures reach the
        // one warning below.
        auto lease = schedule.db.acquire();
        const core::Result<std::uint32_t> pruned =
            lease ? core::prune_local_backups(**lease, schedule.max_count, core::this_home_id(),
                                              made->id)
                  : core::Result<std::uint32_t>(std::unexpected(lease.error()));
        if (!pruned && voice.report_cleanup)
          base::log::warn(voice.target, "Auto-backup cleanup failed: {}", pruned.error().display());
      }
    }
    if (wait_for_stop(stop, as_seconds(schedule.interval_seconds))) return;
  }
}

}  // namespace

std::filesystem::path backup_dir_of(const core::AppSettings& settings,
                                    const std::filesystem::path& app_dir) {
  std::optional<std::string> configured;
  if (settings.backup_dir) configured = core::expand_path_vars(*settings.backup_dir);
  return core::resolve_backup_dir(configured, app_dir);
}

std::filesystem::path current_backup_dir(const core::DbPool& db,
                                         const std::filesystem::path& app_dir) {
  auto settings = core::load_settings(db);
  if (!settings) return core::resolve_backup_dir(std::nullopt, app_dir);
  return backup_dir_of(*settings, app_dir);
}

void auto_backup_loop_task(std::stop_token stop, const AutoBackupSchedule& schedule) {
  // Capturing by reference is enough here: the loop runs to its end inside this call.
  run_backup_loop(std::move(stop), schedule, kCommandLoopVoice,
                  [&] { return current_backup_dir(schedule.db, schedule.app_dir); });
}

void startup_auto_backup_loop_task(std::stop_token stop, const AutoBackupSchedule& schedule,
                                   const std::optional<std::string>& backup_dir) {
  run_backup_loop(std::move(stop), schedule, kStartupLoopVoice,
                  [&] { return core::resolve_backup_dir(backup_dir, schedule.app_dir); });
}

}  // namespace tarsk::app
