/*
 * Fills a migrated database with documents in several indexing states, runs
 * fail_interrupted_documents over it once, and compares both the lists it returns and the rows it
 * leaves. Rows of the document table are written and read with plain SQL, while chunks go in
 * through insert_chunk_embeddings, so the chunk tables have their real layout.
 */
#include "core/retrieval/interrupted_indexing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sqlite/vec0.hpp"
#include "core/retrieval/vector_store.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

class InterruptedIndexingTest : public ::testing::Test {
 protected:
  // Registration comes before the open: SQLite runs auto extensions only while a connection is
  // being opened.
  void SetUp() override {
    ASSERT_TRUE(base::sqlite::register_vec0_auto_extension());
    ASSERT_NO_FATAL_FAILURE(db_.open());
  }
  void document(const std::string& base, const std::string& id, const std::string& status,
                bool chunks) {
    // OR IGNORE lets several documents share a base, as a1 and a2 do.
    db_.exec("INSERT OR IGNORE INTO knowledge_bases (id, name, enabled, sort_order) VALUES ('" +
             base + "', 'n', 1, 0)");
    db_.exec(
        "INSERT INTO knowledge_documents (id, knowledge_base_id, title, source_path, mime_type, "
        "size_bytes, doc_type, indexing_status) VALUES ('" +
        id + "', '" + base + "', 't', 'p', 'text/plain', 1, 'file', '" + status + "')");
    // Without chunks, the base's chunk table name stays free for a test to create its own.
    if (chunks)
      ASSERT_TRUE(insert_chunk_embeddings(db_.conn(), "kb", base, id,
                                          {{id + "_0", "a", 0}, {id + "_1", "b", 1}},
                                          {{1.0f, 0.0f}, {2.0f, 0.0f}}));
  }
  std::string state(const std::string& id) {
    // In SQL, joining text with NULL gives NULL, so coalesce keeps the status readable when no
    // error is stored: "ready|".
    return db_.value(
        "SELECT indexing_status || '|' || coalesce(index_error, '') FROM "
        "knowledge_documents WHERE id = '" +
        id + "'");
  }
  std::string chunk_rows(const std::string& base, const std::string& id) {
    return db_.value("SELECT count(*) FROM \"" + vector_chunk_table_name("kb_" + base) +
                     "\" WHERE document_id = '" + id + "'");
  }
  db_testing::TestDatabase db_;
};

// Cut off while indexing: failed and dropped, in a base with its vector
// table and in one whose table a clear or a rebuild dropped; a document
// that cannot be mended (its base's chunk table is not one) is left for the
// next start and the pass goes on; documents that never began stay.
TEST_F(InterruptedIndexingTest, ThePassMendsEveryBaseItCanAndGoesOnPastTheOthers) {
  document("a", "a1", "indexing", true);
  document("a", "a2", "ready", true);
  document("b", "b1", "indexing", true);
  // Only the vector table goes; the chunk table stays, so b1's rows can still be counted.
  db_.exec("DROP TABLE \"" + vector_table_name("kb_b") + "\"");
  document("c", "c1", "indexing", false);
  // With x as its only column, the table makes statements on document_id fail, which the error
  // text is checked for below.
  db_.exec("CREATE TABLE \"" + vector_chunk_table_name("kb_c") + "\" (x)");
  document("d", "d1", "pending", true);

  auto pass = fail_interrupted_documents(db_.pool());
  ASSERT_TRUE(pass) << pass.error().display();
  std::vector<std::string> failed;
  for (const auto& doc : pass->failed) failed.push_back(doc.document_id);
  EXPECT_EQ(failed, (std::vector<std::string>{"a1", "b1"}));
  ASSERT_EQ(pass->left.size(), 1u);
  EXPECT_EQ(pass->left[0].first.document_id, "c1");
  EXPECT_NE(pass->left[0].second.display().find("document_id"), std::string::npos)
      << pass->left[0].second.display();

  EXPECT_EQ(state("a1"), "failed|indexing was interrupted");
  EXPECT_EQ(state("b1"), "failed|indexing was interrupted");
  EXPECT_EQ(chunk_rows("a", "a1"), "0");
  EXPECT_EQ(chunk_rows("b", "b1"), "0");
  EXPECT_EQ(state("a2"), "ready|");
  EXPECT_EQ(chunk_rows("a", "a2"), "2");
  EXPECT_EQ(state("c1"), "indexing|");
  EXPECT_EQ(state("d1"), "pending|");
  EXPECT_EQ(chunk_rows("d", "d1"), "2");
}

}  // namespace
}  // namespace tarsk::core
