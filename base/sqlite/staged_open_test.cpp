// A connection opened under a database's final name before the flushed
// staging file is renamed there (what start-up does with a new home's
// database): real files, SQLite's own default VFS underneath.
#include "base/sqlite/staged_open.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::base::sqlite {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::names_in;
using tarsk::testing::query_value;
using tarsk::testing::read_file;

class StagedOpenTest : public ::testing::Test {
 protected:
  // A database in the write-ahead log, closed (its log folded in and
  // removed), as a new home's staging file is.
  void SetUp() override {
    {
      auto conn = Connection::open(staging_);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->execute(
          "PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER); CREATE INDEX t_v ON t (v);"
          "INSERT INTO t VALUES (1), (2);"));
    }
    ASSERT_EQ(names_in(dir_.path()), std::vector<std::string>{"tarsk.db.new"});
    ASSERT_EQ(read_file(staging_).substr(18, 2), std::string("\2\2"));
  }

  tarsk::testing::TempDir dir_;
  fs::path final_ = dir_.path() / "tarsk.db";
  fs::path staging_ = dir_.path() / "tarsk.db.new";
};

// Before the rename it reads the staging file and makes nothing beside the
// final name (no log, no shared memory, no journal) nor writes anything;
// after it, it is an ordinary connection on the file in place: the
// write-ahead log and shared memory named after the final name and shared
// with the other connections, and no header written in the rollback journal
// on the way.
TEST_F(StagedOpenTest, ReadsTheStagingFileThenGoesOnWithTheFileInPlace) {
  auto conn = open_before_rename(final_, staging_);
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(query_value(*conn, "SELECT sum(v) FROM t"), "3");
  EXPECT_FALSE(conn->execute("INSERT INTO t VALUES (3)"));
  EXPECT_FALSE(conn->execute("BEGIN IMMEDIATE"));
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"tarsk.db.new"});
  const std::string staged_header = read_file(staging_).substr(0, 100);

  EXPECT_FALSE(take_renamed_file(*conn)) << "nothing at the final name yet";
  fs::rename(staging_, final_);
  ASSERT_TRUE(take_renamed_file(*conn));
  EXPECT_TRUE(take_renamed_file(*conn)) << "taken once, it stays taken";
  EXPECT_EQ(query_value(*conn, "PRAGMA journal_mode=WAL"), "wal");
  EXPECT_EQ(read_file(final_).substr(0, 100), staged_header) << "the header as it was";
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{"tarsk.db", "tarsk.db-shm", "tarsk.db-wal"}));

  ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (3)"));
  auto other = Connection::open(final_);
  ASSERT_TRUE(other);
  EXPECT_EQ(query_value(*other, "SELECT sum(v) FROM t"), "6");
  ASSERT_TRUE(other->execute("INSERT INTO t VALUES (4); CREATE TABLE u (w TEXT)"));
  EXPECT_EQ(query_value(*conn, "SELECT sum(v) FROM t"), "10");
  EXPECT_EQ(query_value(*conn, "SELECT count(*) FROM u"), "0") << "the schema read again";
  EXPECT_EQ(query_value(*conn, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{"tarsk.db", "tarsk.db-shm", "tarsk.db-wal"}));
}

// What a read before the rename would have to open, write or roll back at
// the final name (a log or a journal left there) makes it fail, leaving
// that file and the staging file as they were.
TEST_F(StagedOpenTest, ALogOrJournalLeftAtTheFinalNameFailsTheReadAndStaysAsItWas) {
  for (const char* left : {"tarsk.db-wal", "tarsk.db-journal"}) {
    SCOPED_TRACE(left);
    const std::string bytes(4096, '\x5a');
    tarsk::testing::write_file(dir_.path() / left, bytes);
    const std::string staged_bytes = read_file(staging_);
    {
      auto conn = open_before_rename(final_, staging_);
      ASSERT_TRUE(conn) << conn.error().message;
      EXPECT_FALSE(conn->execute("SELECT count(*) FROM t"));
    }
    EXPECT_TRUE(read_file(dir_.path() / left) == bytes) << left << " as it was";
    EXPECT_TRUE(read_file(staging_) == staged_bytes) << "the staging file as it was";
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{left, "tarsk.db.new"}));
    fs::remove(dir_.path() / left);
  }
}

// Another file at the final name (the place taken meanwhile): the connection
// is not moved onto it and still reads the staging file.
TEST_F(StagedOpenTest, AnotherFileAtTheFinalNameIsNotTaken) {
  auto conn = open_before_rename(final_, staging_);
  ASSERT_TRUE(conn);
  fs::copy_file(staging_, final_);
  EXPECT_FALSE(take_renamed_file(*conn));
  EXPECT_EQ(query_value(*conn, "SELECT sum(v) FROM t"), "3");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"tarsk.db", "tarsk.db.new"}));
}

}  // namespace
}  // namespace tarsk::base::sqlite
