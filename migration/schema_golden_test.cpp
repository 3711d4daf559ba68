// The SQL text that SQLite stores for every table, index, trigger and
// virtual table once the whole list has run, compared with a reviewed copy.
// Quoting, type words, clause order, defaults, keys and ON DELETE actions
// are all visible in that text. After an intended schema change, rerun with
// TARSK_UPDATE_GOLDEN=1 to rewrite the copy, then review its diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "migration/migrator.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::migration {
namespace {

const std::string kGoldenPath =
    tarsk::testing::source_dir() + "/migration/testdata/schema.golden.sql";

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

  if (const char* update = std::getenv("TARSK_UPDATE_GOLDEN");
      update && std::string(update) == "1") {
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

}  // namespace
}  // namespace tarsk::migration
