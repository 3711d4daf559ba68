#pragma once

#include <cstdint>
#include <string>

namespace tarsk::base::time {

// Whole seconds since 1970-01-01 UTC from the system clock.
std::int64_t now_unix_seconds();
// Milliseconds since 1970-01-01 UTC from the system clock.
std::int64_t now_unix_millis();

// "2026-12-17T06:02:03.045Z" for a time in Unix milliseconds.
std::string format_rfc3339_millis(std::int64_t unix_millis);
// "2026-12-17 06:02:03", the form SQLite's CURRENT_TIMESTAMP writes.
std::string format_sqlite_utc(std::int64_t unix_seconds);

}  // namespace tarsk::base::time
