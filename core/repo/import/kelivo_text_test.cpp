#include "core/repo/import/kelivo_text.hpp"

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

TEST(KelivoText, Sections) {
  std::string text = " \n";
  append_kelivo_section(text, "Tools", "search");
  EXPECT_EQ(text, " \n### Tools\nsearch");
  append_kelivo_section(text, "Translation", "b");
  EXPECT_EQ(text, " \n### Tools\nsearch\n\n### Translation\nb");
}

}  // namespace
}  // namespace tarsk::core
