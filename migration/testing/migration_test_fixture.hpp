#pragma once

// What the migration tests share: a fresh database file per test, ways to
// bring it to a point in the migration list, to run one migration's steps
// directly, and to read back what the schema looks like.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "migration/migrator.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::migration {

// One line per column: name, declared type, NOT NULL, default and key.
std::vector<std::string> layout(base::sqlite::Connection& conn, const std::string& table);

std::vector<std::string> column_names(base::sqlite::Connection& conn, const std::string& table);

// The 1-based position of a migration in the list; fails the test and
// returns 0 when there is none of that name.
std::size_t position_of(std::string_view name);

// A database file of its own in a temporary folder, opened as the program
// opens it, with a schema manager on the connection.
class MigrationTest : public ::testing::Test {
 protected:
  MigrationTest();
  ~MigrationTest() override;

  void exec(const std::string& sql);
  // Applies every migration listed before `name`, as an older build would have.
  void migrate_before(std::string_view name);
  void migrate_all();
  // Runs one step of a named migration on this database.
  Result<void> up(std::string_view name);
  Result<void> down(std::string_view name);
  // The SQL text SQLite keeps for a schema object.
  std::string stored_sql(const std::string& name);

  tarsk::testing::TempDir dir_;
  base::sqlite::Connection conn_;
  SchemaManager schema_{conn_};
};

}  // namespace tarsk::migration
