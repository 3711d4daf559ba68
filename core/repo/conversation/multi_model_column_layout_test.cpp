/*
 * Tests the stored column layout by writing settings rows as raw text, including text that the
 * save function would refuse, and loading them back. Success and failure both come back as one
 * string, so a test compares a whole layout or a whole error message at once. Saves run inside a
 * transaction, as the save function expects of its callers.
 */
#include "core/repo/conversation/multi_model_column_layout.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/value.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/testing/conversation_test_fixture.hpp"

namespace tarsk::core {
namespace {

using testing_support::ConversationDbTest;

// Gives the tests short helpers around the settings table of the fixture's database, each of which
// reduces a result to text.
class ColumnLayoutTest : public ConversationDbTest {
 protected:
  // The loaded layout as JSON text, or the error's display text.
  std::string load() {
    auto layout = load_multi_model_column_layout(conn());
    return layout ? base::json::compact(multi_model_column_layout_to_json(*layout))
                  : layout.error().display();
  }
  // A second put with the same key replaces the value. The texts are pasted into the SQL, so
  // neither may contain a single quote.
  void put(const std::string& key, const std::string& value) {
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('" + key + "', '" + value + "')");
  }
  std::string save(const std::string& key, std::optional<std::int32_t> width,
                   std::string_view mode_key) {
    auto tx = base::sqlite::Transaction::begin_immediate(conn());
    EXPECT_TRUE(tx);
    auto saved = save_multi_model_column_width(conn(), key, width, mode_key);
    // A refused save returns before the commit, so the transaction goes out of scope uncommitted.
    if (!saved) return saved.error().display();
    EXPECT_TRUE(tx->commit());
    return "ok";
  }
  std::vector<std::string> rows() {
    // Reads the whole table, so an unexpected extra row fails the comparison too.
    return column("SELECT key || '=' || value FROM settings ORDER BY key");
  }
};

TEST_F(ColumnLayoutTest, LoadsModesAndWidths) {
  // With no rows at all the defaults appear: scroll twice and an empty map.
  EXPECT_EQ(load(), R"({"mainWidthMode":"scroll","popoutWidthMode":"scroll","columnWidths":{}})");
  put("multi_model_side_by_side_width_mode", "fit");
  // p2 is stored before p1 to show that the output follows key order. 10000 is the upper limit
  // itself and is accepted.
  put("multi_model_column_width:p2:m", "10000");
  put("multi_model_column_width:p1:m1", "480");
  // The model id may contain a colon: everything after the prefix, "p1:m1:7b", is the column key.
  // The plus sign is accepted and the value comes out as 320, the lower limit.
  put("multi_model_column_width:p1:m1:7b", "+320");
  put("multi_model_column_width:nocolon", "junk");  // no column key: skipped
  put("MULTI_MODEL_COLUMN_WIDTH:p1:m1", "junk");    // LIKE matches, prefix does not
  put("multi_model_column_widthXp1:m1", "junk");    // '_' matched by LIKE only
  put("multi_model_column_width", "junk");          // no prefix at all
  // An unrelated setting must not disturb the load.
  put("default_context_strategy", "raw_strict");
  EXPECT_EQ(load(), R"({"mainWidthMode":"fit","popoutWidthMode":"scroll","columnWidths":)"
                    R"({"p1:m1":480,"p1:m1:7b":320,"p2:m":10000}})");
}

TEST_F(ColumnLayoutTest, OneBadStoredValueFailsTheLoad) {
  // The table separates two failures. 319, 10001, -400 and -2147483648 are valid 32-bit integers
  // and get the range error; 2147483648 is one too large for 32 bits and counts as no width at
  // all. Blanks, units and a lone sign are not tolerated, and the modes are compared exactly, with
  // case and quotes.
  const struct {
    const char* key;
    const char* value;
    const char* error;
  } cases[] = {
      {"multi_model_column_width:p:m", "319", "Validation error: column width must be 320..=10000"},
      {"multi_model_column_width:p:m", "10001",
       "Validation error: column width must be 320..=10000"},
      {"multi_model_column_width:p:m", "-400",
       "Validation error: column width must be 320..=10000"},
      {"multi_model_column_width:p:m", "", "Validation error: invalid column width: "},
      {"multi_model_column_width:p:m", "+", "Validation error: invalid column width: +"},
      {"multi_model_column_width:p:m", "12px", "Validation error: invalid column width: 12px"},
      {"multi_model_column_width:p:m", " 500", "Validation error: invalid column width:  500"},
      {"multi_model_column_width:p:m", "99999999999",
       "Validation error: invalid column width: 99999999999"},
      {"multi_model_column_width:p:m", "2147483648",
       "Validation error: invalid column width: 2147483648"},
      {"multi_model_column_width:p:m", "-2147483648",
       "Validation error: column width must be 320..=10000"},
      {"multi_model_side_by_side_width_mode", "Fit",
       "Validation error: invalid multi-model width mode: Fit"},
      {"multi_model_popout_side_by_side_width_mode", "",
       "Validation error: invalid multi-model width mode: "},
      {"multi_model_popout_side_by_side_width_mode", "\"fit\"",
       "Validation error: invalid multi-model width mode: \"fit\""},
  };
  for (const auto& c : cases) {
    // The load fails as a whole on one bad row, so a leftover from the previous case could hide
    // the result of this one.
    exec("DELETE FROM settings");
    put(c.key, c.value);
    EXPECT_EQ(load(), c.error) << c.key << "=" << c.value;
  }
}

TEST_F(ColumnLayoutTest, SavingAWidthSwitchesOnlyThatViewToScroll) {
  put("multi_model_side_by_side_width_mode", "fit");
  put("multi_model_popout_side_by_side_width_mode", "fit");
  // The pop-out view turns to scroll while the main view keeps "fit".
  EXPECT_EQ(save("multi_model_column_width:p:m", 640, kPopoutWidthModeKey), "ok");
  EXPECT_EQ(rows(), (std::vector<std::string>{"multi_model_column_width:p:m=640",
                                              "multi_model_popout_side_by_side_width_mode=scroll",
                                              "multi_model_side_by_side_width_mode=fit"}));
  // The width is shared by both views, so this overwrites 640 and adds no second row.
  EXPECT_EQ(save("multi_model_column_width:p:m", 320, kMainWidthModeKey), "ok");
  EXPECT_EQ(load(),
            R"({"mainWidthMode":"scroll","popoutWidthMode":"scroll","columnWidths":{"p:m":320}})");

  // Forgetting: the row goes, the modes stay; forgetting again is fine.
  put("multi_model_side_by_side_width_mode", "fit");
  // The main view's key is passed but must be ignored, which is why "fit" is still there
  // afterwards.
  EXPECT_EQ(save("multi_model_column_width:p:m", std::nullopt, kMainWidthModeKey), "ok");
  EXPECT_EQ(save("multi_model_column_width:p:m", std::nullopt, kMainWidthModeKey), "ok");
  EXPECT_EQ(rows(), (std::vector<std::string>{"multi_model_popout_side_by_side_width_mode=scroll",
                                              "multi_model_side_by_side_width_mode=fit"}));

  // A bad stored width is repaired by saving over it.
  put("multi_model_column_width:q:m", "12px");
  // Saving does not read the old value first, so unreadable text cannot block its own replacement.
  EXPECT_EQ(save("multi_model_column_width:q:m", 700, kMainWidthModeKey), "ok");
  EXPECT_EQ(load(),
            R"({"mainWidthMode":"scroll","popoutWidthMode":"scroll","columnWidths":{"q:m":700}})");

  // A width the load would refuse is never written.
  EXPECT_EQ(save("multi_model_column_width:q:m", 10001, kMainWidthModeKey),
            "Validation error: column width must be 320..=10000");
  // The earlier 700 is still stored, which shows that the refusal came before the write.
  EXPECT_EQ(value("SELECT value FROM settings WHERE key = 'multi_model_column_width:q:m'"), "700");
}

}  // namespace
}  // namespace tarsk::core
