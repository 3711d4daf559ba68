#pragma once

#include <cstdint>
#include <string>

namespace tarsk::base::time {

// Whole seconds since 1970-01-01 UTC from the system clock.
std::int64_t now_unix_seconds();
// Milliseconds since 1970-01-01 UTC from the system clock.
std::int64_t now_unix_millis();

// Nanoseconds since 1970-01-01 UTC from the system clock.
std::int64_t now_unix_nanos();

// "2026-12-17T06:02:03.045Z" for a time in Unix milliseconds.
std::string format_rfc3339_millis(std::int64_t unix_millis);
// "2026-12-17T06:02:03.045+00:00" for a time in Unix nanoseconds: the
// fraction of a second only when it is not zero, in 3, 6 or 9 digits (the
// fewest that hold it exactly), and the offset always "+00:00", never "Z".
std::string format_rfc3339_utc(std::int64_t unix_nanos);
// "2026-12-17 06:02:03", the form SQLite's CURRENT_TIMESTAMP writes.
std::string format_sqlite_utc(std::int64_t unix_seconds);

}  // namespace tarsk::base::time
