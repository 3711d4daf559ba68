/*
 * Runs the entity templates against a real database through a scratch table and the settings
 * table. The fixture creates the scratch table before each test, and EntityDef<ScratchRow> tells
 * the templates how its columns map to struct members. From that description the tests check the
 * SQL text, then inserts, lookups, updates and deletes, and last the decoding of hand-written
 * selects. Expected failures come back as error values, so a result is tested before it is
 * dereferenced.
 */
#include "core/entity/entity.hpp"

#include <gtest/gtest.h>

#include "core/entity/settings.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {

// A scratch table that exercises every field type and a two-column key.
struct ScratchRow {
  std::string a;
  std::int64_t b = 0;
  // The 0 here differs on purpose from the table's DEFAULT 1, so a test can tell a value read from
  // the database from an untouched member.
  std::int32_t flag = 0;
  std::optional<std::string> note;
  std::optional<std::int64_t> count;
  std::optional<double> score;
  std::optional<float> ratio;
};

template <>
struct entity::EntityDef<ScratchRow> {
  static constexpr std::string_view table = "scratch";
  // The key is the first two entries of columns, so a and b must stay in front, and find_by_id and
  // delete_by_id take their values in that order.
  static constexpr std::size_t key_columns = 2;
  static constexpr auto columns =
      std::tuple{column("a", &ScratchRow::a),         column("b", &ScratchRow::b),
                 column("flag", &ScratchRow::flag),   column("note", &ScratchRow::note),
                 column("count", &ScratchRow::count), column("score", &ScratchRow::score),
                 column("ratio", &ScratchRow::ratio)};
};

namespace {

using entity::Active;
using testing::query_value;

class EntityTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    // A fatal assertion in the base SetUp returns from that function only; the macro makes this
    // one stop too, before conn() is used.
    ASSERT_NO_FATAL_FAILURE(MigratedDatabaseTest::SetUp());
    ASSERT_TRUE(
        conn().execute("CREATE TABLE scratch (a text NOT NULL, b integer NOT NULL, flag integer "
                       "NOT NULL DEFAULT 1, "
                       "note text, count integer, score real, ratio float, PRIMARY KEY (a, b))"));
  }
};

TEST_F(EntityTest, QueriesAreWrittenFromTheDescription) {
  EXPECT_EQ(entity::select_all_sql<SettingRow>(),
            R"(SELECT "settings"."key", "settings"."value" FROM "settings")");
  EXPECT_EQ(entity::col(&ScratchRow::flag), R"("scratch"."flag")");
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // two macro arguments.
  EXPECT_EQ((entity::primary_key_columns<ScratchRow>()), (std::vector<std::string_view>{"a", "b"}));
  // Repeated where calls are joined with AND. The bound 1 stays a ? in the text, while the limit
  // is written out as a number.
  EXPECT_EQ(
      entity::find<ScratchRow>()
          .where(entity::col(&ScratchRow::flag) + " = ?", 1)
          .where(entity::col(&ScratchRow::note) + " IS NOT NULL")
          .order_by(entity::col(&ScratchRow::b) + " DESC")
          .limit(3)
          .sql(),
      std::string(R"(SELECT "scratch"."a", "scratch"."b", "scratch"."flag", "scratch"."note", )") +
          R"("scratch"."count", "scratch"."score", "scratch"."ratio" FROM "scratch" )" +
          R"(WHERE "scratch"."flag" = ? AND "scratch"."note" IS NOT NULL ORDER BY "scratch"."b" DESC LIMIT 3)");
}

TEST_F(EntityTest, InsertWritesOnlySetColumnsAndRoundTrips) {
  auto inserted = entity::insert(conn(), Active<ScratchRow>()
                                             .set(&ScratchRow::a, std::string("k"))
                                             .set(&ScratchRow::b, std::int64_t{1}));
  // The streamed error is evaluated only when the assertion fails, so error() isn't called on a
  // success.
  ASSERT_TRUE(inserted) << inserted.error().display();
  EXPECT_EQ(inserted->flag, 1);  // the column default, not the record's 0
  EXPECT_FALSE(inserted->note);

  // Shares a = "k" with the row above; the insert is still accepted because the key is the pair
  // (a, b).
  ScratchRow full{"k", 2, 0, "n", 5, 1.5, 0.7f};
  // unchanged() marks no column for writing, so set_all() is needed to make the insert carry the
  // whole record.
  ASSERT_TRUE(entity::insert(conn(), Active<ScratchRow>::unchanged(full).set_all()));
  // Widening 0.7f straight to double gives about 0.69999999, so the text "0.7" shows that the
  // float is stored by its short decimal form.
  EXPECT_EQ(query_value(conn(), "SELECT ratio FROM scratch WHERE b = 2"), "0.7");
  auto found = entity::find_by_id<ScratchRow>(conn(), std::string("k"), std::int64_t{2});
  // The outer check is for a failed query, the inner one for a row that wasn't found.
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->note, "n");
  EXPECT_EQ((*found)->count, 5);
  EXPECT_EQ((*found)->score, 1.5);
  EXPECT_EQ((*found)->ratio, 0.7f);
  // The same first key column with another second one is another row.
  auto other = entity::find_by_id<ScratchRow>(conn(), std::string("k"), std::int64_t{3});
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(EntityTest, UpdateWritesOnlyChangedColumns) {
  ASSERT_TRUE(conn().execute("INSERT INTO scratch (a, b, flag, note) VALUES ('k', 1, 0, 'old')"));
  auto row = entity::find_by_id<ScratchRow>(conn(), std::string("k"), std::int64_t{1});
  ASSERT_TRUE(row && *row);
  // Someone else changes the note meanwhile; our update of flag leaves it.
  ASSERT_TRUE(conn().execute("UPDATE scratch SET note = 'theirs'"));
  auto updated =
      entity::update(conn(), Active<ScratchRow>::unchanged(**row).set(&ScratchRow::flag, 1));
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(updated->flag, 1);
  // The record in memory still says "old". Seeing "theirs" shows that note was not written back
  // and that the returned row reflects the database.
  EXPECT_EQ(updated->note, "theirs");

  ScratchRow ghost;
  ghost.a = "nobody";
  ghost.b = 9;
  // An update whose key matches no row is reported as a Database error, not as a silent success.
  auto missing =
      entity::update(conn(), Active<ScratchRow>::unchanged(ghost).set(&ScratchRow::flag, 1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Database);

  // The result is the number of rows deleted, so repeating the call gives 0 rather than an error.
  EXPECT_EQ(entity::delete_by_id<ScratchRow>(conn(), std::string("k"), std::int64_t{1}), 1);
  EXPECT_EQ(entity::delete_by_id<ScratchRow>(conn(), std::string("k"), std::int64_t{1}), 0);
}

TEST_F(EntityTest, DecodingIsStrictAndByName) {
  // Each select spoils one column and keeps the others valid, so the message must name that
  // column. The last uses 4294967296, which is 2^32 and would become 0 if it were cut to 32 bits.
  static const struct {
    const char* select;
    const char* error;
  } cases[] = {
      {"SELECT NULL AS a, 1 AS b, 1 AS flag, NULL AS note, NULL AS count, NULL AS score, NULL AS "
       "ratio",
       "Database error: error decoding column \"a\": unexpected NULL in a required column"},
      {"SELECT 'x' AS a, '1' AS b, 1 AS flag, NULL AS note, NULL AS count, NULL AS score, NULL AS "
       "ratio",
       "Database error: error decoding column \"b\": mismatched types: expected INTEGER, found "
       "TEXT"},
      {"SELECT 'x' AS a, 1 AS b, 1 AS flag, 7 AS note, NULL AS count, NULL AS score, NULL AS ratio",
       "Database error: error decoding column \"note\": mismatched types: expected TEXT, found "
       "INTEGER"},
      {"SELECT 'x' AS a, 1 AS b, 1 AS flag, NULL AS note, NULL AS count, NULL AS score",
       "Database error: error decoding column \"ratio\": no such column in the result"},
      {"SELECT 'x' AS a, 1 AS b, 4294967296 AS flag, NULL AS note, NULL AS count, NULL AS score, "
       "NULL AS ratio",
       "Database error: error decoding column \"flag\": value 4294967296 is out of range for a "
       "32-bit integer"},
  };
  for (const auto& c : cases) {
    auto stmt = conn().prepare(c.select);
    ASSERT_TRUE(stmt);
    // The statement has to be stepped onto a row before from_row can read columns from it.
    ASSERT_EQ(stmt->step(), true);
    auto row = entity::from_row<ScratchRow>(*stmt);
    ASSERT_FALSE(row) << c.select;
    EXPECT_EQ(row.error().display(), c.error);
  }
  // Any select order, extra columns ignored, integers accepted for reals.
  auto stmt = conn().prepare(
      "SELECT 3 AS score, 'extra' AS other, 2 AS ratio, 'x' AS a, NULL AS count, 'n' AS note, 0 AS "
      "flag, 9 AS b");
  ASSERT_TRUE(stmt && stmt->step().value());
  auto row = entity::from_row<ScratchRow>(*stmt);
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(row->b, 9);
  EXPECT_EQ(row->score, 3.0);
  EXPECT_EQ(row->ratio, 2.0f);
}

TEST_F(EntityTest, SettingsRoundTrip) {
  ASSERT_TRUE(entity::insert(conn(), Active<SettingRow>()
                                         .set(&SettingRow::key, std::string("k"))
                                         .set(&SettingRow::value, std::string("v"))));
  // The settings table comes from the base fixture, and the count of 1 below relies on it starting
  // out empty.
  auto rows = entity::find<SettingRow>().all(conn());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().value, "v");
}

}  // namespace
}  // namespace tarsk::core
