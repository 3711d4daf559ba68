/*
 * Pins down the exact SQL text the schema builders produce, then runs such statements against a
 * real SQLite file. The first two tests need no database and compare strings only. The
 * SchemaManagerTest cases create objects through the manager and read the results back with its
 * own existence checks, so they cover both the SQL and the way errors and answers are returned.
 */
#include "migration/schema.hpp"

#include <gtest/gtest.h>

#include "migration/schema_manager.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::migration {
namespace {

TEST(SchemaStatementTest, ColumnDefinitions) {
  // Each row pairs a built column with its expected text. The rows cover bare and sized varchar, a
  // single quote doubled inside a text default (it's becomes 'it''s'), a real 0.0 written as 0,
  // and a column without a type, which is just its quoted name.
  static const struct {
    Column column;
    const char* sql;
  } cases[] = {
      // Primary key moves behind the other items wherever it was added.
      {Column("id").string().primary_key().not_null(), R"("id" varchar NOT NULL PRIMARY KEY)"},
      {Column("id").integer().not_null().auto_increment().primary_key(),
       R"("id" integer NOT NULL PRIMARY KEY AUTOINCREMENT)"},
      {Column("key_prefix").string().not_null().default_text(""),
       R"("key_prefix" varchar NOT NULL DEFAULT '')"},
      {Column("icon").string().not_null().default_text("🤖"),
       R"("icon" varchar NOT NULL DEFAULT '🤖')"},
      {Column("note").text().null().default_text("it's"), R"("note" text NULL DEFAULT 'it''s')"},
      {Column("enabled").integer().not_null().default_int(1),
       R"("enabled" integer NOT NULL DEFAULT 1)"},
      {Column("score").double_().not_null().default_real(0.0),
       R"("score" double NOT NULL DEFAULT 0)"},
      {Column("t").float_().null(), R"("t" float NULL)"},
      {Column("size").big_integer().not_null().default_int(0),
       R"("size" bigint NOT NULL DEFAULT 0)"},
      {Column("created_at").string().not_null().default_current_timestamp(),
       R"("created_at" varchar NOT NULL DEFAULT CURRENT_TIMESTAMP)"},
      {Column("index_error").string_len(1024).null(), R"("index_error" varchar(1024) NULL)"},
      {Column("hash").string().not_null().unique(), R"("hash" varchar NOT NULL UNIQUE)"},
      {Column("bare"), R"("bare")"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports all the rows that differ.
  for (const auto& c : cases) EXPECT_EQ(c.column.sql(), c.sql);
}

// Compares whole statements, so quoting, spacing and clause order are all part of what is checked.
TEST(SchemaStatementTest, StatementForms) {
  // Columns come first, then the composite key, then the foreign key. The call to references names
  // only the target table; the expected text points at its "id" column.
  EXPECT_EQ(Table("models")
                .if_not_exists()
                .col(Column("provider_id").string().not_null())
                .col(Column("model_id").string().not_null())
                .primary_key({"provider_id", "model_id"})
                .references("provider_id", "providers", OnDelete::Cascade)
                .sql(),
            R"(CREATE TABLE IF NOT EXISTS "models" ( "provider_id" varchar NOT NULL, )"
            R"("model_id" varchar NOT NULL, PRIMARY KEY ("provider_id", "model_id"), )"
            R"(FOREIGN KEY ("provider_id") REFERENCES "providers" ("id") ON DELETE CASCADE ))");
  EXPECT_EQ(
      Table("a").col(Column("c").string().null()).references("c", "b", OnDelete::SetNull).sql(),
      R"(CREATE TABLE "a" ( "c" varchar NULL, FOREIGN KEY ("c") REFERENCES "b" ("id") ON DELETE SET NULL ))");
  // unique() and if_not_exists() are called last but appear before the index name, so the builder
  // has to gather its parts before writing. The columns keep the order of the col() calls.
  EXPECT_EQ(Index("idx_a_b").table("a").col("b").col("c").unique().if_not_exists().sql(),
            R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_a_b" ON "a" ("b", "c"))");
  EXPECT_EQ(Index("idx_a_b").table("a").col("b").sql(), R"(CREATE INDEX "idx_a_b" ON "a" ("b"))");
  EXPECT_EQ(TableAlter::add_column("a", Column("x").string().null()).sql(),
            R"(ALTER TABLE "a" ADD COLUMN "x" varchar NULL)");
  EXPECT_EQ(TableAlter::drop_column("a", "x").sql(), R"(ALTER TABLE "a" DROP COLUMN "x")");
  EXPECT_EQ(drop_table_sql("a", IfExists::Yes), R"(DROP TABLE IF EXISTS "a")");
  EXPECT_EQ(drop_table_sql("a", IfExists::No), R"(DROP TABLE "a")");
  EXPECT_EQ(drop_index_sql("i", IfExists::Yes), R"(DROP INDEX IF EXISTS "i")");
  EXPECT_EQ(drop_index_sql("i", IfExists::No), R"(DROP INDEX "i")");
}

// GoogleTest builds a new fixture object for each test, so no table made in one test is visible in
// another.
class SchemaManagerTest : public ::testing::Test {
 protected:
  // Declaration order matters: the connection opens a file inside dir_, and schema_ refers to
  // conn_. Destruction runs in reverse, so the connection goes before the directory object.
  testing::TempDir dir_;
  base::sqlite::Connection conn_ = testing::open_test_database(dir_ / "schema.db");
  SchemaManager schema_{conn_};
};

TEST_F(SchemaManagerTest, ExistenceChecksAnswerFalseForAbsentObjects) {
  // AUTOINCREMENT makes SQLite keep its own sqlite_sequence table, which the has_table check below
  // must not report.
  ASSERT_TRUE(schema_.create_table(
      Table("things")
          .if_not_exists()
          .col(Column("id").integer().not_null().primary_key().auto_increment())
          .col(Column("name").string().null())));
  ASSERT_TRUE(schema_.create_index(Index("idx_things_name").table("things").col("name")));
  ASSERT_TRUE(schema_.execute_raw_sql("CREATE VIEW things_view AS SELECT * FROM things"));
  ASSERT_TRUE(
      schema_.execute_raw_sql("INSERT INTO things (name) VALUES ('a')"));  // fills sqlite_sequence

  // Comparing the Result with true or false also fails when the query returned an error;
  // EXPECT_FALSE would accept an error as a plain no.
  EXPECT_EQ(schema_.has_table("things"), true);
  // The name is compared as text in sqlite_master, so case counts here, although SQLite resolves
  // table names without regard to case.
  EXPECT_EQ(schema_.has_table("Things"), false);
  EXPECT_EQ(schema_.has_table("idx_things_name"), false);
  EXPECT_EQ(schema_.has_table("things_view"), false);
  EXPECT_EQ(schema_.has_table("sqlite_sequence"), false);
  EXPECT_EQ(schema_.has_table("missing"), false);
  EXPECT_EQ(schema_.has_column("things", "name"), true);
  EXPECT_EQ(schema_.has_column("things", "other"), false);
  EXPECT_EQ(schema_.has_column("missing", "name"), false);
}

TEST_F(SchemaManagerTest, StatementsReportSqliteErrors) {
  ASSERT_TRUE(schema_.create_table(Table("t").if_not_exists().col(Column("a").string().null())));
  // Creating again with IF NOT EXISTS leaves the table as it was.
  ASSERT_TRUE(schema_.create_table(Table("t").if_not_exists().col(Column("b").string().null())));
  // Column b would exist only if the second CREATE had replaced the table.
  EXPECT_EQ(schema_.has_column("t", "b"), false);

  // Calls alter_table directly, without the has_column check of add_column_if_missing, so that
  // SQLite itself rejects the duplicate.
  auto dup = schema_.alter_table(TableAlter::add_column("t", Column("a").string().null()));
  // Must be an ASSERT, because the next line reads error(), which is valid only on a failed
  // result.
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate column name: a");
  EXPECT_FALSE(schema_.drop_table("absent", IfExists::No));
  EXPECT_TRUE(schema_.drop_table("absent", IfExists::Yes));
  EXPECT_FALSE(schema_.drop_index("absent", IfExists::No));
  EXPECT_TRUE(schema_.drop_index("absent", IfExists::Yes));
}

}  // namespace
}  // namespace tarsk::migration
