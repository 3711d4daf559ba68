/*
 * Runs the migrator against a real SQLite database and checks what it leaves behind: the ledger
 * rows, the schema objects and the log messages. The cases cover a new database, one that is up to
 * date, one partly migrated, one with unknown ledger names, and migrations that fail partway and
 * are run again. Several expectations spell out the list's length, its last name or a position in
 * it, so they change whenever a migration is added.
 */
#include "migration/migrator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::migration {
namespace {

using ::testing::ElementsAreArray;
using testing::query_column;
using testing::query_value;

std::vector<std::string> list_names() {
  std::vector<std::string> names;
  for (const Migration* m : migration_list()) names.emplace_back(m->name());
  return names;
}

// The info-level and more severe messages of a capture.
std::vector<std::string> info_messages(const testing::LogCapture& log) {
  std::vector<std::string> out;
  // More severe levels compare lower. Dropping Debug removes the message about the fresh schema
  // script, so the remaining lines are the same whether migrations were made from it or run
  // singly.
  for (const auto& line : log.lines())
    if (line.level <= base::log::Level::Info) out.push_back(line.message);
  return out;
}

// GoogleTest builds a new fixture for each test, so every case starts with its own directory and
// database.
class MigratorTest : public ::testing::Test {
 protected:
  // Must stay before conn_, whose initializer uses the path; the connection is also destroyed
  // first, since members go in reverse order.
  testing::TempDir dir_;
  base::sqlite::Connection conn_ = testing::open_test_database(dir_ / "tarsk.db");

  // The rowid gives insertion order, hence the order of application. Unlike
  // applied_migration_names(), this does not create the ledger.
  std::vector<std::string> ledger() {
    return query_column(conn_, "SELECT version FROM tarsk_migrations ORDER BY rowid");
  }
};

TEST_F(MigratorTest, ListHoldsEveryMigrationEachInItsOwnFile) {
  auto names = list_names();
  ASSERT_EQ(names.size(), 62u);
  EXPECT_EQ(names.front(), "m20240101_000001_init");
  // Zero-based, so this is the 54th entry; it catches an insertion or removal further up that the
  // first and last names would not show.
  EXPECT_EQ(names[53], "m20260825_000003_fix_assistant_version_slots");
  EXPECT_EQ(names.back(), "m20270102_000001_add_remote_backup_uploads");
  // Plain string order equals date order because the digit fields have fixed widths. Equal
  // neighbours would pass here, so the set below checks for duplicates.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());

  std::set<std::string> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(tarsk::testing::source_dir() + "/migration")) {
    auto stem = entry.path().stem().string();
    // The digit after 'm' keeps out migrator.cpp and migration_list.cpp, whose second letter is
    // 'i'. The cast is needed because isdigit is undefined for negative char values.
    if (stem.size() > 10 && stem[0] == 'm' && entry.path().extension() == ".cpp" &&
        std::isdigit(static_cast<unsigned char>(stem[1])))
      files.insert(stem);
  }
  // Equality works both ways: a source without a list entry fails, and so does an entry without a
  // source of its name.
  EXPECT_EQ(files, std::set<std::string>(names.begin(), names.end()));
}

TEST_F(MigratorTest, FreshDatabaseAppliesEveryMigrationInListOrder) {
  testing::LogCapture log;
  ASSERT_TRUE(run_pending_migrations(conn_));
  EXPECT_THAT(ledger(), ElementsAreArray(list_names()));
  EXPECT_EQ(
      query_value(conn_, "SELECT COUNT(*) FROM tarsk_migrations WHERE applied_at > 1700000000"),
      "62");
  auto lines = info_messages(log);
  // Stops the test here if there are too few lines, as the indexing below would otherwise run past
  // the end.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Applying all pending migrations");
  EXPECT_EQ(lines[1], "Applying migration 'm20240101_000001_init'");
  EXPECT_EQ(lines[2], "Migration 'm20240101_000001_init' has been applied");
  EXPECT_EQ(lines.back(),
            "Migration 'm20270102_000001_add_remote_backup_uploads' has been applied");
  EXPECT_FALSE(conn_.in_transaction());
}

TEST_F(MigratorTest, UpToDateDatabaseRunsNothing) {
  ASSERT_TRUE(run_pending_migrations(conn_));
  // The time a migration was applied does not matter, only its name.
  ASSERT_TRUE(
      conn_.execute("UPDATE tarsk_migrations SET applied_at = 0 WHERE rowid % 2 = 0; "
                    "UPDATE tarsk_migrations SET applied_at = 99999999999 WHERE rowid % 2 = 1"));
  // Starts after the first run, so only the messages of the second are captured.
  testing::LogCapture log;
  ASSERT_TRUE(run_pending_migrations(conn_));
  EXPECT_THAT(info_messages(log),
              ElementsAreArray({"Applying all pending migrations", "No pending migrations"}));
  EXPECT_EQ(ledger().size(), 62u);
}

TEST_F(MigratorTest, PartialLedgerRunsOnlyTheRest) {
  ASSERT_TRUE(run_first_migrations_for_testing(conn_, 30));
  EXPECT_EQ(ledger().size(), 30u);
  testing::LogCapture log;
  ASSERT_TRUE(run_pending_migrations(conn_));
  EXPECT_THAT(ledger(), ElementsAreArray(list_names()));
  auto lines = info_messages(log);
  // Index 30 of the list, the first entry that the prefix of 30 left out.
  EXPECT_EQ(lines[1],
            "Applying migration 'm20260504_000001_split_openai_compatible_provider_types'");
  // One opening line, then two for each of the 62 - 30 = 32 pending migrations: 65 in all.
  EXPECT_EQ(lines.size(), 1 + 2 * 32u);
}

TEST_F(MigratorTest, UnknownLedgerNamesFailBeforeAnythingRuns) {
  ASSERT_TRUE(run_first_migrations_for_testing(conn_, 3));
  ASSERT_TRUE(
      conn_.execute("INSERT INTO tarsk_migrations VALUES ('m20990101_000001_future', 1), "
                    "('m20990102_000001_later', 2)"));
  // The definitions of all objects are compared before and after, since the ledger check comes
  // before the migrator opens its transaction.
  auto schema_before = query_column(conn_, "SELECT sql FROM sqlite_master ORDER BY name");

  auto result = run_pending_migrations(conn_);
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().message,
      "Migration file of version 'm20990101_000001_future' is missing, this migration has been "
      "applied but its file is missing\n"
      "Migration file of version 'm20990102_000001_later' is missing, this migration has been "
      "applied but its file is missing");
  EXPECT_EQ(query_column(conn_, "SELECT sql FROM sqlite_master ORDER BY name"), schema_before);
  // Three real rows and the two inserted above; the failed run added none.
  EXPECT_EQ(ledger().size(), 5u);
}

// A migration that creates a table and then fails until `broken` is cleared.
class FlakyMigration final : public Migration {
 public:
  // Keeps the pointer, not the value, so a test can flip the flag between runs without rebuilding
  // its list. The bool must outlive this object.
  explicit FlakyMigration(bool* broken) : broken_(broken) {}
  std::string_view name() const override { return "m20990101_000001_flaky"; }
  Result<void> up(SchemaManager& schema) const override {
    if (auto made = schema.execute_raw_sql("CREATE TABLE flaky_one (id integer)"); !made)
      return made;
    if (auto filled = schema.execute_raw_sql("INSERT INTO flaky_one VALUES (1)"); !filled)
      return filled;
    // Comes last so that a table and a row already exist when it fails, which gives the savepoint
    // something to undo.
    return schema.execute_raw_sql(*broken_ ? "INSERT INTO no_such_table VALUES (1)"
                                           : "CREATE TABLE flaky_two (id integer)");
  }
  Result<void> down(SchemaManager&) const override { return {}; }

 private:
  bool* broken_;
};

TEST_F(MigratorTest, FailedMigrationLeavesNoTraceAndRunsWholeNextTime) {
  bool broken = true;
  FlakyMigration flaky(&broken);
  std::vector<const Migration*> list(migration_list().begin(), migration_list().begin() + 2);
  list.push_back(&flaky);

  auto failed = run_pending_migrations(conn_, list);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no such table: no_such_table");
  EXPECT_FALSE(conn_.in_transaction());
  // The migrations before it stay applied; its own first statements are gone.
  EXPECT_THAT(ledger(),
              ElementsAreArray({"m20240101_000001_init", "m20240102_000001_add_token_fields"}));
  EXPECT_EQ(query_value(conn_, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'flaky%'"), "0");

  broken = false;
  ASSERT_TRUE(run_pending_migrations(conn_, list));
  EXPECT_EQ(ledger().back(), "m20990101_000001_flaky");
  // Had flaky_one survived the failure, the second run would have stopped at its CREATE TABLE; a
  // kept row would have made the count 2.
  EXPECT_EQ(query_value(conn_, "SELECT COUNT(*) FROM flaky_one"), "1");
}

TEST_F(MigratorTest, NewDatabaseMadeFromTheFreshSchemaThenLaterMigrationsRun) {
  // The program's list made from the script, one migration more after it.
  bool broken = true;
  // Not part of the program's list, so the script cannot stand for it and it runs under its own
  // savepoint after the entries that the script covers.
  FlakyMigration flaky(&broken);
  std::vector<const Migration*> list(migration_list().begin(), migration_list().end());
  list.push_back(&flaky);

  {
    // The message looked for is logged at Debug level, so the capture has to go that low.
    testing::LogCapture log(base::log::Level::Debug);
    ASSERT_FALSE(run_pending_migrations(conn_, list));
    EXPECT_EQ(log.starting_with("Making the new database from the fresh schema").size(), 1u);
  }
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_THAT(ledger(), ElementsAreArray(list_names()));
  EXPECT_EQ(query_value(conn_, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'flaky%'"), "0");
  // A row rather than a table: shows that the new database also got its initial data.
  EXPECT_EQ(query_value(conn_, "SELECT id FROM memory_l1"), "global");

  broken = false;
  ASSERT_TRUE(run_pending_migrations(conn_, list));
  EXPECT_EQ(ledger().size(), list.size());
  EXPECT_EQ(query_value(conn_, "SELECT COUNT(*) FROM flaky_one"), "1");
}

TEST_F(MigratorTest, RealMigrationFailingPartwayRollsBackAndRecovers) {
  // An index squatting on the name that the summaries migration creates
  // without IF NOT EXISTS makes it fail after it has added its column.
  ASSERT_TRUE(run_first_migrations_for_testing(conn_, 4));
  // SQLite index names are unique across the whole database, so an index on providers blocks one
  // meant for another table. With four migrations applied, the one that needs the name is next.
  ASSERT_TRUE(conn_.execute("CREATE INDEX idx_conv_summaries_conv_id ON providers (name)"));

  auto failed = run_pending_migrations(conn_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "index idx_conv_summaries_conv_id already exists");
  EXPECT_EQ(ledger().size(), 4u);
  EXPECT_EQ(query_value(conn_,
                        "SELECT COUNT(*) FROM pragma_table_info('conversations') "
                        "WHERE name = 'context_compression'"),
            "0");
  EXPECT_EQ(query_value(conn_,
                        "SELECT COUNT(*) FROM sqlite_master WHERE name = 'conversation_summaries'"),
            "0");

  ASSERT_TRUE(conn_.execute("DROP INDEX idx_conv_summaries_conv_id"));
  // Runs the failed migration again from its first statement, which would fail on a duplicate
  // column had the earlier one not been rolled back.
  ASSERT_TRUE(run_pending_migrations(conn_));
  EXPECT_THAT(ledger(), ElementsAreArray(list_names()));
  EXPECT_EQ(query_value(conn_, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace tarsk::migration
