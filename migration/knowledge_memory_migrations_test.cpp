/*
 * Checks what the knowledge and memory migrations do to a SQLite schema and to rows that already
 * exist. Tests either migrate an empty database to the end, or stop just ahead of a named
 * migration, insert rows or schema by hand, and then continue, so old data passes through the step
 * under test. Results are read back through layout, query_value and query_column on the fixture's
 * connection and compared as exact text, including column order and declared types. Other tests
 * call up and down on single migrations to pin which steps can be undone, which leave their
 * columns behind, and where a repeated step fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "migration/testing/migration_test_fixture.hpp"

namespace tarsk::migration {
namespace {

using testing::query_column;
using testing::query_value;

// Keeps the last n entries, so a test can pin added columns without listing the whole table: with
// 20 columns and n = 13, entries 7 to 19 remain. A list shorter than n comes back whole, which
// avoids forming an iterator before begin() and lets the failed comparison print what was there.
std::vector<std::string> tail(std::vector<std::string> all, std::size_t n) {
  if (all.size() < n) return all;
  return std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
}

class KnowledgeMemoryMigrationsTest : public MigrationTest {
 protected:
  // Flattens the schema catalogue into one string, so two snapshots can be compared with a single
  // equality. The ORDER BY makes the text independent of catalogue order. SQLite stores NULL as
  // the sql of its automatic indexes, and NULL would swallow the whole concatenation, hence
  // ifnull. Row contents are not part of the snapshot.
  std::string schema_text() {
    auto rows = query_column(conn_,
                             "SELECT type || ' ' || name || ': ' || ifnull(sql, '') "
                             "FROM sqlite_master ORDER BY type, name");
    std::string out;
    for (const auto& row : rows) out += row + "\n";
    return out;
  }
};

TEST_F(KnowledgeMemoryMigrationsTest, KnowledgeColumnsOnAFreshDatabase) {
  migrate_all();
  // SQLite appends added columns at the end of a table, so this list also pins the order in which
  // the migrations ran. A further migration that adds a column here shifts the window by one; the
  // count and the list have to grow together.
  EXPECT_EQ(tail(layout(conn_, "knowledge_bases"), 13),
            (std::vector<std::string>{
                "icon_type varchar", "icon_value varchar", "sort_order integer NOT NULL DEFAULT 0",
                "embedding_dimensions integer", "retrieval_threshold float",
                "retrieval_top_k integer", "chunk_size integer", "chunk_overlap integer",
                "separator varchar", "rerank_provider varchar", "rerank_candidate_k integer",
                "index_concurrency integer", "index_interval_ms integer"}));
  EXPECT_EQ(tail(layout(conn_, "knowledge_documents"), 2),
            (std::vector<std::string>{"doc_type varchar NOT NULL DEFAULT 'file'",
                                      "index_error varchar"}));
}

TEST_F(KnowledgeMemoryMigrationsTest, ExistingKnowledgeRowsReadTheNewDefaults) {
  migrate_before("m20250115_000001_add_knowledge_base_icon_sort");
  // The rows go in while the later columns do not exist yet, so their values can only come from
  // the migrations that follow.
  ASSERT_TRUE(conn_.execute(
      "INSERT INTO knowledge_bases (id, name, embedding_provider) VALUES ('kb', 'Docs', 'openai');"
      "INSERT INTO knowledge_documents (id, knowledge_base_id, title, source_path, mime_type) "
      "VALUES ('d', 'kb', 'Guide', '/tmp/guide.md', 'text/markdown')"));
  migrate_all();
  // quote() turns NULL into the text NULL; without it a single NULL column would make the whole
  // concatenation NULL. sort_order is NOT NULL and can be joined bare. The expected text therefore
  // reads as two NULLs, 0, ten NULLs and the untouched name.
  EXPECT_EQ(query_value(conn_,
                        "SELECT quote(icon_type) || quote(icon_value) || sort_order || "
                        "quote(embedding_dimensions) || quote(retrieval_threshold) || "
                        "quote(retrieval_top_k) || quote(chunk_size) || quote(chunk_overlap) || "
                        "quote(separator) || quote(rerank_provider) || "
                        "quote(rerank_candidate_k) || quote(index_concurrency) || "
                        "quote(index_interval_ms) || name FROM knowledge_bases"),
            "NULLNULL0NULLNULLNULLNULLNULLNULLNULLNULLNULLNULLDocs");
  EXPECT_EQ(query_value(conn_,
                        "SELECT doc_type || '|' || quote(index_error) || '|' || title "
                        "FROM knowledge_documents"),
            "file|NULL|Guide");
}

// Reverting one of these leaves its columns, so applying it again fails at
// its first statement.
TEST_F(KnowledgeMemoryMigrationsTest, ColumnOnlyDownStepsKeepTheSchema) {
  migrate_all();
  // Since no down step here changes the schema, the iterations do not affect each other and each
  // starts from the fully migrated state.
  for (const char* name : {"m20250113_000001_add_memory_namespace_settings",
                           "m20250114_000001_add_memory_namespace_icon_sort",
                           "m20250115_000001_add_knowledge_base_icon_sort",
                           "m20250116_000001_add_knowledge_base_retrieval_settings",
                           "m20250117_000001_add_knowledge_base_chunking_config",
                           "m20250118_000001_add_knowledge_document_type",
                           "m20250119_000001_add_knowledge_document_index_error",
                           "m20260501_000001_add_knowledge_base_rerank_settings",
                           "m20260515_000001_add_knowledge_base_index_schedule"}) {
    SCOPED_TRACE(name);
    // Taken afresh for each migration and compared twice: after the down step, and after the
    // failed second up, which must not leave a partial change either.
    const std::string before = schema_text();
    ASSERT_TRUE(down(name));
    EXPECT_EQ(schema_text(), before);
    auto again = up(name);
    // Fatal on purpose: the error below may only be read once the result is known to be a failure.
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("duplicate column name"), std::string::npos)
        << again.error().message;
    EXPECT_EQ(schema_text(), before);
  }
}

TEST_F(KnowledgeMemoryMigrationsTest, MemoryColumnsOnAFreshDatabase) {
  migrate_all();
  // Only the memory item's error text carries a length.
  EXPECT_EQ(tail(layout(conn_, "memory_items"), 2),
            (std::vector<std::string>{"index_status varchar NOT NULL DEFAULT 'pending'",
                                      "index_error varchar(1024)"}));
  // The order follows the migrations again: the settings and icon columns come from earlier steps
  // than the two activation columns at the end.
  EXPECT_EQ(tail(layout(conn_, "memory_namespaces"), 8),
            (std::vector<std::string>{"embedding_dimensions integer", "retrieval_threshold float",
                                      "retrieval_top_k integer", "icon_type varchar",
                                      "icon_value varchar", "sort_order integer NOT NULL DEFAULT 0",
                                      "activation_mode text NOT NULL DEFAULT 'tool_only'",
                                      "migration_review_required integer NOT NULL DEFAULT 0"}));
  // Compared in full rather than by its tail, because the migrations create this table themselves.
  // sort_order stands last, after updated_at, since a separate later migration adds it.
  EXPECT_EQ(layout(conn_, "memory_l1"),
            (std::vector<std::string>{
                "id text NOT NULL PK", "enabled integer NOT NULL DEFAULT 1",
                "markdown text NOT NULL DEFAULT ''", "revision bigint NOT NULL DEFAULT 0",
                "updated_at text NOT NULL", "sort_order integer NOT NULL DEFAULT 0"}));
}

TEST_F(KnowledgeMemoryMigrationsTest, FreshDatabaseSeedsTheGlobalNote) {
  migrate_all();
  // Comparing a whole column of results also proves that exactly one row was seeded. quote() shows
  // markdown as '' and so tells an empty string from NULL.
  EXPECT_EQ(query_column(conn_,
                         "SELECT id || '|' || enabled || '|' || quote(markdown) || '|' || "
                         "revision || '|' || sort_order FROM memory_l1"),
            (std::vector<std::string>{"global|1|''|0|0"}));
  // SQLite's own text form of the current UTC time.
  EXPECT_EQ(query_value(conn_,
                        "SELECT updated_at = datetime(updated_at) AND "
                        "abs(julianday('now') - julianday(updated_at)) * 86400 < 120 "
                        "FROM memory_l1"),
            "1");
}

TEST_F(KnowledgeMemoryMigrationsTest, ExistingGlobalNoteIsKept) {
  migrate_before("m20260825_000001_add_memory_l1_and_activation");
  // Builds the table ahead of the migration with a row that differs from the seed in enabled,
  // markdown, revision and time, so an overwrite would show in any of them. It has no sort_order,
  // which leaves the following migration a column to add.
  ASSERT_TRUE(conn_.execute(
      "CREATE TABLE memory_l1 (id text NOT NULL PRIMARY KEY, enabled integer NOT NULL DEFAULT 1, "
      "markdown text NOT NULL DEFAULT '', revision bigint NOT NULL DEFAULT 0, "
      "updated_at text NOT NULL);"
      "INSERT INTO memory_l1 VALUES ('global', 0, '# Kept', 7, '2020-01-02 03:04:05')"));
  migrate_all();
  EXPECT_EQ(query_column(conn_,
                         "SELECT id || '|' || enabled || '|' || markdown || '|' || "
                         "revision || '|' || updated_at || '|' || sort_order FROM memory_l1"),
            (std::vector<std::string>{"global|0|# Kept|7|2020-01-02 03:04:05|0"}));
  // Finding the table already in place must not end the migration early: its namespace columns
  // still have to be added.
  EXPECT_EQ(query_value(conn_,
                        "SELECT COUNT(*) FROM pragma_table_info('memory_namespaces') "
                        "WHERE name IN ('activation_mode', 'migration_review_required')"),
            "2");
}

TEST_F(KnowledgeMemoryMigrationsTest, NamespacesAreSortedIntoAutomaticAndToolOnly) {
  struct Case {
    const char* id;
    // Spliced into the INSERT unescaped, so the quotes are part of the value; that is how one
    // field can express both NULL and a string.
    const char* provider_sql;  // SQL literal
    const char* expected;      // activation_mode|migration_review_required
  };
  // A provider counts as set when something other than spaces is left in it. '  local  ' gives
  // auto|0, while NULL, '' and '   ' all give tool_only|1, which marks the namespace for review.
  const Case cases[] = {
      {"openai", "'openai'", "auto|0"},   {"padded", "'  local  '", "auto|0"},
      {"null", "NULL", "tool_only|1"},    {"empty", "''", "tool_only|1"},
      {"spaces", "'   '", "tool_only|1"},
  };
  migrate_before("m20260825_000001_add_memory_l1_and_activation");
  // The rows must exist before the migration runs, because it sorts namespaces once, as it is
  // applied.
  for (const auto& c : cases) {
    ASSERT_TRUE(
        conn_.execute(std::string("INSERT INTO memory_namespaces (id, name, embedding_provider) "
                                  "VALUES ('") +
                      c.id + "', 'n', " + c.provider_sql + ")"));
  }
  migrate_all();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(query_value(conn_, std::string("SELECT activation_mode || '|' || "
                                             "migration_review_required FROM memory_namespaces "
                                             "WHERE id = '") +
                                     c.id + "'"),
              c.expected);
  }
  // A namespace written later takes the column defaults.
  ASSERT_TRUE(
      conn_.execute("INSERT INTO memory_namespaces (id, name, embedding_provider) VALUES ('new', "
                    "'n', 'openai')"));
  // The same provider 'openai' gave auto|0 for the row that was migrated. Here it yields
  // tool_only|0, so code that inserts a namespace has to set activation_mode itself if it wants
  // auto.
  EXPECT_EQ(query_value(conn_,
                        "SELECT activation_mode || '|' || migration_review_required "
                        "FROM memory_namespaces WHERE id = 'new'"),
            "tool_only|0");
}

TEST_F(KnowledgeMemoryMigrationsTest, ExistingMemoryRowsReadTheNewDefaults) {
  migrate_before("m20250110_000001_add_memory_item_index_status");
  ASSERT_TRUE(conn_.execute(
      "INSERT INTO memory_namespaces (id, name) VALUES ('ns', 'Notes');"
      "INSERT INTO memory_items (id, namespace_id, title, content) VALUES ('i', 'ns', 't', 'c')"));
  migrate_all();
  EXPECT_EQ(
      query_value(conn_, "SELECT index_status || '|' || quote(index_error) FROM memory_items"),
      "pending|NULL");
  EXPECT_EQ(query_value(conn_,
                        "SELECT quote(embedding_dimensions) || quote(retrieval_threshold) || "
                        "quote(retrieval_top_k) || quote(icon_type) || quote(icon_value) || "
                        "sort_order FROM memory_namespaces"),
            "NULLNULLNULLNULLNULL0");
  // The declared length is not enforced.
  const std::string long_error(3000, 'e');
  // SQLite ignores the length in varchar(1024), so all 3000 characters are stored. Any limit on
  // the error text has to be applied by the code that writes it.
  ASSERT_TRUE(conn_.run("UPDATE memory_items SET index_error = ?1", long_error));
  EXPECT_EQ(query_value(conn_, "SELECT length(index_error) FROM memory_items"), "3000");
}

// Run again after stopping partway: the table and the seed repeat without
// effect, and the first column that already exists stops it.
TEST_F(KnowledgeMemoryMigrationsTest, ActivationMigrationStopsAtAnExistingColumn) {
  migrate_before("m20260825_000001_add_memory_l1_and_activation");
  // Imitates a run that got as far as the first added column, so the next attempt collides there.
  ASSERT_TRUE(
      conn_.execute("ALTER TABLE memory_namespaces ADD COLUMN activation_mode text NOT "
                    "NULL DEFAULT 'tool_only'"));
  auto result = up("m20260825_000001_add_memory_l1_and_activation");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("duplicate column name: activation_mode"),
            std::string::npos)
      << result.error().message;
  // The table did not exist before this call, so finding the seeded row shows that the statements
  // ahead of the failing one stay in effect and are not rolled back.
  EXPECT_EQ(query_value(conn_, "SELECT COUNT(*) FROM memory_l1 WHERE id = 'global'"), "1");
  // This column is added after activation_mode, so the failure leaves it out, and running the
  // migration again would stop at the same place.
  EXPECT_EQ(query_value(conn_,
                        "SELECT COUNT(*) FROM pragma_table_info('memory_namespaces') "
                        "WHERE name = 'migration_review_required'"),
            "0");
}

TEST_F(KnowledgeMemoryMigrationsTest, MemoryDownSteps) {
  migrate_all();
  // Newest first: the next down step drops memory_l1 altogether, after which there would be no
  // table to take sort_order from. Five of the six columns remain here.
  ASSERT_TRUE(down("m20260825_000002_add_memory_l1_sort_order"));
  EXPECT_EQ(query_value(conn_, "SELECT COUNT(*) FROM pragma_table_info('memory_l1')"), "5");
  ASSERT_TRUE(down("m20260825_000001_add_memory_l1_and_activation"));
  EXPECT_EQ(query_value(conn_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'memory_l1'"), "0");
  EXPECT_EQ(query_value(conn_,
                        "SELECT COUNT(*) FROM pragma_table_info('memory_namespaces') "
                        "WHERE name IN ('activation_mode', 'migration_review_required')"),
            "0");
  // Nothing guards the drops.
  EXPECT_FALSE(down("m20260825_000001_add_memory_l1_and_activation"));

  // Unlike the knowledge steps, these two do remove their columns, in the reverse of the order
  // they were added, which leaves the six that memory_items had before them.
  ASSERT_TRUE(down("m20250111_000001_add_memory_item_index_error"));
  ASSERT_TRUE(down("m20250110_000001_add_memory_item_index_status"));
  EXPECT_EQ(layout(conn_, "memory_items").size(), 6u);
  // The column is already gone, so dropping it a second time is reported as an error and not
  // passed over.
  EXPECT_FALSE(down("m20250110_000001_add_memory_item_index_status"));
}

}  // namespace
}  // namespace tarsk::migration
