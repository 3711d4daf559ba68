/*
 * Writes pairs of raw JSON texts into the two tray icon rows and compares what the loaders return,
 * values and error texts alike, with a table. The cases share one database, so each overwrites the
 * rows of the one before.
 */
#include "core/repo/media/tray_icon_settings.hpp"

#include <gtest/gtest.h>

#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

class TrayIconSettingsTest : public db_testing::MigratedDatabaseTest {};

TEST_F(TrayIconSettingsTest, RowsReadAsTheirJsonOrFailWithTheirValidationText) {
  // Nothing has been written yet, so these two lines cover the missing-row defaults.
  EXPECT_EQ(load_tray_icon_settings(conn()).value(), std::nullopt);
  EXPECT_EQ(load_tray_icon_app_scope(conn()).value(), false);
  // JSON null is tried on both rows: it means no icon for the file id but is an error for the
  // scope.
  const struct {
    const char* file_id;
    const char* scope;
    std::string file_result;  // the id, "none", or the error's display text
    std::string scope_result;
  } cases[] = {
      {R"("f-1")", "true", "f-1", "true"},
      {"null", "false", "none", "false"},
      {"7", R"("yes")",
       "Validation error: Invalid tray icon reference: invalid type: integer `7`, expected a "
       "string",
       "Validation error: Invalid tray icon app scope: invalid type: string \"yes\", expected a "
       "boolean"},
      {"{", "null", "Validation error: Invalid tray icon reference: parse error",
       "Validation error: Invalid tray icon app scope: invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_id);
    ASSERT_TRUE(write_setting_row(conn(), kTrayIconFileIdKey, c.file_id));
    ASSERT_TRUE(write_setting_row(conn(), kTrayIconAppScopeKey, c.scope));
    auto id = load_tray_icon_settings(conn());
    auto scope = load_tray_icon_app_scope(conn());
    const std::string file = id ? id->value_or("none") : id.error().display();
    const std::string app = scope ? (*scope ? "true" : "false") : scope.error().display();
    // Only the start is compared, so the expected text for "{" can stop at "parse error" and leave
    // the parser's details open.
    EXPECT_TRUE(file.starts_with(c.file_result)) << file;
    EXPECT_TRUE(app.starts_with(c.scope_result)) << app;
  }
  // The write replaces the row it finds: one row per key.
  EXPECT_EQ(value("SELECT count(*) FROM settings WHERE key = 'tray_icon_file_id'"), "1");
}

}  // namespace
}  // namespace tarsk::core
