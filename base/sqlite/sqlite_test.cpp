/*
 * Exercises the SQLite layer against a real database file: binding and reading columns, error
 * texts, transactions and the data version. Every test starts from the same empty table, which
 * SetUp creates on a fixture-owned connection. Rows go in through `run`, and results are read by
 * stepping a prepared statement or through `query_value`.
 */
#include <gtest/gtest.h>

#include "base/sqlite/connection.hpp"
#include "base/sqlite/transaction.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::base::sqlite {
namespace {

using tarsk::testing::query_value;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        conn_.execute("CREATE TABLE t (id integer PRIMARY KEY, name text, score real, data blob)"));
  }
  // Declared before `conn_`, because members are destroyed in reverse order: the connection closes
  // before the directory object goes.
  tarsk::testing::TempDir dir_;
  Connection conn_ = tarsk::testing::open_test_database(dir_ / "t.db");
};

TEST_F(SqliteTest, BindsAndReadsColumnsByName) {
  std::optional<std::string> none;
  // The quote in a'b reaches the table unchanged because it is bound, not written into the SQL.
  ASSERT_TRUE(conn_.run("INSERT INTO t (id, name, score, data) VALUES (?1, ?2, ?3, ?4)", 7, "a'b",
                        1.5, Blob{0, 1, 2}));
  ASSERT_TRUE(conn_.run("INSERT INTO t (id, name, score) VALUES (?1, ?2, ?3)", std::int64_t{8},
                        none, std::optional<double>()));
  EXPECT_EQ(conn_.last_insert_rowid(), 8);

  // The columns are selected in another order than they were inserted, so reading by position
  // would give wrong values.
  auto stmt = conn_.prepare("SELECT data, score, name, id FROM t ORDER BY id");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(stmt->step(), true);
  EXPECT_EQ(stmt->get_int64("id"), 7);
  EXPECT_EQ(stmt->get_text("name"), "a'b");
  EXPECT_EQ(stmt->get_double("score"), 1.5);
  EXPECT_EQ(stmt->get_value("data"), Value(Blob{0, 1, 2}));
  ASSERT_EQ(stmt->step(), true);
  // Two layers: the read itself succeeds, and the value inside it is empty. `get_text` on the same
  // column reports NULL as an error.
  EXPECT_EQ(stmt->get_optional_text("name").value(), std::nullopt);
  EXPECT_EQ(stmt->is_null("score"), true);
  auto null_read = stmt->get_text("name");
  ASSERT_FALSE(null_read);
  EXPECT_EQ(null_read.error().message, "unexpected NULL in column: name");
  auto missing = stmt->get_int64("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such column in result: nope");
  // Both rows are used up, so the step gives false, which is the end and not an error.
  EXPECT_EQ(stmt->step(), false);
}

TEST_F(SqliteTest, ColumnNamesFollowTheStatementAcrossRunsAndRepeats) {
  ASSERT_TRUE(conn_.run("INSERT INTO t (id, name, score) VALUES (1, 'one', 0.5)"));
  // A name given twice reads its first column, whatever was read before.
  auto joined = conn_.prepare("SELECT id, name, id + 10 AS id, score FROM t");
  ASSERT_TRUE(joined);
  ASSERT_EQ(joined->step(), true);
  EXPECT_EQ(joined->get_text("name"), "one");
  // The row has 1 in the first `id` and 11 in the second, so a 1 shows which was read.
  EXPECT_EQ(joined->get_int64("id"), 1);
  EXPECT_EQ(joined->get_double("score"), 0.5);
  EXPECT_EQ(joined->get_text("name"), "one");
  EXPECT_EQ(joined->get_int64("id"), 1);

  // A statement prepared again by SQLite after a schema change has the new
  // columns on its next run.
  auto all = conn_.prepare("SELECT * FROM t");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->step(), true);
  EXPECT_EQ(all->get_text("name"), "one");
  // Ends the run, so that the step after the schema changes starts a new one.
  all->reset();
  ASSERT_TRUE(conn_.execute("ALTER TABLE t ADD COLUMN extra text DEFAULT 'x'"));
  ASSERT_TRUE(conn_.execute("ALTER TABLE t DROP COLUMN name"));
  ASSERT_EQ(all->step(), true);
  // The columns were id, name, score, data and are now id, score, data, extra. A position kept
  // from the first run would find score under `name`.
  EXPECT_EQ(all->get_text("extra"), "x");
  EXPECT_FALSE(all->get_text("name"));
  EXPECT_EQ(all->get_int64("id"), 1);
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessages) {
  // Table names are resolved while compiling, so this fails before any step.
  auto bad = conn_.prepare("SELECT * FROM missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such table: missing");
  ASSERT_TRUE(conn_.run("INSERT INTO t (id) VALUES (1)"));
  // This one compiles; the constraint fails only when the statement is stepped, so `run` has to
  // pass on that error as well.
  auto dup = conn_.run("INSERT INTO t (id) VALUES (1)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.id");
}

TEST_F(SqliteTest, TransactionsCommitOrRollBack) {
  {
    auto tx = Transaction::begin_immediate(conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_.run("INSERT INTO t (id) VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  {
    auto tx = Transaction::begin_immediate(conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_.run("INSERT INTO t (id) VALUES (2)"));
    // Dropped without commit: rolled back.
  }
  EXPECT_FALSE(conn_.in_transaction());
  // Only row 1 is left: the second insert succeeded but went with its transaction.
  EXPECT_EQ(query_value(conn_, "SELECT group_concat(id) FROM t"), "1");
}

// The data version, read after a read, tells whether anything was committed
// since the last look, by this connection or by another.
TEST_F(SqliteTest, DataVersionMovesWithEveryCommitOfAnyConnection) {
  Connection other = tarsk::testing::open_test_database(dir_ / "t.db");
  EXPECT_NE(conn_.id(), other.id());
  // Reads before asking, since the version is brought up to date only when a transaction starts.
  auto version_after_a_read = [&] {
    EXPECT_EQ(query_value(conn_, "SELECT count(*) FROM t"),
              query_value(conn_, "SELECT count(*) FROM t"));
    auto version = conn_.data_version();
    // The error text is evaluated only when the check fails, so a good result is never asked for
    // its error.
    EXPECT_TRUE(version) << version.error().message;
    return version.value_or(0);
  };
  const std::uint32_t first = version_after_a_read();
  EXPECT_EQ(version_after_a_read(), first) << "nothing was committed";
  ASSERT_TRUE(other.run("INSERT INTO t (id) VALUES (1)"));
  const std::uint32_t after_other = version_after_a_read();
  EXPECT_NE(after_other, first);
  ASSERT_TRUE(conn_.run("INSERT INTO t (id) VALUES (2)"));
  EXPECT_NE(version_after_a_read(), after_other);
}

}  // namespace
}  // namespace tarsk::base::sqlite
