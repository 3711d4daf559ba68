/*
 * Gives migration tests a database they can bring to a chosen point in the migration list, then
 * lets them run single steps and read the resulting schema back as strings. The free functions
 * describe columns and list positions, while the MigrationTest methods all work on the fixture's
 * one connection.
 */
#include "migration/testing/migration_test_fixture.hpp"

#include <expected>

namespace tarsk::migration {
namespace {

// ADD_FAILURE marks the test as failed but does not stop it, so an error is returned as well for
// the caller to act on.
Result<void> no_such_migration(std::string_view name) {
  ADD_FAILURE() << "no migration " << name;
  return std::unexpected(base::sqlite::Error::generic("no migration " + std::string(name)));
}

}  // namespace

// The table-information function upper-cases some type words, hence lower().
std::vector<std::string> layout(base::sqlite::Connection& conn, const std::string& table) {
  // A required varchar column name with default 'a' reads as: name varchar NOT NULL DEFAULT 'a'.
  // The iif on dflt_value is needed because joining NULL with || would make the whole line NULL.
  return tarsk::testing::query_column(
      conn,
      "SELECT name || ' ' || lower(type) || iif(\"notnull\", ' NOT NULL', '') || "
      "iif(dflt_value IS NULL, '', ' DEFAULT ' || dflt_value) || "
      "iif(pk, ' PK', '') FROM pragma_table_info('" +
          table + "') ORDER BY cid");
}

std::vector<std::string> column_names(base::sqlite::Connection& conn, const std::string& table) {
  return tarsk::testing::query_column(
      conn, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

std::size_t position_of(std::string_view name) {
  auto list = migration_list();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i]->name() == name) return i + 1;
  }
  ADD_FAILURE() << "no migration " << name;
  return 0;
}

MigrationTest::MigrationTest() : conn_(tarsk::testing::open_test_database(dir_ / "tarsk.db")) {}
MigrationTest::~MigrationTest() = default;

void MigrationTest::exec(const std::string& sql) {
  auto done = conn_.execute(sql);
  // A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_TRUE(done) << done.error().message << "\n" << sql;
}

void MigrationTest::migrate_before(std::string_view name) {
  ASSERT_TRUE(run_first_migrations_for_testing(conn_, position_of(name) - 1));
}

void MigrationTest::migrate_all() {
  auto done = run_pending_migrations(conn_);
  ASSERT_TRUE(done) << done.error().message;
}

// Calls the migration's step directly, without going through run_pending_migrations.
Result<void> MigrationTest::up(std::string_view name) {
  const Migration* migration = find_migration(name);
  if (migration == nullptr) return no_such_migration(name);
  return migration->up(schema_);
}

Result<void> MigrationTest::down(std::string_view name) {
  const Migration* migration = find_migration(name);
  if (migration == nullptr) return no_such_migration(name);
  return migration->down(schema_);
}

std::string MigrationTest::stored_sql(const std::string& name) {
  return tarsk::testing::query_value(conn_,
                                     "SELECT sql FROM sqlite_master WHERE name = '" + name + "'");
}

}  // namespace tarsk::migration
