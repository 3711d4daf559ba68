#pragma once

// A migrated application database for tests: a file in a fresh temporary
// folder, opened through the pool by `open_database` as the program opens it
// (WAL, foreign keys, every migration applied), with one connection of that
// pool held for the test's own SQL.
//
// A fixture that is a plain test derives from MigratedDatabaseTest:
//
//   class MyRepoTest : public db_testing::MigratedDatabaseTest {};
//   TEST_F(MyRepoTest, Reads) {
//     exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
//     EXPECT_EQ(value("SELECT value FROM settings"), "v");
//   }
//
// one that already derives from another fixture holds a TestDatabase and
// calls ASSERT_NO_FATAL_FAILURE(db_.open()) in its SetUp.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/db.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::db_testing {

// A database file migrated once per test binary (kept in the build tree's
// test-cache/ folder for the binary's later processes); each test starts from
// a copy of it, which is much cheaper than running every migration again.
const std::filesystem::path& migrated_template_file();

class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();

  // Opens the pool on a fresh copy of the migrated template (open_database
  // still runs and finds nothing pending) and takes the held connection; a
  // failure fails the current test.
  void open();

  const tarsk::testing::TempDir& dir() const { return dir_; }
  std::filesystem::path database_file() const { return dir_ / "tarsk.db"; }
  const DbPool& pool() const { return *pool_; }
  // The held connection, one of the pool's.
  base::sqlite::Connection& conn() const { return **lease_; }

  // Runs SQL on the held connection; a failure fails the current test.
  void exec(const std::string& sql) const;
  // The first column of every row, as text ("NULL" for null).
  std::vector<std::string> column(const std::string& sql) const;
  // The single value of a one-row, one-column query, as text.
  std::string value(const std::string& sql) const;

 private:
  // Destroyed in reverse: the connection goes back, the pool closes, then
  // the folder is removed.
  tarsk::testing::TempDir dir_;
  std::optional<DbPool> pool_;
  std::optional<DbPool::Lease> lease_;
};

class MigratedDatabaseTest : public ::testing::Test, public TestDatabase {
 protected:
  void SetUp() override;
};

}  // namespace tarsk::core::db_testing
