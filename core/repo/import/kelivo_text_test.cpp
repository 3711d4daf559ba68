#include "core/repo/import/kelivo_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/scoped_env.hpp"

namespace tarsk::core {
namespace {

TEST(KelivoText, MimeTypes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.JPEG", "image/jpeg"},
      {"README", "application/octet-stream"},
      {".md", "application/octet-stream"},
      {"notes.md", "text/markdown"},
      {"dir.png/file", "application/octet-stream"},
      {"C:\\x\\cat.PnG", "image/png"},
      {"archive.tar.", "application/octet-stream"},
      {"r.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"bad.\xFFpng", "application/octet-stream"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(kelivo_mime_type(name), mime) << name;
}

TEST(KelivoText, TimestampsInEveryForm) {
  const std::pair<std::optional<std::string>, std::optional<std::int64_t>> cases[] = {
      {"1704164645", 1704164645},
      {" 1704164645000 ", 1704164645},
      {"10000000000", 10000000000},
      {"-5", -5},
      {"+7", 7},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"2024-01-02T03:04:05Z", 1704164645},
      {"2024-01-02T03:04:05.25+01:00", 1704161045},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(parse_kelivo_timestamp(text), seconds) << text.value_or("(none)");
  }
}

TEST(KelivoText, LocalWallClockTimesInBerlin) {
  testing::ScopedEnv tz("TZ", "Europe/Berlin");
  tzset();
  // Winter: UTC+1.
  EXPECT_EQ(parse_kelivo_timestamp("2024-01-02T04:04:05.5"), 1704164645);
  // Clocks turned back at 03:00 on 27 October 2024: 02:30 occurs twice and
  // gives the earlier instant (00:30 UTC).
  EXPECT_EQ(parse_kelivo_timestamp("2024-10-27T02:30:00"), 1729989000);
  // Clocks turned forward at 02:00 on 31 March 2024: 02:30 never happened.
  EXPECT_EQ(parse_kelivo_timestamp("2024-03-31T02:30:00"), std::nullopt);
  EXPECT_EQ(parse_kelivo_timestamp("2024-01-02 04:04:05"), std::nullopt);
}

bool shows(std::time_t instant, const std::tm& wall) {
  std::tm back{};
  return localtime_r(&instant, &back) != nullptr && back.tm_year == wall.tm_year &&
         back.tm_mon == wall.tm_mon && back.tm_mday == wall.tm_mday &&
         back.tm_hour == wall.tm_hour && back.tm_min == wall.tm_min && back.tm_sec == wall.tm_sec;
}

// What mktime makes of a wall clock, asked outside and inside daylight
// saving: the earliest answer that reads back as the same wall clock.
std::optional<std::int64_t> mktime_wall_clock(const std::tm& wall) {
  std::optional<std::int64_t> earliest;
  for (int dst : {0, 1}) {
    std::tm t = wall;
    t.tm_isdst = dst;
    const std::time_t instant = std::mktime(&t);
    if (shows(instant, wall) && (!earliest || instant < *earliest)) earliest = instant;
  }
  return earliest;
}

// The earliest instant that shows a wall clock, found by trying every offset
// in effect within a day of it (looked at every hour).
std::optional<std::int64_t> earliest_showing(std::time_t wall_as_utc, const std::tm& wall) {
  std::optional<std::int64_t> earliest;
  for (std::time_t t = wall_as_utc - 90'000; t <= wall_as_utc + 90'000; t += 3600) {
    std::tm local{};
    localtime_r(&t, &local);
    const std::time_t instant = wall_as_utc - local.tm_gmtoff;
    if (shows(instant, wall) && (!earliest || instant < *earliest)) earliest = instant;
  }
  return earliest;
}

TEST(KelivoText, LocalWallClockTimesInManyZones) {
  // Zones with an unset TZ (the machine's own), POSIX rules, half-hour and
  // two-hour daylight saving, a day skipped (Samoa, end of 2011), double
  // summer time (London in the 1940s), standard offsets changed (Moscow
  // 2011 and 2014), local mean time, and years past the zone's table.
  const std::optional<std::string> zones[] = {
      std::nullopt,
      "UTC",
      "Europe/Berlin",
      "America/New_York",
      "EST5EDT,M3.2.0,M11.1.0",
      "Australia/Lord_Howe",
      "Antarctica/Troll",
      "Pacific/Apia",
      "Europe/London",
      "Europe/Moscow",
      "America/Sao_Paulo",
      "Asia/Kolkata",
  };
  const int years[] = {1890, 1916, 1941, 1944, 1996, 2011, 2014, 2024, 2038, 2061};
  for (const auto& zone : zones) {
    testing::ScopedEnv tz("TZ", zone);
    tzset();
    std::size_t checked = 0, later_by_mktime = 0;
    auto check = [&](std::time_t wall_as_utc) {
      std::tm wall{};
      gmtime_r(&wall_as_utc, &wall);
      const std::string text =
          fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", wall.tm_year + 1900, wall.tm_mon + 1,
                      wall.tm_mday, wall.tm_hour, wall.tm_min, wall.tm_sec);
      const auto read = parse_kelivo_timestamp(text);
      const auto by_mktime = mktime_wall_clock(wall);
      const std::string where = text + " in " + zone.value_or("(TZ unset)");
      ASSERT_EQ(read, earliest_showing(wall_as_utc, wall)) << where;
      // mktime reads the same, but where the clocks are turned back between
      // two summer times (London, 1941 and 1944): it gives the later instant.
      ASSERT_EQ(read.has_value(), by_mktime.has_value()) << where;
      if (read != by_mktime) {
        ASSERT_EQ(*by_mktime - *read, 3600) << where;
        ++later_by_mktime;
      }
      ++checked;
    };
    for (const int year : years) {
      std::tm first{};
      first.tm_year = year - 1900;
      first.tm_mday = 1;
      const std::time_t begin = timegm(&first);
      long previous_offset = 0;
      for (std::time_t t = begin; t < begin + 366 * 86400; t += 7200) {
        std::tm local{};
        localtime_r(&t, &local);
        // Every 97 s in the hours before and after a change of offset, and a
        // time of every 46th hour.
        if (t != begin && local.tm_gmtoff != previous_offset) {
          const std::time_t around = t + previous_offset;
          for (std::time_t wall = around - 3 * 3600 + 1; wall < around + 3600; wall += 97) {
            check(wall);
          }
        } else if (t % (46 * 3600) == 0) {
          check(t + 17 * 60 + 42);
        }
        previous_offset = local.tm_gmtoff;
      }
    }
    EXPECT_GT(checked, 1500u);
    EXPECT_EQ(later_by_mktime > 0, zone == "Europe/London") << zone.value_or("(TZ unset)");
  }
  tzset();
}

TEST(KelivoText, Sections) {
  std::string text = " \n";
  append_kelivo_section(text, "Tools", "search");
  EXPECT_EQ(text, " \n### Tools\nsearch");
  append_kelivo_section(text, "Translation", "b");
  EXPECT_EQ(text, " \n### Tools\nsearch\n\n### Translation\nb");
}

}  // namespace
}  // namespace tarsk::core
