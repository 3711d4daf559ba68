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

}  // namespace
}  // namespace tarsk::base::time
