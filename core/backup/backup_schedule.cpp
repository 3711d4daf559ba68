/*
 * Works out how long a backup loop waits before its first run. Both database lookups reduce to an
 * optional last-run time and share one calculation; a failed lookup leaves the time empty and is
 * not reported.
 */
#include "core/backup/backup_schedule.hpp"

#include "core/backup/local_backup_store.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::core {

std::uint64_t first_delay_seconds(std::uint64_t interval_seconds,
                                  std::optional<base::time::UnixTime> last_run,
                                  base::time::UnixTime now) {
  if (!last_run) return interval_seconds;
  const std::int64_t elapsed = base::time::whole_seconds_between(*last_run, now);
  const std::uint64_t passed = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  // Compared before subtracting because both values are unsigned: 3600 − 7200 would wrap to a huge
  // delay instead of giving 0.
  return passed < interval_seconds ? interval_seconds - passed : 0;
}

std::uint64_t local_backup_first_delay(const DbPool& db, std::uint64_t interval_seconds) {
  std::optional<base::time::UnixTime> last_run;
  if (auto lease = db.acquire()) {
    if (auto backups = list_backup_manifests(**lease); backups && !backups->empty()) {
      // Only the front manifest is tried, so the listing must put the newest first. If its time
      // does not parse, no older one is used.
      if (auto created = base::time::parse_sqlite_utc(backups->front().created_at))
        last_run = base::time::UnixTime{*created, 0};
    }
  }
  return first_delay_seconds(interval_seconds, last_run, base::time::now_unix_time());
}

std::uint64_t remote_sync_first_delay(const DbPool& db, std::string_view last_sync_key,
                                      std::uint64_t interval_seconds) {
  std::optional<base::time::UnixTime> last_run;
  if (auto row = get_setting(db, last_sync_key); row && *row)
    last_run = base::time::parse_rfc3339(**row);
  return first_delay_seconds(interval_seconds, last_run, base::time::now_unix_time());
}

}  // namespace tarsk::core
