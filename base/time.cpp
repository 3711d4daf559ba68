/*
 * Converts between counts since the epoch and calendar text, doing the calendar arithmetic on
 * integers. The formatters split off the fraction with floor_div where there is one and take their
 * fields from utc_fields. Both parsers go through read_date_time, which checks the fields, hands
 * them to days_from_civil and leaves the cursor where the caller reads on. days_from_civil and
 * utc_fields are inverses built on the same March-based eras, so their constants must change
 * together.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace tarsk::base::time {
namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so the leap day comes last in a
  // year: 2024-02-29 is worked out with y = 2023.
  y -= m <= 2;
  // Rounds down for negative years too: y = -1 gives era -1 and a year of era of 399, never a
  // negative one.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. The fraction yields the month starts 0, 31, 61 and so on; 1 January gives
  // (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01:
  // 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Reads exactly `width` decimal digits at `pos`, advancing it.
std::optional<unsigned> fixed_digits(std::string_view text, std::size_t& pos, std::size_t width) {
  // The subtraction is unsigned and relies on pos <= text.size(). On failure `pos` stays where it
  // was.
  if (text.size() - pos < width) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  pos += width;
  return value;
}

bool take(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DD", a separator accepted by `separator`, then "hh:mm:ss": the
// seconds since the epoch of that wall-clock time read as UTC.
template <typename Separator>
std::optional<std::int64_t> read_date_time(std::string_view text, std::size_t& pos,
                                           Separator separator) {
  const auto year = fixed_digits(text, pos, 4);
  if (!year || !take(text, pos, '-')) return std::nullopt;
  const auto month = fixed_digits(text, pos, 2);
  if (!month || !take(text, pos, '-')) return std::nullopt;
  const auto day = fixed_digits(text, pos, 2);
  // The bounds test must precede the read. The separator is consumed even when refused, which does
  // no harm as the whole read then fails.
  if (!day || pos >= text.size() || !separator(text[pos++])) return std::nullopt;
  const auto hour = fixed_digits(text, pos, 2);
  if (!hour || !take(text, pos, ':')) return std::nullopt;
  const auto minute = fixed_digits(text, pos, 2);
  if (!minute || !take(text, pos, ':')) return std::nullopt;
  const auto second = fixed_digits(text, pos, 2);
  if (!second) return std::nullopt;
  // The month is tested before days_in_month uses it as an index; the short circuit keeps that
  // order.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const unsigned whole_second = *second == 60 ? 59 : *second;
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + whole_second;
}

// Division rounding down where `/` truncates: -1 by 1000 gives -1, not 0, which leaves a remainder
// of 999. With a positive divisor the remainder is never negative, so moments before 1970 split
// correctly.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::int64_t now_unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t now_unix_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

UtcFields utc_fields(std::int64_t unix_seconds) {
  // Days to the civil date, counted in eras of 400 years from 0000-03-01.
  const std::int64_t days = floor_div(unix_seconds, 86400);
  const std::int64_t rest = unix_seconds - days * 86400;
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = floor_div(shifted, 146097);
  const auto doe = static_cast<unsigned>(shifted - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era: 146096 gives 145999 / 365 = 399, where 400 would come out without it.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The month counted from March as 0, so 10 and 11 are January and February and belong to the
  // next calendar year. Day 306 gives mp = 10, hence 1 January.
  const unsigned mp = (5 * doy + 2) / 153;
  UtcFields out;
  out.day = doy - (153 * mp + 2) / 5 + 1;
  out.month = mp < 10 ? mp + 3 : mp - 9;
  out.year = static_cast<std::int64_t>(yoe) + era * 400 + (out.month <= 2 ? 1 : 0);
  out.hour = static_cast<unsigned>(rest / 3600);
  out.minute = static_cast<unsigned>(rest / 60 % 60);
  out.second = static_cast<unsigned>(rest % 60);
  return out;
}

std::int64_t now_unix_nanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::string format_rfc3339_utc(std::int64_t unix_nanos) {
  const std::int64_t secs = floor_div(unix_nanos, 1'000'000'000);
  const std::int64_t nanos = unix_nanos - secs * 1'000'000'000;
  const UtcFields p = utc_fields(secs);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day,
                                p.hour, p.minute, p.second);
  // Tries the shortest exact form first: 45,000,000 gives ".045", while 45,100,000 needs
  // ".045100".
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

std::string format_rfc3339_millis(std::int64_t unix_millis) {
  std::int64_t secs = floor_div(unix_millis, 1000);
  std::int64_t millis = unix_millis - secs * 1000;
  const UtcFields p = utc_fields(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", p.year, p.month, p.day, p.hour,
                     p.minute, p.second, millis);
}

std::string format_sqlite_utc(std::int64_t unix_seconds) {
  const UtcFields p = utc_fields(unix_seconds);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour,
                     p.minute, p.second);
}

std::optional<UnixTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  const auto local =
      read_date_time(text, pos, [](char c) { return c == 'T' || c == 't' || c == ' '; });
  if (!local) return std::nullopt;
  std::uint32_t nanos = 0;
  if (take(text, pos, '.')) {
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Nine digits reach at most 999,999,999, which fits 32 bits; later digits are skipped but
      // must still be digits.
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" is multiplied by ten eight times to
    // 500,000,000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  // The offset is mandatory, so text ending here is refused.
  if (pos >= text.size()) return std::nullopt;
  std::int64_t offset = 0;
  const char sign = text[pos++];
  if (sign == '+' || sign == '-') {
    const auto hours = fixed_digits(text, pos, 2);
    if (!hours || *hours > 23 || !take(text, pos, ':')) return std::nullopt;
    const auto minutes = fixed_digits(text, pos, 2);
    if (!minutes || *minutes > 59) return std::nullopt;
    offset = (*hours * 60 + *minutes) * 60;
    if (sign == '-') offset = -offset;
  } else if (sign != 'Z' && sign != 'z') {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 08:32:03+02:30 is
  // 06:02:03 UTC. The fraction is unaffected and counts forward even before 1970.
  return UnixTime{*local - offset, nanos};
}

std::optional<std::int64_t> parse_sqlite_utc(std::string_view text) {
  std::size_t pos = 0;
  auto seconds = read_date_time(text, pos, [](char c) { return c == ' '; });
  if (!seconds || pos != text.size()) return std::nullopt;
  return seconds;
}

UnixTime now_unix_time() {
  // One clock reading supplies both parts, so they cannot come from different seconds.
  const std::int64_t nanos = now_unix_nanos();
  const std::int64_t seconds = floor_div(nanos, 1'000'000'000);
  return {seconds, static_cast<std::uint32_t>(nanos - seconds * 1'000'000'000)};
}

std::int64_t whole_seconds_between(UnixTime earlier, UnixTime later) {
  std::int64_t seconds = later.seconds - earlier.seconds;
  // Truncation toward zero of (seconds + (later.nanos - earlier.nanos) / 1e9).
  if (seconds > 0 && later.nanos < earlier.nanos) --seconds;
  // Mirror case for a negative span: from 12.1 to 10.9 the seconds differ by -2, but only one
  // whole second lies between, so -1.
  if (seconds < 0 && later.nanos > earlier.nanos) ++seconds;
  return seconds;
}

}  // namespace tarsk::base::time
