#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::base::time {

// Whole seconds since 1970-01-01 UTC from the system clock.
std::int64_t now_unix_seconds();
// Milliseconds since 1970-01-01 UTC from the system clock.
std::int64_t now_unix_millis();

// Nanoseconds since 1970-01-01 UTC from the system clock.
std::int64_t now_unix_nanos();

// The UTC calendar date and time of a moment in whole Unix seconds
// (proleptic Gregorian), computed here: the C library's conversions read the
// time zone file (/etc/localtime) the first time any of them runs, even for
// UTC.
struct UtcFields {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  bool operator==(const UtcFields&) const = default;
};
UtcFields utc_fields(std::int64_t unix_seconds);

// "2026-12-17T06:02:03.045Z" for a time in Unix milliseconds.
std::string format_rfc3339_millis(std::int64_t unix_millis);
// "2026-12-17T06:02:03.045+00:00" for a time in Unix nanoseconds: the
// fraction of a second only when it is not zero, in 3, 6 or 9 digits (the
// fewest that hold it exactly), and the offset always "+00:00", never "Z".
std::string format_rfc3339_utc(std::int64_t unix_nanos);
// "2026-12-17 06:02:03", the form SQLite's CURRENT_TIMESTAMP writes.
std::string format_sqlite_utc(std::int64_t unix_seconds);

// A moment read from text: whole seconds since 1970-01-01 UTC and the
// nanoseconds of the second (0 to 999,999,999).
struct UnixTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const UnixTime&) const = default;
};

// Reads an RFC 3339 date-time: "YYYY-MM-DD", then "T", "t" or a space,
// "hh:mm:ss", an optional fraction of one or more digits (beyond nine only
// the first nine count), and "Z", "z" or an offset "+hh:mm" / "-hh:mm". The
// whole text must match; fields out of range (month 13, 31 April, hour 24,
// an offset hour above 23) give none. A leap second ":60" reads as ":59".
std::optional<UnixTime> parse_rfc3339(std::string_view text);

// Reads "YYYY-MM-DD hh:mm:ss" (the form `format_sqlite_utc` writes) as UTC;
// the whole text must match, with every field in range.
std::optional<std::int64_t> parse_sqlite_utc(std::string_view text);

// The system clock's present moment.
UnixTime now_unix_time();

// Whole seconds from `earlier` to `later`, the fraction dropped (toward
// zero); negative when `later` comes first.
std::int64_t whole_seconds_between(UnixTime earlier, UnixTime later);

}  // namespace tarsk::base::time
