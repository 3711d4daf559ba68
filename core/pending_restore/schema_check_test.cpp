#include "core/pending_restore/schema_check.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/sqlite/vec0.hpp"
#include "core/file_store.hpp"
#include "core/retrieval/vector_store.hpp"
#include "core/testing/migrated_database.hpp"
#include "migration/migrator.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMismatch =
    "Validation error: Backup database schema does not match this version of Tarsk: ";

// Each database a backup can hold, made from this build's schema and then
// changed as the case says; the check refuses it with the first difference
// (an empty text: it passes).
TEST(RestoreSchemaCheckTest, RefusesEveryDifferenceFromThisBuildsSchema) {
  base::sqlite::register_vec0_auto_extension();
  struct Case {
    std::string label;
    std::string sql;
    std::string difference;
  };
  const std::vector<Case> cases = {
      {"this build's schema", "", ""},
      {"with rows", "INSERT INTO settings VALUES ('k', 'v')", ""},
      {"no messages table", "DROP TABLE messages", "table messages is missing"},
      {"a renamed column", "ALTER TABLE conversations RENAME COLUMN updated_at TO changed_at",
       "table conversations has no column updated_at"},
      {"an added column", "ALTER TABLE settings ADD COLUMN extra TEXT",
       "table settings has a column extra that this version does not have"},
      {"a column of another type",
       "DROP TABLE settings; CREATE TABLE \"settings\" ( \"key\" varchar NOT NULL PRIMARY KEY, "
       "\"value\" integer NOT NULL )",
       "column settings.value is not this version's"},
      {"a constraint of its own",
       "DROP TABLE settings; CREATE TABLE \"settings\" ( \"key\" varchar NOT NULL PRIMARY KEY, "
       "\"value\" varchar NOT NULL CHECK (0) )",
       "table settings is not this version's"},
      {"a table of its own", "CREATE TABLE extra (x)", "table extra is not one of this version's"},
      {"a planted trigger",
       "CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'no'); END",
       "trigger refuse is not one of this version's"},
      {"a changed trigger",
       "DROP TRIGGER messages_ai; CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN "
       "SELECT 1; END",
       "trigger messages_ai is not this version's"},
      {"a dropped trigger", "DROP TRIGGER messages_ai", "trigger messages_ai is missing"},
      {"a view", "CREATE VIEW v AS SELECT * FROM settings", "view v is not one of this version's"},
      {"a dropped index", "DROP INDEX idx_messages_conv_created_id",
       "index idx_messages_conv_created_id is missing"},
      {"an index of its own", "CREATE INDEX mine ON settings (value)",
       "index mine is not one of this version's"},
      {"a vector table this build made", "", ""},
      {"that vector table with other dimensions", "", ""},
      {"a vector table made by hand",
       "CREATE TABLE vec_kb_x_meta (rowid INTEGER PRIMARY KEY, id TEXT, document_id TEXT)",
       "table vec_kb_x_meta is not one of this version's"},
      {"a control character in a name", "CREATE TABLE \"a\nb\" (x)",
       "table a?b is not one of this version's"},
  };
  tarsk::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path db = dir / "staged.db";
    fs::remove(db);
    fs::copy_file(db_testing::migrated_template_file(), db);
    {
      auto conn = tarsk::testing::open_test_database(db);
      if (c.label == "a vector table this build made") {
        ASSERT_TRUE(ensure_vector_collection(conn, "kb_1f2e", 4));
      }
      if (c.label == "that vector table with other dimensions") {
        ASSERT_TRUE(ensure_vector_collection(conn, "kb_1f2e", 8));
      }
      if (!c.sql.empty()) {
        ASSERT_TRUE(conn.execute(c.sql)) << c.sql;
      }
    }
    const auto checked = require_current_schema(db, dir.path());
    if (c.difference.empty()) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().display(), std::string(kMismatch) + c.difference);
    }
    // Nothing of the check stays beside the database (SQLite's own side
    // files of a database read in WAL mode aside).
    for (const auto& name : tarsk::testing::names_in(dir.path()))
      EXPECT_TRUE(name.starts_with("staged.db")) << name;
  }
}

// A database of an older build is migrated on a copy (the staged file stays
// as it was) and then compared; one whose migration fails is refused.
TEST(RestoreSchemaCheckTest, AnOlderBuildsDatabaseIsMigratedOnACopy) {
  tarsk::testing::TempDir dir;
  // Before the migration that changes the models table (and the two after
  // it, which add a column and a table only where they are missing).
  const std::size_t older = migration::migration_list().size() - 3;
  const auto older_database = [&](const fs::path& db, const std::string& sql) {
    auto conn = tarsk::testing::open_test_database(db);
    ASSERT_TRUE(conn.execute("PRAGMA journal_mode=DELETE"));
    ASSERT_TRUE(migration::run_first_migrations_for_testing(conn, older));
    if (!sql.empty()) {
      ASSERT_TRUE(conn.execute(sql));
    }
  };
  ASSERT_NO_FATAL_FAILURE(
      older_database(dir / "older.db", "INSERT INTO settings VALUES ('k', 'v')"));
  const std::string before = sha256_hex(tarsk::testing::read_file(dir / "older.db"));
  const fs::path scratch = dir / "scratch";
  fs::create_directories(scratch);
  const auto checked = require_current_schema(dir / "older.db", scratch);
  EXPECT_TRUE(checked) << checked.error().display();
  EXPECT_EQ(sha256_hex(tarsk::testing::read_file(dir / "older.db")), before);
  EXPECT_TRUE(tarsk::testing::names_in(scratch).empty());

  // The migration left out changes the models table; without it the
  // migration stops.
  ASSERT_NO_FATAL_FAILURE(older_database(dir / "broken.db", "DROP TABLE models"));
  const auto broken = require_current_schema(dir / "broken.db", scratch);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().display().starts_with(std::string(kMismatch) +
                                                   "its migration to this version failed: "))
      << broken.error().display();
  EXPECT_TRUE(tarsk::testing::names_in(scratch).empty());
}

// A staged database is read in memory unless a journal or a write-ahead log
// may hold part of it (one beside it, or the file marked for a log); read
// where it is, it gets the same findings, and either way the staged file is
// left as it was and nothing stays in the scratch folder.
TEST(RestoreSchemaCheckTest, EveryWayOfReadingTheStagedFileFindsTheSame) {
  tarsk::testing::TempDir dir;
  const std::size_t older = migration::migration_list().size() - 3;
  struct Kind {
    std::string label;
    std::function<void(base::sqlite::Connection&)> make;
    std::string difference;  // empty: it passes
  };
  const std::vector<Kind> kinds = {
      {"this build's", [](auto& conn) { ASSERT_TRUE(migration::run_pending_migrations(conn)); },
       ""},
      {"an older build's",
       [&](auto& conn) { ASSERT_TRUE(migration::run_first_migrations_for_testing(conn, older)); },
       ""},
      {"an older build's that fails to migrate",
       [&](auto& conn) {
         ASSERT_TRUE(migration::run_first_migrations_for_testing(conn, older));
         ASSERT_TRUE(conn.execute("DROP TABLE models"));
       },
       "its migration to this version failed: "},
      {"this build's with a view",
       [](auto& conn) {
         ASSERT_TRUE(migration::run_pending_migrations(conn));
         ASSERT_TRUE(conn.execute("CREATE VIEW v AS SELECT 1"));
       },
       "view v is not one of this version's"},
      {"without a ledger",
       [](auto& conn) {
         ASSERT_TRUE(migration::run_pending_migrations(conn));
         ASSERT_TRUE(conn.execute("DROP TABLE tarsk_migrations"));
       },
       "its schema cannot be read: attempt to write a readonly database"},
  };
  struct Layout {
    std::string label;
    std::string journal_mode;  // the mode the file is left in
    bool empty_journal_beside;
  };
  const std::vector<Layout> layouts = {
      {"alone", "DELETE", false},
      {"marked for a write-ahead log", "WAL", false},
      {"beside an empty journal", "DELETE", true},
  };
  const fs::path scratch = dir / "scratch";
  fs::create_directories(scratch);
  for (const auto& kind : kinds) {
    for (const auto& layout : layouts) {
      SCOPED_TRACE(kind.label + ", " + layout.label);
      const fs::path db = dir / "staged.db";
      for (const char* side : {"", "-journal", "-wal", "-shm"}) fs::remove(db.string() + side);
      {
        auto conn = tarsk::testing::open_test_database(db);
        ASSERT_TRUE(conn.execute("PRAGMA journal_mode=" + layout.journal_mode));
        ASSERT_NO_FATAL_FAILURE(kind.make(conn));
      }
      if (layout.empty_journal_beside) tarsk::testing::write_file(db.string() + "-journal", "");
      const std::string before = sha256_hex(tarsk::testing::read_file(db));
      const auto checked = require_current_schema(db, scratch);
      if (kind.difference.empty()) {
        EXPECT_TRUE(checked) << checked.error().display();
      } else {
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().display().starts_with(std::string(kMismatch) + kind.difference))
            << checked.error().display();
      }
      EXPECT_EQ(sha256_hex(tarsk::testing::read_file(db)), before);
      EXPECT_TRUE(tarsk::testing::names_in(scratch).empty());
    }
  }
}

}  // namespace
}  // namespace tarsk::core::pending_restore
