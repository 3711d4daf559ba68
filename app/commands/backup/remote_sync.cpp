/*
 * Runs a periodic remote backup until it is told to stop, and replaces the loop kept in a slot.
 * restart_remote_sync ends the old loop and, if wanted, starts another with its own copy of the
 * settings.
 */
#include "app/commands/backup/remote_sync.hpp"

#include <algorithm>
#include <chrono>

#include "app/state/app_state.hpp"
#include "base/log.hpp"

namespace tarsk::app {
namespace {

std::chrono::seconds loop_wait(std::uint64_t seconds) {
  // Waits past any real interval are as good as forever.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 40;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMax)));
}

}  // namespace

void run_remote_sync_loop(std::stop_token stop, const RemoteSyncStart& start,
                          const RemoteSyncRun& run, std::string_view log_target,
                          std::string_view label) {
  if (wait_for_stop(stop, loop_wait(start.first_delay_seconds))) return;
  for (;;) {
    const auto result = run(start, stop);
    // Checked before logging, so a run interrupted by the stop is not reported as failed.
    if (stop.stop_requested()) return;
    if (result) {
      base::log::info(log_target, "{} auto-sync completed: {}", label, *result);
    } else {
      base::log::warn(log_target, "{} auto-sync failed: {}", label, result.error());
    }
    // Widened before multiplying, as 100,000,000 minutes is 6,000,000,000 seconds, more than 32
    // bits hold. The wait starts when a run ends, so a 5-minute run every 60 minutes repeats after
    // 65.
    const std::uint64_t interval = static_cast<std::uint64_t>(start.interval_minutes) * 60;
    if (wait_for_stop(stop, loop_wait(interval))) return;
  }
}

void restart_remote_sync(AppState& state, BackgroundTaskSlot& slot, bool enabled,
                         std::uint32_t interval_minutes, const RemoteSyncLoop& loop) {
  auto held = slot.lock();
  held.stop();
  // Comes after the stop, so disabling also ends the old loop. An interval of 0 would leave no
  // pause between runs.
  if (!enabled || interval_minutes == 0) return;
  RemoteSyncStart start{state.db, state.app_dir,
                        std::make_shared<const core::MasterKey>(state.master_key.bytes()),
                        interval_minutes, static_cast<std::uint64_t>(interval_minutes) * 60};
  held.start(loop(std::move(start)));
}

}  // namespace tarsk::app
