#include "core/pending_restore/derived_indexes.hpp"

#include <gtest/gtest.h>

#include "base/sqlite/vec0.hpp"
#include "core/file_store.hpp"
#include "core/retrieval/vector_store.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRefused = "Validation error: Backup database index ";

// A migrated database with 40 messages (each with the word "needle") and a
// knowledge base's vector table of 3 rows, then damaged by `sql` (run on a
// connection that knows vec0 and is not defensive).
fs::path damaged_database(const tarsk::testing::TempDir& dir, const std::string& sql) {
  base::sqlite::register_vec0_auto_extension();
  const fs::path db = dir / "staged.db";
  fs::remove(db);
  fs::copy_file(db_testing::migrated_template_file(), db);
  auto conn = tarsk::testing::open_test_database(db);
  EXPECT_TRUE(conn.execute(
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('c1', 't', 'm', 'p', 1, 1)"));
  EXPECT_TRUE(
      conn.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
                   "INSERT INTO messages (id, conversation_id, role, content, created_at) "
                   "SELECT 'm' || i, 'c1', 'user', 'a needle in message ' || i, i FROM n"));
  EXPECT_TRUE(ensure_vector_collection(conn, "kb_1f2e", 2));
  for (int row = 1; row <= 3; ++row) {
    EXPECT_TRUE(conn.execute("INSERT INTO vec_kb_1f2e (rowid, embedding) VALUES (" +
                             std::to_string(row) + ", '[1, " + std::to_string(row) + "]')"));
    EXPECT_TRUE(conn.execute(
        "INSERT INTO vec_kb_1f2e_meta (rowid, id, document_id, chunk_index, content) VALUES (" +
        std::to_string(row) + ", 'k" + std::to_string(row) + "', 'd', 0, 'chunk')"));
  }
  if (!sql.empty()) {
    auto damaged = conn.execute(sql);
    EXPECT_TRUE(damaged) << sql << ": " << damaged.error().message;
  }
  return db;
}

// Every way a full-text index can be found damaged is rebuilt from the
// messages; afterwards the index finds every message, and writing through
// it (a new message, a deletion) works.
TEST(RestoreDerivedIndexesTest, ADamagedFullTextIndexIsRebuiltFromItsMessages) {
  const struct {
    std::string label;
    std::string sql;
  } cases[] = {
      {"sound", ""},
      {"data blocks overwritten",
       "UPDATE messages_fts_data SET block = randomblob(length(block)) WHERE id > 1"},
      {"structure overwritten", "UPDATE messages_fts_data SET block = X'00' WHERE id = 10"},
      {"config row deleted", "DELETE FROM messages_fts_config"},
      {"delete-all", "INSERT INTO messages_fts(messages_fts) VALUES('delete-all')"},
      {"one row left out",
       "INSERT INTO messages_fts(messages_fts, rowid, content) SELECT 'delete', rowid, content "
       "FROM messages WHERE id = 'm7'"},
  };
  tarsk::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path db = damaged_database(dir, c.sql);
    const std::string before = sha256_hex(tarsk::testing::read_file(db));
    const auto restored = restore_derived_indexes(db);
    ASSERT_TRUE(restored) << restored.error().display();
    if (c.sql.empty()) {
      EXPECT_EQ(sha256_hex(tarsk::testing::read_file(db)), before) << "a sound index is kept";
    }
    auto conn = tarsk::testing::open_test_database(db);
    auto found = conn.prepare(
        "SELECT count(*) AS n FROM messages_fts WHERE messages_fts MATCH "
        "'needle'");
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(found->step().value_or(false));
    EXPECT_EQ(found->get_int64("n").value_or(-1), 40);
    EXPECT_TRUE(
        conn.execute("INSERT INTO messages (id, conversation_id, role, content, "
                     "created_at) VALUES ('new', 'c1', 'user', 'fresh words', 99)"));
    EXPECT_TRUE(conn.execute("DELETE FROM messages WHERE id = 'm1'"));
    EXPECT_TRUE(conn.execute("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')"));
  }
}

// The full-text objects after a rebuild are those a fresh database has,
// defined the same way.
TEST(RestoreDerivedIndexesTest, ARebuiltIndexHasTheShadowTablesOfAFreshOne) {
  tarsk::testing::TempDir dir;
  const std::string shape =
      "SELECT group_concat(name || ':' || sql, '\n') AS s FROM (SELECT name, sql FROM "
      "sqlite_master WHERE name LIKE 'messages_fts%' ORDER BY name)";
  const auto read_shape = [&](const fs::path& db) {
    auto conn = tarsk::testing::open_test_database(db);
    auto stmt = conn.prepare(shape);
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt ? stmt->get_text("s").value_or("") : "";
  };
  const std::string fresh = read_shape(damaged_database(dir, ""));
  const fs::path db = damaged_database(dir, "DELETE FROM messages_fts_config");
  ASSERT_TRUE(restore_derived_indexes(db));
  EXPECT_EQ(read_shape(db), fresh);
}

// A vector table cannot be made again from the database: one whose rows
// cannot be read, are not all found by its search, or are not those of its
// meta table refuses the restore, naming it.
TEST(RestoreDerivedIndexesTest, ADamagedVectorTableRefusesTheRestoreNamingIt) {
  const struct {
    std::string label;
    std::string sql;
    std::string problem;  // empty: sound
  } cases[] = {
      {"sound", "", ""},
      {"vector data overwritten with a short block",
       "UPDATE vec_kb_1f2e_vector_chunks00 SET vectors = X'00'", "its vectors cannot be read: "},
      {"chunks emptied", "DELETE FROM vec_kb_1f2e_chunks", ""},
      {"rows deleted", "DELETE FROM vec_kb_1f2e_rowids", "it holds 0 vectors for the 3 rows"},
      {"a meta row without its vector", "DELETE FROM vec_kb_1f2e WHERE rowid = 2",
       "it holds 2 vectors for the 3 rows of vec_kb_1f2e_meta"},
  };
  tarsk::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path db = damaged_database(dir, c.sql);
    const auto checked = restore_derived_indexes(db);
    if (c.sql.empty()) {
      EXPECT_TRUE(checked) << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked);
    const std::string text = checked.error().display();
    EXPECT_TRUE(text.starts_with(std::string(kRefused) +
                                 "vec_kb_1f2e is damaged and cannot be rebuilt: " + c.problem))
        << text;
  }
}

// A lock another connection holds past the checks' wait is no damage: the
// checks try again, and a lock that outlasts them fails as a lock, the
// index neither rebuilt nor refused; once it is gone the same database
// checks sound.
TEST(RestoreDerivedIndexesTest, ALockIsToldAsALockNeverAsDamage) {
  tarsk::testing::TempDir dir;
  const fs::path db = damaged_database(dir, "");
  set_index_check_lock_wait_for_testing(std::chrono::milliseconds(20));
  const std::string before = sha256_hex(tarsk::testing::read_file(db));
  {
    auto holder = tarsk::testing::open_test_database(db);
    ASSERT_TRUE(holder.execute("BEGIN EXCLUSIVE"));
    const auto checked = restore_derived_indexes(db);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().display().starts_with(
        "Gateway error: Failed to check the indexes of the restored database: the database "
        "stayed locked: "))
        << checked.error().display();
    EXPECT_EQ(checked.error().display().find("damaged"), std::string::npos);
    ASSERT_TRUE(holder.execute("ROLLBACK"));
  }
  EXPECT_TRUE(restore_derived_indexes(db));
  EXPECT_EQ(sha256_hex(tarsk::testing::read_file(db)), before);
  set_index_check_lock_wait_for_testing(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace tarsk::core::pending_restore
