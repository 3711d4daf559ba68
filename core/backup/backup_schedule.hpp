#pragma once

// When the first run of a backup loop comes, so that the rhythm of runs
// survives restarts and changes of the schedule: one interval after the
// last run, at once when that moment has passed, one whole interval from now
// when there is no usable last run.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/time.hpp"
#include "core/db.hpp"

namespace tarsk::core {

// interval − (now − last run) in whole seconds (the fraction dropped, a
// last run in the future counting as now), 0 once the interval has passed,
// the full interval without a last run.
std::uint64_t first_delay_seconds(std::uint64_t interval_seconds,
                                  std::optional<base::time::UnixTime> last_run,
                                  base::time::UnixTime now);

// The first delay of a local backup loop: the last run is the newest local
// backup's `created_at` ("%Y-%m-%d %H:%M:%S", UTC, the whole text); a failed
// listing, no backup or another form give the full interval.
std::uint64_t local_backup_first_delay(const DbPool& db, std::uint64_t interval_seconds);

// The first delay of a remote sync loop: the last run is the settings row
// `last_sync_key` read as RFC 3339 (base/time.hpp); a missing, unreadable
// or unparsable row gives the full interval.
std::uint64_t remote_sync_first_delay(const DbPool& db, std::string_view last_sync_key,
                                      std::uint64_t interval_seconds);

}  // namespace tarsk::core
