/*
 * Tests the time conversions against fixed texts, against the C library and by writing and reading
 * back. The moment 1781676123, which is 2026-06-17 06:02:03 UTC, recurs through the cases so that
 * their results can be compared.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <random>
#include <vector>

namespace tarsk::base::time {
namespace {

TEST(TimeTest, Formats) {
  EXPECT_EQ(format_rfc3339_millis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_rfc3339_millis(1781676123045), "2026-06-17T06:02:03.045Z");
  // One millisecond before the epoch must borrow from the previous second, which truncating
  // division would get wrong.
  EXPECT_EQ(format_rfc3339_millis(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_sqlite_utc(1781676123), "2026-06-17 06:02:03");
  EXPECT_GT(now_unix_seconds(), 1700000000);
  // The clock is read twice, so the second may turn in between; the tolerance absorbs that.
  EXPECT_NEAR(static_cast<double>(now_unix_millis() / 1000),
              static_cast<double>(now_unix_seconds()), 2);
}

// The calendar fields agree with the C library's UTC conversion: at the
// edges of days, months, leap years and centuries, before 1970, and at
// moments drawn across ten thousand years.
TEST(TimeTest, UtcFieldsAgreeWithTheCLibrary) {
  // Among these are both sides of 2000-02-29 and of 2100-03-01 (2100 has no leap day), 1900-03-01,
  // and the first and last seconds of the years 1 to 9999.
  std::vector<std::int64_t> moments = {
      0,         -1,         59,         86399,       86400,        951782399,   951782400,
      951868800, 4107542399, 4107542400, -2203891200, -62135596800, 253402300799};
  // A fixed seed repeats the same draws on each run, so a failure can be reproduced.
  std::mt19937_64 draw(166);
  std::uniform_int_distribution<std::int64_t> any(-62135596800, 253402300799);
  for (int i = 0; i < 20000; ++i) moments.push_back(any(draw));
  for (const std::int64_t moment : moments) {
    const time_t t = static_cast<time_t>(moment);
    tm expected{};
    ASSERT_NE(::gmtime_r(&t, &expected), nullptr);
    const UtcFields got = utc_fields(moment);
    // The C library counts years from 1900 and months from 0, hence the adjustments.
    ASSERT_EQ(
        got,
        (UtcFields{expected.tm_year + 1900, static_cast<unsigned>(expected.tm_mon + 1),
                   static_cast<unsigned>(expected.tm_mday), static_cast<unsigned>(expected.tm_hour),
                   static_cast<unsigned>(expected.tm_min), static_cast<unsigned>(expected.tm_sec)}))
        << moment;
  }
}

TEST(TimeTest, Rfc3339WithTheFewestFractionDigits) {
  const std::int64_t second = 1781676123LL * 1'000'000'000;
  const struct {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {second, "2026-06-17T06:02:03+00:00"},
      {second + 45'000'000, "2026-06-17T06:02:03.045+00:00"},
      {second + 45'100'000, "2026-06-17T06:02:03.045100+00:00"},
      {second + 45'000'001, "2026-06-17T06:02:03.045000001+00:00"},
      {-1, "1969-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(c.nanos), c.text);
}

TEST(TimeTest, ReadsRfc3339AndTheDatabaseForm) {
  const std::int64_t base = 1781676123;  // 2026-06-17 06:02:03 UTC
  // A second of 60 is read as 59, which is 56 after the :03 of `base`. A quarter past second -1 is
  // stored as -1 and 250,000,000, not as a negative fraction.
  const struct {
    const char* text;
    std::optional<UnixTime> rfc3339;
  } cases[] = {
      {"2026-06-17T06:02:03Z", UnixTime{base, 0}},
      {"2026-06-17t06:02:03z", UnixTime{base, 0}},
      {"2026-06-17 06:02:03+00:00", UnixTime{base, 0}},
      {"2026-06-17T08:32:03.5+02:30", UnixTime{base, 500'000'000}},
      {"2026-06-17T01:02:03.123456789123-05:00", UnixTime{base, 123'456'789}},
      {"2026-06-17T06:02:60Z", UnixTime{base + 56, 0}},
      {"1969-12-31T23:59:59.25Z", UnixTime{-1, 250'000'000}},
      {"2024-02-29T00:00:00Z", UnixTime{1709164800, 0}},
      {"2026-06-17T06:02:03", std::nullopt},       // no offset
      {"2026-06-17T06:02:03.Z", std::nullopt},     // empty fraction
      {"2026-06-17T06:02:03+0000", std::nullopt},  // offset without colon
      {"2026-06-17T06:02:03+24:00", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-06-17T24:00:00Z", std::nullopt},
      {"2026-6-17T06:02:03Z", std::nullopt},
      {"2026-06-17_06:02:03Z", std::nullopt},
      {"2026-06-17T06:02:03Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.rfc3339) << c.text;

  EXPECT_EQ(parse_sqlite_utc("2026-06-17 06:02:03"), base);
  // 365 days before the epoch is 1969-01-01 00:00:00, so the round trip covers a negative count.
  EXPECT_EQ(parse_sqlite_utc(format_sqlite_utc(-86400 * 365)), -86400 * 365);
  // In turn: a "T" separator, a trailing zone, missing seconds, month 13 and a leading space.
  for (const char* refused : {"2026-06-17T06:02:03", "2026-06-17 06:02:03Z", "2026-06-17 06:02",
                              "2026-13-01 00:00:00", " 2026-06-17 06:02:03"}) {
    EXPECT_EQ(parse_sqlite_utc(refused), std::nullopt) << refused;
  }
}

TEST(TimeTest, WholeSecondsBetweenDropTheFraction) {
  // The true spans are 1.2, 2, -1.2 and -0.5 seconds; rounding down instead of toward zero would
  // give -2 and -1 for the last two.
  EXPECT_EQ(whole_seconds_between({10, 900'000'000}, {12, 100'000'000}), 1);
  EXPECT_EQ(whole_seconds_between({10, 100'000'000}, {12, 100'000'000}), 2);
  EXPECT_EQ(whole_seconds_between({12, 100'000'000}, {10, 900'000'000}), -1);
  EXPECT_EQ(whole_seconds_between({10, 500'000'000}, {10, 0}), 0);
}

}  // namespace
}  // namespace tarsk::base::time
