/*
 * Checks both reads against rows written partly by fixture helpers and partly by raw SQL, which
 * allows values the helpers do not set. Results are mostly compared as compact JSON, so key order,
 * nulls and number formats are checked too.
 */
#include "core/repo/conversation/category_artifact_repo.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/value.hpp"
#include "core/testing/conversation_test_fixture.hpp"

namespace tarsk::core {
namespace {

using testing_support::ConversationDbTest;

using CategoryArtifactTest = ConversationDbTest;

TEST_F(CategoryArtifactTest, CategoriesComeBySortOrder) {
  auto empty = list_categories(conn());
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());

  // Added out of order, so that insertion order cannot pass for sort order.
  add_category("two", 2);
  add_category("zero", 0);
  add_category("one", 1);
  // 5000000000 does not fit in 32 bits, so a narrower field on the way would change it.
  exec(
      "UPDATE conversation_categories SET is_collapsed = 1, default_temperature = 0.7, "
      "default_max_tokens = 5000000000, system_prompt = 'sp' WHERE id = 'one'");
  // Any nonzero flag must read as true, not just 1; 7 here and pinned = 3 below check that.
  exec("UPDATE conversation_categories SET is_collapsed = 7 WHERE id = 'two'");
  auto categories = list_categories(conn());
  ASSERT_TRUE(categories) << categories.error().display();
  ASSERT_EQ(categories->size(), 3u);
  EXPECT_EQ((*categories)[0].id, "zero");
  EXPECT_FALSE((*categories)[0].is_collapsed);
  EXPECT_EQ((*categories)[2].id, "two");
  EXPECT_TRUE((*categories)[2].is_collapsed);
  EXPECT_EQ(
      base::json::compact(category_to_json((*categories)[1])),
      R"({"id":"one","name":"Cat one","icon_type":null,"icon_value":null,"system_prompt":"sp",)"
      R"("default_provider_id":null,"default_model_id":null,"default_temperature":0.7,)"
      R"("default_max_tokens":5000000000,"default_top_p":null,"default_frequency_penalty":null,)"
      R"("sort_order":1,"is_collapsed":true,"created_at":1,"updated_at":2})");
}

TEST_F(CategoryArtifactTest, ArtifactByIdAndAfterDeletion) {
  add("c1");
  // kind and format are left out, and a1 comes back with "draft" and "markdown" for them.
  exec(
      "INSERT INTO artifacts (id, conversation_id, title, content, pinned, updated_at) "
      "VALUES ('a1', 'c1', 'Plan', '# x', 0, '2026-01-02 03:04:05'), "
      "('a2', 'c1', 'Pinned', '', 3, '2026-01-02 03:04:06')");
  auto a1 = get_artifact(conn(), "a1");
  ASSERT_TRUE(a1) << a1.error().display();
  EXPECT_EQ(base::json::compact(artifact_to_json(*a1)),
            R"({"id":"a1","conversationId":"c1","kind":"draft","title":"Plan","content":"# x",)"
            R"("format":"markdown","pinned":false,"updatedAt":"2026-01-02 03:04:05"})");
  auto a2 = get_artifact(conn(), "a2");
  ASSERT_TRUE(a2);
  EXPECT_TRUE(a2->pinned);

  // The same id was found a moment ago, so the error must come from a fresh read of the table.
  exec("DELETE FROM artifacts WHERE id = 'a1'");
  auto gone = get_artifact(conn(), "a1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "Not found: Artifact a1");
}

}  // namespace
}  // namespace tarsk::core
