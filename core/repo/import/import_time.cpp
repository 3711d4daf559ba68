#include "core/repo/import/import_time.hpp"

#include <algorithm>
#include <ctime>

namespace tarsk::core {

namespace {

struct WallClock {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Reads "YYYY-MM-DD?HH:MM:SS[.fraction]" where ? is one of `separators`;
// `end` is where the text after it begins.
std::optional<WallClock> read_wall_clock(std::string_view s, std::string_view separators,
                                         std::size_t& end) {
  auto digits = [&](std::size_t pos, std::size_t count) -> std::optional<unsigned> {
    if (pos + count > s.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return value;
  };
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || separators.find(s[10]) == std::string_view::npos ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] ||
      (*month == 2 && *day == 29 && !leap) || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  end = pos;
  // A leap second reads as the last second of its minute.
  return WallClock{*year, *month, *day, *hour, *minute, *second == 60 ? 59u : *second};
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> rfc3339_unix_seconds(std::string_view s) {
  std::size_t pos = 0;
  const auto clock = read_wall_clock(s, "Tt ", pos);
  if (!clock) return std::nullopt;
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 <= s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    auto two = [&](std::size_t at) -> int {
      if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return -1;
      return (s[at] - '0') * 10 + (s[at + 1] - '0');
    };
    const int hours = two(pos + 1), minutes = two(pos + 4);
    if (hours < 0 || minutes < 0 || hours > 23 || minutes > 59) return std::nullopt;
    offset = (s[pos] == '-' ? -1 : 1) * static_cast<std::int64_t>(hours * 3600 + minutes * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return days_from_civil(clock->year, clock->month, clock->day) * 86400 + clock->hour * 3600 +
         clock->minute * 60 + clock->second - offset;
}

std::optional<std::int64_t> local_wall_clock_seconds(std::string_view s) {
  std::size_t pos = 0;
  const auto clock = read_wall_clock(s, "T", pos);
  if (!clock || pos != s.size()) return std::nullopt;
  // The wall clock read as if it were UTC: an instant t shows it exactly when
  // t plus the zone's offset at t is this. No zone is ever a day or more from
  // UTC, so the offsets in effect a day before and a day after it, and at it,
  // are every offset an answer can have (a zone changes its offset at most
  // once within two days). Each is tried, and read back as mktime would be,
  // without the look at the zone's file that mktime makes at every call.
  const std::int64_t wall = days_from_civil(clock->year, clock->month, clock->day) * 86400 +
                            clock->hour * 3600 + clock->minute * 60 + clock->second;
  auto local_at = [](std::int64_t seconds, std::tm& out) {
    const auto instant = static_cast<std::time_t>(seconds);
    return localtime_r(&instant, &out) != nullptr;
  };
  std::optional<std::int64_t> earliest;
  std::int64_t tried[3];
  std::size_t count = 0;
  for (const std::int64_t probe : {wall - 86400, wall, wall + 86400}) {
    std::tm at{};
    if (!local_at(probe, at)) continue;
    const std::int64_t instant = wall - at.tm_gmtoff;
    if (std::find(tried, tried + count, instant) != tried + count) continue;
    tried[count++] = instant;
    std::tm back{};
    if (!local_at(instant, back)) continue;
    if (back.tm_year != static_cast<int>(clock->year) - 1900 ||
        back.tm_mon != static_cast<int>(clock->month) - 1 ||
        back.tm_mday != static_cast<int>(clock->day) ||
        back.tm_hour != static_cast<int>(clock->hour) ||
        back.tm_min != static_cast<int>(clock->minute) ||
        back.tm_sec != static_cast<int>(clock->second)) {
      continue;
    }
    if (!earliest || instant < *earliest) earliest = instant;
  }
  return earliest;
}

std::vector<std::int64_t> thread_stamps(std::span<const std::optional<std::int64_t>> times,
                                        std::int64_t fallback) {
  std::int64_t stamp = fallback;
  for (const auto& time : times) {
    if (time) {
      stamp = *time;
      break;
    }
  }
  std::vector<std::int64_t> stamps;
  stamps.reserve(times.size());
  for (const auto& time : times) {
    if (time && *time > stamp) stamp = *time;
    stamps.push_back(stamp);
  }
  return stamps;
}

}  // namespace tarsk::core
