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

// Each system call of a new home's database made to fail in turn (strace,
// a grandchild so that the program's own status and signals stay its own,
// injects the error at the real call, on the staging file): the flush and
// the rename stop the start with nothing beside the missing database; the
// open of the pool's first connection before the rename is done again once
// the file is in place. Either way the next start ends with one whole home.
TEST_F(StartupDatabaseTest, EachStepOfANewDatabaseMadeToFailLeavesAHomeTheNextStartCompletes) {
  const std::filesystem::path tarsk_home = home_.path() / ".tarsk";
  struct Case {
    const char* syscall;
    const char* inject;
    bool starts;
  };
  // The staging file's opens: written, then opened for the pool's first
  // connection before the rename (the second), then flushed.
  for (const Case& c : {Case{"fsync", "error=EIO", false}, Case{"renameat2", "error=EIO", false},
                        Case{"openat", "error=EACCES:when=2", true}}) {
    SCOPED_TRACE(std::string(c.syscall) + " " + c.inject);
    std::filesystem::remove_all(tarsk_home);
    {
      testing::TarskRun run(
          home_.path(), {}, {},
          {"strace", "-D", "-f", "-qq", "-o", "/dev/null", "-P",
           (tarsk_home / "tarsk.db.new").string(), "-e", std::string("trace=") + c.syscall, "-e",
           std::string("inject=") + c.syscall + ":" + c.inject, "--"});
      if (c.starts) {
        EXPECT_TRUE(run.wait_ready()) << run.output();
        EXPECT_EQ(run.stop(), 128 + SIGTERM) << run.output();
        EXPECT_THAT(run.output(), HasSubstr("not opened before its rename"));
      } else {
        EXPECT_EQ(run.wait_exit(), 1) << run.output();
        EXPECT_FALSE(std::filesystem::exists(db_));
        for (const char* beside : {"tarsk.db-wal", "tarsk.db-shm", "tarsk.db-journal"})
          EXPECT_FALSE(std::filesystem::exists(tarsk_home / beside)) << beside;
      }
    }
    start_and_stop();
    EXPECT_EQ(sqlite3("PRAGMA integrity_check; PRAGMA journal_mode;"), "ok\nwal\n");
    EXPECT_EQ(sqlite3("SELECT id FROM memory_l1;"), "global\n");
    EXPECT_EQ(std::filesystem::file_size(tarsk_home / "master.key"), 32u);
    EXPECT_FALSE(std::filesystem::exists(tarsk_home / "tarsk.db.new"));
  }
}

// The real program killed (SIGKILL, which strace delivers as the system
// call is entered) at each step of a new home's making in turn: the new
// database's flush, the key's folder's flush (the key renamed into place
// before it), the new database's rename, the first open of the file in place, the making of its
// log and of its shared memory. What stands after each is what a stop may leave (no database, or a
// database beside its key, and nothing beside a database that is not
// there), and the next start ends with one whole home.
TEST_F(StartupDatabaseTest, AFirstStartKilledAtEachStepLeavesAHomeTheNextStartCompletes) {
  const std::filesystem::path tarsk_home = home_.path() / ".tarsk";
  struct Step {
    const char* syscall;
    std::filesystem::path path;
  };
  for (const Step& step :
       {Step{"fsync", tarsk_home / "tarsk.db.new"}, Step{"fsync", tarsk_home},
        Step{"renameat2", tarsk_home / "tarsk.db.new"}, Step{"openat", tarsk_home / "tarsk.db"},
        Step{"openat", tarsk_home / "tarsk.db-wal"}, Step{"openat", tarsk_home / "tarsk.db-shm"}}) {
    SCOPED_TRACE(std::string(step.syscall) + " " + step.path.filename().string());
    std::filesystem::remove_all(tarsk_home);
    {
      testing::TarskRun run(
          home_.path(), {}, {},
          {"strace", "-D", "-f", "-qq", "-o", "/dev/null", "-P", step.path.string(), "-e",
           std::string("trace=") + step.syscall, "-e",
           std::string("inject=") + step.syscall + ":signal=SIGKILL:when=1", "--"});
      const auto status = run.wait_exit();
      ASSERT_TRUE(status.has_value()) << run.output();
      EXPECT_THAT(run.output(), ::testing::Not(HasSubstr("Database initialized")));
    }
    if (std::filesystem::exists(db_)) {
      EXPECT_EQ(std::filesystem::file_size(tarsk_home / "master.key"), 32u);
    } else {
      for (const char* beside : {"tarsk.db-wal", "tarsk.db-shm", "tarsk.db-journal"})
        EXPECT_FALSE(std::filesystem::exists(tarsk_home / beside)) << beside;
    }
    start_and_stop();
    EXPECT_EQ(sqlite3("PRAGMA integrity_check; PRAGMA journal_mode;"), "ok\nwal\n");
    EXPECT_EQ(sqlite3("SELECT count(*) FROM tarsk_migrations;"),
              std::to_string(migration::migration_list().size()) + "\n");
    EXPECT_EQ(std::filesystem::file_size(tarsk_home / "master.key"), 32u);
    EXPECT_FALSE(std::filesystem::exists(tarsk_home / "tarsk.db.new"));
  }
}

TEST_F(StartupDatabaseTest, MissingHomeIsAnError) {
  auto run = run_command("env -u HOME " + shell_quote(tarsk::testing::tarsk_program()));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.output, HasSubstr("HOME is not set"));
}

}  // namespace
}  // namespace tarsk
