#include "base/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace tarsk::base::log {
namespace {

TEST(LogLevel, NamesAreReadInAnyCaseAndAnythingElseIsReported) {
  static const struct {
    const char* text;
    std::optional<Level> level;
  } cases[] = {
      {"error", Level::Error},       {"WARN", Level::Warn},     {" Info\n", Level::Info},
      {"debug", Level::Debug},       {"Trace", Level::Trace},   {"", Level::Info},
      {"bogus", std::nullopt},       {"warning", std::nullopt}, {"info,debug", std::nullopt},
      {"tarsk=debug", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(level_from_name(c.text), c.level) << c.text;

  ::setenv("TARSK_LOG", "bogus", 1);
  EXPECT_EQ(threshold_setting_problem(),
            "TARSK_LOG=\"bogus\" names no log level (error, warn, info, debug, trace); logging at "
            "info");
  ::setenv("TARSK_LOG", "DEBUG", 1);
  EXPECT_EQ(threshold_setting_problem(), std::nullopt);
  ::unsetenv("TARSK_LOG");
  EXPECT_EQ(threshold_setting_problem(), std::nullopt);
}

}  // namespace
}  // namespace tarsk::base::log
