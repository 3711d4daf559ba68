/*
 * Checks the knowledge reads and the indexing status write against a migrated database that the
 * fixture fills anew for each test. The rows are chosen so that a wrong flag conversion, filter or
 * sort order changes a result.
 */
#include "core/repo/knowledge/knowledge_repo.hpp"

#include <gtest/gtest.h>

#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

class KnowledgeRepoTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // The enabled value 2 shows that any number but 0 reads as true, not just 1.
    exec(
        "INSERT INTO knowledge_bases (id, name, enabled) VALUES ('kb1', 'Docs', 2), "
        "('kb2', 'Off', 0)");
    // Inserted out of order, so the sorted result can't come from insertion order.
    for (const char* title : {"b", "A", "a"}) {
      exec(std::string("INSERT INTO knowledge_documents (id, knowledge_base_id, title, "
                       "source_path, mime_type) VALUES ('d-") +
           title + "', 'kb1', '" + title + "', '/x', 'text/plain')");
    }
    // The title 0 sorts before every letter, so this row would come first if the filter by base
    // let it through.
    exec(
        "INSERT INTO knowledge_documents (id, knowledge_base_id, title, source_path, mime_type) "
        "VALUES ('other', 'kb2', '0', '/y', 'text/plain')");
  }
};

TEST_F(KnowledgeRepoTest, ReadsBasesAndDocuments) {
  EXPECT_TRUE(get_knowledge_base(pool(), "kb1")->enabled);
  EXPECT_FALSE(get_knowledge_base(pool(), "kb2")->enabled);
  auto docs = list_knowledge_documents_of_base(pool(), "kb1");
  ASSERT_TRUE(docs);
  std::vector<std::string> titles;
  for (const auto& d : *docs) titles.push_back(d.title);
  // Binary order compares character codes: A is 65, a is 97 and b is 98.
  EXPECT_EQ(titles, (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_TRUE(list_knowledge_documents_of_base(pool(), "none")->empty());

  EXPECT_EQ(get_knowledge_base(pool(), "nope").error().display(), "Not found: KnowledgeBase nope");
  EXPECT_EQ(set_document_indexing_status(pool(), "nope", "ready", std::nullopt).error().display(),
            "Not found: KnowledgeDocument nope");
  EXPECT_EQ(find_context_source(pool(), "nope").error().display(), "Not found: ContextSource nope");
}

TEST_F(KnowledgeRepoTest, StatusWritesSetOrClearTheError) {
  ASSERT_TRUE(set_document_indexing_status(pool(), "d-a", "failed", std::string("boom")));
  EXPECT_EQ(value("SELECT indexing_status || ' ' || index_error FROM knowledge_documents "
                  "WHERE id = 'd-a'"),
            "failed boom");
  ASSERT_TRUE(set_document_indexing_status(pool(), "d-a", "ready", std::nullopt));
  // In SQL, joining text with NULL gives NULL, so ifnull makes the cleared error visible. The
  // title shows that other columns survive the write.
  EXPECT_EQ(value("SELECT indexing_status || ' ' || ifnull(index_error, 'NULL') || ' ' || title "
                  "FROM knowledge_documents WHERE id = 'd-a'"),
            "ready NULL a");
}

}  // namespace
}  // namespace tarsk::core
