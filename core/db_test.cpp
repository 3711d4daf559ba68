/*
 * Runs the pool and the database opening against real SQLite files, each test in a temporary
 * folder of its own. The pool tests lend out every connection, then check what the next caller
 * gets: a wait, a time-out, or a connection with its transaction rolled back. The tests of making
 * a new database fork a child that kills itself at a chosen step, then open the same path in the
 * parent and check that a whole, migrated database results. Leases go back to the pool when they
 * are destroyed, so scopes and vector lifetimes decide the order of events.
 */
#include "core/db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using ::testing::HasSubstr;
using testing::query_value;

TEST(DbLocationTest, PathFromLocation) {
  static const struct {
    const char* location;
    const char* path;
  } cases[] = {
      {"sqlite:/home/u/.tarsk/tarsk.db", "/home/u/.tarsk/tarsk.db"},
      {"sqlite:///home/u/tarsk.db", "/home/u/tarsk.db"},
      {"/plain/path.db", "/plain/path.db"},
      {"sqlite:/a.db?mode=rwc", "/a.db"},
      {"a.db", "a.db"},
      {"sqlite", "sqlite"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(database_path_from_location(c.location), c.path) << c.location;
}

class DbPoolTest : public ::testing::Test {
 protected:
  // Must stay declared before `location_`, whose initializer reads it: members are initialized in
  // declaration order.
  testing::TempDir dir_;
  std::string location_ = "sqlite:" + (dir_.path() / "tarsk.db").string();
};

TEST_F(DbPoolTest, OpensMigratesAndLogs) {
  std::vector<std::string> lines;
  base::log::set_sink_for_testing(
      [&](base::log::Level, std::string_view target, std::string_view msg) {
        if (target == "tarsk_core::db") lines.emplace_back(msg);
      });
  auto pool = open_database(location_);
  // The sink holds a reference to `lines`, so it is removed before the first assertion that could
  // leave the test early.
  base::log::set_sink_for_testing(nullptr);
  ASSERT_TRUE(pool) << pool.error().display();
  // The exact match also fails when the connection opened before the rename could not be opened,
  // set up or carried over: each of those logs a line under the same target.
  EXPECT_THAT(lines, ::testing::ElementsAre("Database initialized at " + location_));

  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  EXPECT_EQ(query_value(**conn, "PRAGMA journal_mode"), "wal");
  // One row for each migration recorded. The same count is expected by the tests of making a new
  // database below, so they change together.
  EXPECT_EQ(query_value(**conn, "SELECT COUNT(*) FROM tarsk_migrations"), "62");
}

TEST_F(DbPoolTest, EveryConnectionEnforcesForeignKeysAndHasItsPageCache) {
  auto pool = open_database(location_);
  ASSERT_TRUE(pool);
  std::vector<DbPool::Lease> leases;
  // Five is the default `max_connections`. Holding every lease makes the pool open four more
  // beside the one `connect` made; a lease dropped inside the loop would just be lent again.
  for (int i = 0; i < 5; ++i) {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease) << lease.error().display();
    leases.push_back(std::move(*lease));
  }
  for (auto& lease : leases) {
    // SQLite keeps this setting per connection and not in the file, so checking one connection
    // would say nothing of the other four.
    EXPECT_EQ(query_value(*lease, "PRAGMA foreign_keys"), "1");
    // A search's pages stay cached from one call to the next.
    EXPECT_EQ(query_value(*lease, "PRAGMA cache_size"), "-16384");
    // The refused insert stores nothing, so each connection can try the same id.
    auto orphan = lease->execute(
        "INSERT INTO provider_keys (id, provider_id, key_encrypted, created_at) VALUES ('k', "
        "'nobody', 'x', 1)");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
  }
}

TEST_F(DbPoolTest, SixthCallerWaitsAndTimesOut) {
  auto pool =
      open_database(location_, PoolOptions{.acquire_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(pool);
  std::vector<DbPool::Lease> leases;
  // The lease moved from has a null state and its destructor does nothing; only the one in the
  // vector gives the connection back.
  for (int i = 0; i < 5; ++i) leases.push_back(std::move(pool->acquire().value()));

  auto timed_out = pool->acquire();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(),
            "Database error: pool timed out while waiting for an open connection");
}

TEST_F(DbPoolTest, WaitingCallerGetsTheNextFreeConnection) {
  auto pool = open_database(location_);
  ASSERT_TRUE(pool);
  std::vector<DbPool::Lease> leases;
  for (int i = 0; i < 5; ++i) leases.push_back(std::move(pool->acquire().value()));
  auto waiter = std::async(std::launch::async, [&] { return pool->acquire().has_value(); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Destroying the lease puts its connection among the idle ones and wakes the first in line.
  leases.pop_back();
  EXPECT_TRUE(waiter.get());
}

// Waiters are woken one at a time, the first in line: every one of them is
// served (a lost wake-up would leave one waiting until its time-out).
TEST_F(DbPoolTest, ALineOfWaitersIsServedInTurn) {
  auto pool = open_database(location_, PoolOptions{.max_connections = 2});
  ASSERT_TRUE(pool);
  std::vector<DbPool::Lease> held;
  for (int i = 0; i < 2; ++i) held.push_back(std::move(pool->acquire().value()));
  std::atomic<int> served{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 16; ++i) {
    waiters.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        auto lease = pool->acquire();
        if (!lease) return;
        ++served;
      }
    });
  }
  // Gives the threads time to line up behind the two held leases, so that the hand-over from one
  // waiter to the next is what gets tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Both returns may notify the same first waiter. The second connection is still handed on,
  // because a caller leaving the line wakes the one now in front.
  held.clear();
  for (auto& waiter : waiters) waiter.join();
  // 16 threads times 5 rounds. A thread whose wait times out stops early and leaves the count
  // short.
  EXPECT_EQ(served.load(), 80);
}

TEST_F(DbPoolTest, LeaseReturnedInsideATransactionIsRolledBack) {
  // With a single connection, the second `acquire` can only get the one that came back with its
  // transaction open.
  auto pool = open_database(location_, PoolOptions{.max_connections = 1});
  ASSERT_TRUE(pool);
  {
    auto conn = pool->acquire().value();
    ASSERT_TRUE(conn->execute("BEGIN; INSERT INTO settings VALUES ('a', 'b');"));
  }
  auto conn = pool->acquire().value();
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(query_value(*conn, "SELECT COUNT(*) FROM settings"), "0");
}

// What a cache of the database compares: every commit through the pool moves
// the number on by the time its lease is back, a rolled-back transaction and
// a read do not, nor commits made under UncountedCommits.
TEST_F(DbPoolTest, TheWriteGenerationMovesWithEveryCountedCommit) {
  auto pool = open_database(location_);
  ASSERT_TRUE(pool);
  // The lease ends with each call, and its destructor settles the commit count, so the number can
  // be compared as soon as this returns.
  const auto write = [&](std::string_view sql) {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->execute(sql)) << sql;
  };
  write("CREATE TABLE t (v INTEGER)");
  std::uint64_t before = pool->write_generation();
  write("INSERT INTO t VALUES (1)");
  EXPECT_NE(pool->write_generation(), before) << "an autocommit statement";
  before = pool->write_generation();
  write("BEGIN IMMEDIATE; INSERT INTO t VALUES (2); INSERT INTO t VALUES (3); COMMIT");
  EXPECT_NE(pool->write_generation(), before) << "a transaction";
  before = pool->write_generation();
  write("SELECT count(*) FROM t");
  write("BEGIN IMMEDIATE; INSERT INTO t VALUES (4); ROLLBACK");
  {
    auto lease = pool->acquire();
    ASSERT_TRUE((*lease)->execute("BEGIN IMMEDIATE; DELETE FROM t"));
  }  // rolled back as the lease comes back
  EXPECT_EQ(pool->write_generation(), before) << "reads and rollbacks";
  {
    // Outlives the lease taken inside `write`, so both the commit and its settling happen under
    // it.
    base::sqlite::Connection::UncountedCommits uncounted;
    write("DELETE FROM t");
  }
  EXPECT_EQ(pool->write_generation(), before) << "uncounted";
  write("DELETE FROM t");
  EXPECT_NE(pool->write_generation(), before) << "counted again";
}

// A new database is made aside and put in place whole, by the open itself
// or on a thread begun before it: a process killed at any step of that
// leaves either no database or the whole one, and the next open ends with
// the migrated database and nothing else beside it.
TEST(NewDatabaseTest, AStopAtEveryStepOfTheMakingLeavesAWholeDatabaseNextTime) {
  for (const bool on_thread : {false, true}) {
    for (int step = 0; step <= 6; ++step) {
      SCOPED_TRACE(std::to_string(step) + (on_thread ? " on its thread" : " in the open"));
      testing::TempDir dir;
      const std::string location = (dir.path() / "tarsk.db").string();
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Set after the fork, so only the child is stopped and the parent's later open runs
        // through. It also comes before `aside`, whose thread may reach the first steps at once.
        stop_new_database_at_for_testing(step);
        std::optional<NewDatabaseAside> aside;
        if (on_thread) aside.emplace(location);
        (void)open_database(location, {}, aside ? &*aside : nullptr);
        ::_exit(3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // A child that got past its step would exit with 3 instead of dying by the signal, and fail
      // here.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      // Nothing is made beside a database that is not there yet (a log or
      // journal there would be read into the next one).
      if (!std::filesystem::exists(dir.path() / "tarsk.db")) {
        for (const std::string& name : testing::names_in(dir.path()))
          EXPECT_TRUE(name.starts_with("tarsk.db.new")) << name;
      }

      // After steps 0 to 3 this makes the database again; after 4 to 6 it finds the renamed file
      // and opens that.
      auto pool = open_database(location);
      ASSERT_TRUE(pool) << pool.error().display();
      auto conn = pool->acquire();
      ASSERT_TRUE(conn);
      EXPECT_EQ(query_value(**conn, "PRAGMA journal_mode"), "wal");
      EXPECT_EQ(query_value(**conn, "PRAGMA integrity_check"), "ok");
      EXPECT_EQ(query_value(**conn, "SELECT COUNT(*) FROM tarsk_migrations"), "62");
      EXPECT_EQ(query_value(**conn, "SELECT id FROM memory_l1"), "global");
      EXPECT_EQ(testing::names_in(dir.path()),
                (std::vector<std::string>{"tarsk.db", "tarsk.db-shm", "tarsk.db-wal"}));
    }
  }
}

TEST(NewDatabaseTest, ALinkAtThePathStaysALink) {
  // A dangling link: the database is made where it points.
  testing::TempDir dir;
  // SQLite creates a missing file but not a missing folder.
  std::filesystem::create_directories(dir.path() / "elsewhere");
  std::filesystem::create_symlink(dir.path() / "elsewhere/real.db", dir.path() / "tarsk.db");
  // `lstat` sees the link itself, so the path counts as taken: no staging file is made, and the
  // migrations run on the file SQLite creates through the link.
  auto pool = open_database((dir.path() / "tarsk.db").string());
  ASSERT_TRUE(pool) << pool.error().display();
  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  EXPECT_EQ(query_value(**conn, "SELECT COUNT(*) FROM tarsk_migrations"), "62");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "tarsk.db"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "elsewhere/real.db"));
}

TEST_F(DbPoolTest, FileThatIsNotADatabaseFails) {
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the open.
  std::ofstream(dir_.path() / "tarsk.db")
      << "this is not a database, just some text that is long enough";
  auto pool = open_database(location_);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().display(), "Database error: file is not a database");
}

TEST_F(DbPoolTest, MissingFolderFails) {
  // A missing parent folder also gives ENOENT, so the path looks free and it is the making of the
  // staging file that fails.
  auto pool = open_database("sqlite:" + (dir_.path() / "absent" / "tarsk.db").string());
  ASSERT_FALSE(pool);
  EXPECT_THAT(pool.error().display(), HasSubstr("Database error: "));
}

}  // namespace
}  // namespace tarsk::core
