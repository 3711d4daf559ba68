// Starts the real program with a temporary HOME and checks the database it
// leaves behind with the sqlite3 command-line tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "migration/migrator.hpp"
#include "tests/e2e_support/program_run.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

using ::testing::HasSubstr;
using testing::run_command;
using testing::shell_quote;

class StartupDatabaseTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  std::filesystem::path db_ = home_.path() / ".tarsk" / "tarsk.db";

  // Runs the program until it is up, then stops it; its output.
  std::string start_and_stop() {
    testing::TarskRun run(home_.path());
    EXPECT_TRUE(run.wait_ready()) << run.output();
    EXPECT_EQ(run.stop(), 128 + SIGTERM) << run.output();
    return run.output();
  }
  std::string sqlite3(const std::string& sql) {
    auto result = run_command(shell_quote(tarsk::testing::sqlite3_cli()) + " " +
                              shell_quote(db_.string()) + " " + shell_quote(sql));
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
  }
};

TEST_F(StartupDatabaseTest, FirstStartCreatesHomeAndFullSchema) {
  auto output = start_and_stop();
  EXPECT_THAT(output, HasSubstr("Database initialized at sqlite:" + db_.string()));

  struct stat st {};
  ASSERT_EQ(::stat((home_.path() / ".tarsk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(sqlite3("PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(sqlite3("PRAGMA foreign_key_check;"), "");
  EXPECT_EQ(sqlite3("PRAGMA journal_mode;"), "wal\n");
  std::string expected;
  for (const auto* m : migration::migration_list()) expected += std::string(m->name()) + "\n";
  EXPECT_EQ(sqlite3("SELECT version FROM tarsk_migrations ORDER BY rowid;"), expected);
  EXPECT_EQ(sqlite3("SELECT id FROM memory_l1;"), "global\n");

  // The master key and the documents root come before the database.
  ASSERT_EQ(::stat((home_.path() / ".tarsk" / "master.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  for (const char* bucket : {"images", "files", "backups"})
    EXPECT_TRUE(std::filesystem::is_directory(home_.path() / "Documents" / "tarsk" / bucket))
        << bucket;

  // A second start finds nothing to do.
  auto again = start_and_stop();
  EXPECT_THAT(again, HasSubstr("No pending migrations"));
}

TEST_F(StartupDatabaseTest, FailedMigrationRunExitsWithStatusOneAndTheError) {
  start_and_stop();
  sqlite3("INSERT INTO tarsk_migrations VALUES ('m20990101_000001_from_a_newer_build', 1);");
  testing::TarskRun run(home_.path());
  EXPECT_EQ(run.wait_exit(), 1) << run.output();
  EXPECT_THAT(run.output(),
              HasSubstr("Migration file of version 'm20990101_000001_from_a_newer_build' is "
                        "missing, this migration has been applied but its file is missing"));
  EXPECT_THAT(run.output(), ::testing::Not(HasSubstr("Database initialized")));
}

TEST_F(StartupDatabaseTest, MissingHomeIsAnError) {
  auto run = run_command("env -u HOME " + shell_quote(tarsk::testing::tarsk_program()));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.output, HasSubstr("HOME is not set"));
}

}  // namespace
}  // namespace tarsk
