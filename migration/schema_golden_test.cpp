// The SQL text that SQLite stores for every table, index, trigger and
// virtual table once the whole list has run, compared with a reviewed copy.
// Quoting, type words, clause order, defaults, keys and ON DELETE actions
// are all visible in that text. After an intended schema change, rerun with
// TARSK_UPDATE_GOLDEN=1 to rewrite the copy, then review its diff.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "migration/fresh_schema.hpp"
#include "migration/migrator.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::migration {
namespace {

const std::string kGoldenPath =
    tarsk::testing::source_dir() + "/migration/testdata/schema.golden.sql";
const std::string kFreshSchemaPath = tarsk::testing::source_dir() + "/migration/fresh_schema.inc";

bool updating_golden() {
  const char* update = std::getenv("TARSK_UPDATE_GOLDEN");
  return update != nullptr && std::string(update) == "1";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// SQLite's `datetime('now')` on the connection: "YYYY-MM-DD HH:MM:SS".
std::string sql_now(base::sqlite::Connection& conn) {
  return testing::query_value(conn, "SELECT datetime('now')");
}

// The span of a run: a stored text of the time format that falls inside it
// is a time the run took.
struct TimeWindow {
  std::string from;
  std::string to;
  bool holds(const base::sqlite::Value& value) const {
    const auto* text = std::get_if<std::string>(&value);
    return text != nullptr && text->size() == from.size() && *text >= from && *text <= to;
  }
};

std::string sql_literal(const base::sqlite::Value& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return "NULL";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", *d);
    std::string out = text;
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
  }
  if (const auto* s = std::get_if<std::string>(&value)) {
    std::string out = "'";
    for (char c : *s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  const auto& blob = std::get<base::sqlite::Blob>(value);
  std::string out = "X'";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (auto b : blob) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out + "'";
}

// The tables SQLite makes for a virtual table itself.
std::set<std::string> shadow_tables(base::sqlite::Connection& conn) {
  auto names = testing::query_column(
      conn, "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'shadow'");
  return {names.begin(), names.end()};
}

// The fresh schema file for a database the migrations made one by one
// within `window`: every object in the order they were created (SQLite's
// own tables, the ledger, the tables of virtual tables and automatic
// indexes aside, as those come by themselves), then every row they left,
// a time taken within `window` written as `datetime('now')`.
std::string fresh_schema_file(base::sqlite::Connection& conn, const TimeWindow& window) {
  const auto shadows = shadow_tables(conn);
  std::string sql;
  std::vector<std::string> tables;
  auto objects = conn.prepare(
      "SELECT type, name, sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid");
  EXPECT_TRUE(objects);
  while (objects && objects->step().value_or(false)) {
    const std::string name = objects->get_text("name").value();
    if (name.starts_with("sqlite_") || name == kLedgerTable || shadows.contains(name)) continue;
    sql += objects->get_text("sql").value() + ";\n";
    const std::string type = objects->get_text("type").value();
    const std::string text = objects->get_text("sql").value();
    if (type == "table" && !text.starts_with("CREATE VIRTUAL")) tables.push_back(name);
  }
  for (const auto& table : tables) {
    auto rows = conn.prepare("SELECT * FROM " + quote_identifier(table));
    EXPECT_TRUE(rows);
    while (rows && rows->step().value_or(false)) {
      std::string columns, values;
      for (int i = 0; i < rows->column_count(); ++i) {
        const auto value = rows->value_at(i);
        columns += (i ? ", " : "") + quote_identifier(rows->column_name(i));
        values += (i ? ", " : "") + (window.holds(value) ? "datetime('now')" : sql_literal(value));
      }
      sql += "INSERT INTO " + quote_identifier(table) + " (" + columns + ") VALUES (" + values +
             ");\n";
    }
  }
  const auto list = migration_list();
  return "// Made by migration/schema_golden_test.cpp (TARSK_UPDATE_GOLDEN=1): not edited by "
         "hand.\n"
         "constexpr std::string_view kFreshSchemaThrough = \"" +
         std::string(list.back()->name()) +
         "\";\n"
         "constexpr std::string_view kFreshSchemaSql = R\"sql(\n" +
         sql + ")sql\";\n";
}

// Every row of every table (SQLite's own and those of virtual tables
// included, the ledger aside), times taken within `window` as "<now>".
std::string dump_rows(base::sqlite::Connection& conn, const TimeWindow& window) {
  std::string out;
  for (const auto& table :
       testing::query_column(conn,
                             "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql NOT LIKE "
                             "'CREATE VIRTUAL%' ORDER BY name")) {
    if (table == kLedgerTable) continue;
    auto rows = conn.prepare("SELECT * FROM " + quote_identifier(table) + " ORDER BY 1");
    EXPECT_TRUE(rows);
    while (rows && rows->step().value_or(false)) {
      out += table + ":";
      for (int i = 0; i < rows->column_count(); ++i) {
        const auto value = rows->value_at(i);
        out += " " + (window.holds(value) ? std::string("<now>") : sql_literal(value));
      }
      out += "\n";
    }
  }
  return out;
}

std::string dump_schema(base::sqlite::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT type, name, tbl_name, sql FROM sqlite_master "
      "ORDER BY tbl_name, CASE type WHEN 'table' THEN 0 WHEN 'index' THEN 1 ELSE 2 END, name");
  EXPECT_TRUE(stmt);
  std::string out;
  while (stmt && stmt->step().value_or(false)) {
    out += "-- " + stmt->get_text("type").value() + " " + stmt->get_text("name").value() + " on " +
           stmt->get_text("tbl_name").value() + "\n";
    if (auto sql = stmt->get_optional_text("sql").value()) out += *sql + ";\n";
    out += "\n";
  }
  return out;
}

TEST(SchemaGoldenTest, FullyMigratedSchemaMatchesReviewedCopy) {
  testing::TempDir dir;
  auto conn = testing::open_test_database(dir / "golden.db");
  ASSERT_TRUE(run_pending_migrations(conn));
  std::string actual = dump_schema(conn);

  if (updating_golden()) {
    std::ofstream(kGoldenPath, std::ios::binary) << actual;
    GTEST_SKIP() << "rewrote " << kGoldenPath;
  }
  std::ifstream in(kGoldenPath, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << kGoldenPath;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str());
}

TEST(SchemaGoldenTest, UpgradedDatabaseEndsWithTheSameSchemaAsAFreshOne) {
  // A database migrated in several sittings ends exactly like a fresh one.
  testing::TempDir dir;
  auto fresh = testing::open_test_database(dir / "fresh.db");
  ASSERT_TRUE(run_pending_migrations(fresh));
  auto stepped = testing::open_test_database(dir / "stepped.db");
  for (std::size_t n : {1u, 9u, 22u, 33u, 45u, 54u})
    ASSERT_TRUE(run_first_migrations_for_testing(stepped, n));
  ASSERT_TRUE(run_pending_migrations(stepped));
  EXPECT_EQ(dump_schema(stepped), dump_schema(fresh));
}

TEST(SchemaGoldenTest, FreshSchemaFileIsWhatTheMigrationsMake) {
  // The file a new database is made from, written again from the list run
  // one by one: a new or changed migration fails here until it is rewritten.
  testing::TempDir dir;
  auto conn = testing::open_test_database(dir / "stepped.db");
  TimeWindow window{sql_now(conn), {}};
  ASSERT_TRUE(run_migrations_one_by_one_for_testing(conn));
  window.to = sql_now(conn);
  const std::string made = fresh_schema_file(conn, window);
  if (updating_golden()) {
    std::ofstream(kFreshSchemaPath, std::ios::binary) << made;
    GTEST_SKIP() << "rewrote " << kFreshSchemaPath;
  }
  EXPECT_EQ(read_file(kFreshSchemaPath), made);
  EXPECT_EQ(fresh_schema().through, migration_list().back()->name());
}

TEST(SchemaGoldenTest, NewDatabaseIsTheOneTheMigrationsMakeOneByOne) {
  testing::TempDir dir;
  auto stepped = testing::open_test_database(dir / "stepped.db");
  auto fresh = testing::open_test_database(dir / "fresh.db");
  TimeWindow window{sql_now(stepped), {}};
  ASSERT_TRUE(run_migrations_one_by_one_for_testing(stepped));
  {
    testing::LogCapture log(base::log::Level::Debug);
    ASSERT_TRUE(run_pending_migrations(fresh));
    EXPECT_EQ(log.starting_with("Making the new database from the fresh schema").size(), 1u);
  }
  window.to = sql_now(fresh);
  EXPECT_EQ(dump_schema(fresh), dump_schema(stepped));
  EXPECT_EQ(dump_rows(fresh, window), dump_rows(stepped, window));
  EXPECT_EQ(testing::query_column(fresh, "SELECT version FROM tarsk_migrations ORDER BY rowid"),
            testing::query_column(stepped, "SELECT version FROM tarsk_migrations ORDER BY rowid"));
  EXPECT_EQ(testing::query_value(fresh, "PRAGMA integrity_check"), "ok");
  // The seeded note is there, and the full-text index is whole.
  EXPECT_EQ(testing::query_value(fresh, "SELECT id FROM memory_l1"), "global");
  EXPECT_TRUE(fresh.execute("INSERT INTO messages_fts(messages_fts) VALUES ('integrity-check')"));
}

}  // namespace
}  // namespace tarsk::migration
