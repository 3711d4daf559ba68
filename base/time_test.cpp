#include "base/time.hpp"

#include <gtest/gtest.h>

namespace tarsk::base::time {
namespace {

TEST(TimeTest, Formats) {
  EXPECT_EQ(format_rfc3339_millis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_rfc3339_millis(1781676123045), "2026-06-17T06:02:03.045Z");
  EXPECT_EQ(format_rfc3339_millis(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_sqlite_utc(1781676123), "2026-06-17 06:02:03");
  EXPECT_GT(now_unix_seconds(), 1700000000);
  EXPECT_NEAR(static_cast<double>(now_unix_millis() / 1000),
              static_cast<double>(now_unix_seconds()), 2);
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

}  // namespace
}  // namespace tarsk::base::time
