#pragma once

// What the migration tests share: a fresh database file per test, ways to
// bring it to a point in the migration list, to run one migration's steps
// directly, and to read back what the schema looks like.
#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "migration/migrator.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::migration {

// One line per column: name, declared type, NOT NULL, default and key. The
// table-information function upper-cases some type words, hence lower().
inline std::vector<std::string> layout(base::sqlite::Connection& conn, const std::string& table) {
  return tarsk::testing::query_column(
      conn,
      "SELECT name || ' ' || lower(type) || iif(\"notnull\", ' NOT NULL', '') || "
      "iif(dflt_value IS NULL, '', ' DEFAULT ' || dflt_value) || "
      "iif(pk, ' PK', '') FROM pragma_table_info('" +
          table + "') ORDER BY cid");
}

inline std::vector<std::string> column_names(base::sqlite::Connection& conn,
                                             const std::string& table) {
  return tarsk::testing::query_column(
      conn, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// The 1-based position of a migration in the list; fails the test and
// returns 0 when there is none of that name.
inline std::size_t position_of(std::string_view name) {
  auto list = migration_list();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i]->name() == name) return i + 1;
  }
  ADD_FAILURE() << "no migration " << name;
  return 0;
}

// A database file of its own in a temporary folder, opened as the program
// opens it, with a schema manager on the connection.
class MigrationTest : public ::testing::Test {
 protected:
  void exec(const std::string& sql) {
    auto done = conn_.execute(sql);
    ASSERT_TRUE(done) << done.error().message << "\n" << sql;
  }
  // Applies every migration listed before `name`, as an older build would have.
  void migrate_before(std::string_view name) {
    ASSERT_TRUE(run_first_migrations_for_testing(conn_, position_of(name) - 1));
  }
  void migrate_all() {
    auto done = run_pending_migrations(conn_);
    ASSERT_TRUE(done) << done.error().message;
  }
  // Runs one step of a named migration on this database.
  Result<void> up(std::string_view name) {
    const Migration* migration = find_migration(name);
    if (migration == nullptr) return no_such_migration(name);
    return migration->up(schema_);
  }
  Result<void> down(std::string_view name) {
    const Migration* migration = find_migration(name);
    if (migration == nullptr) return no_such_migration(name);
    return migration->down(schema_);
  }
  // The SQL text SQLite keeps for a schema object.
  std::string stored_sql(const std::string& name) {
    return tarsk::testing::query_value(conn_,
                                       "SELECT sql FROM sqlite_master WHERE name = '" + name + "'");
  }

  tarsk::testing::TempDir dir_;
  base::sqlite::Connection conn_ = tarsk::testing::open_test_database(dir_ / "tarsk.db");
  SchemaManager schema_{conn_};

 private:
  static Result<void> no_such_migration(std::string_view name) {
    ADD_FAILURE() << "no migration " << name;
    return std::unexpected(base::sqlite::Error::generic("no migration " + std::string(name)));
  }
};

}  // namespace tarsk::migration
