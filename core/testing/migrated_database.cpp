#include "core/testing/migrated_database.hpp"

#include <stdexcept>
#include <utility>

namespace tarsk::core::db_testing {

const std::filesystem::path& migrated_template_file() {
  static const tarsk::testing::TempDir dir;
  static const std::filesystem::path file = [] {
    std::filesystem::path path = dir / "template.db";
    auto pool = open_database(path.string());
    if (!pool) throw std::runtime_error("template database: " + pool.error().display());
    return path;  // closing the last connection folds the WAL into the file
  }();
  return file;
}

TestDatabase::TestDatabase() = default;
TestDatabase::~TestDatabase() = default;

void TestDatabase::open() {
  std::filesystem::copy_file(migrated_template_file(), database_file());
  auto pool = open_database(database_file().string());
  ASSERT_TRUE(pool) << pool.error().display();
  pool_.emplace(std::move(*pool));
  auto lease = pool_->acquire();
  ASSERT_TRUE(lease) << lease.error().display();
  lease_.emplace(std::move(*lease));
}

void TestDatabase::exec(const std::string& sql) const {
  auto done = conn().execute(sql);
  ASSERT_TRUE(done) << done.error().message << "\n" << sql;
}

std::vector<std::string> TestDatabase::column(const std::string& sql) const {
  return tarsk::testing::query_column(conn(), sql);
}

std::string TestDatabase::value(const std::string& sql) const {
  return tarsk::testing::query_value(conn(), sql);
}

void MigratedDatabaseTest::SetUp() { ASSERT_NO_FATAL_FAILURE(open()); }

}  // namespace tarsk::core::db_testing
