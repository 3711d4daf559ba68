/*
 * Runs the compression functions against the store of the message fixture, using conversation
 * "c1". The tests cover repeated saves and deletion, the marker's place among messages, an update
 * without a summary, and the inline media check. Steps within a test build on the rows left by
 * earlier ones, so their order matters.
 */
#include "core/repo/conversation/compression_repo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/testing/message_store_fixture.hpp"

namespace tarsk::core {
namespace {

class CompressionRepoTest : public store_testing::MessageStoreTest {
 protected:
  // Only the text and the boundary vary; source, token count 3 and model are fixed, so differences
  // between saves come from the two arguments.
  SummaryContent content(std::string text, std::optional<std::string> until) {
    return {std::move(text), std::move(until), "source", 3, "model"};
  }
  // Counts across all conversations. The marker is spelled out rather than taken from the
  // constant, so a change to the stored text would show up here.
  int markers() {
    auto stmt = conn().prepare(
        "SELECT count(*) AS n FROM messages WHERE role = 'system' AND content = "
        "'<!-- context-compressed -->'");
    EXPECT_TRUE(*stmt->step());
    return static_cast<int>(*stmt->get_int64("n"));
  }
};

TEST_F(CompressionRepoTest, SecondSaveKeepsTheRowAndAddsAMarker) {
  auto first = save_summary_and_marker(conn(), "c1", content("one\n", "m1"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->summary.summary_text, "one\n");
  EXPECT_EQ(first->summary.token_count, 3);
  EXPECT_EQ(first->marker.content, "<!-- context-compressed -->");
  EXPECT_EQ(first->marker.role, MessageRole::system);

  // Saving without a boundary must replace the earlier "m1" with null, while id and created_at
  // still come from the first save.
  auto second = save_summary_and_marker(conn(), "c1", content("two", std::nullopt));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->summary.id, first->summary.id);
  EXPECT_EQ(second->summary.created_at, first->summary.created_at);
  EXPECT_EQ(second->summary.compressed_until_message_id, std::nullopt);
  EXPECT_EQ(markers(), 2);

  // A blank summary writes nothing.
  EXPECT_EQ(save_summary_and_marker(conn(), "c1", content(" \n", "m1")).error(),
            "Failed to save summary and marker atomically: Validation error: Conversation "
            "summary must not be empty");
  EXPECT_EQ(markers(), 2);
  // The refused save must leave the second save's text in place.
  EXPECT_EQ((*get_conversation_summary(conn(), "c1"))->summary_text, "two");

  // A clear marker is a system message too, so its survival shows that the deletion goes by
  // content and not by role alone.
  add(store_testing::Msg("clear", "system", 5).content("<!-- context-clear -->"));
  ASSERT_TRUE(delete_compression(conn(), "c1"));
  EXPECT_EQ(*get_conversation_summary(conn(), "c1"), std::nullopt);
  EXPECT_EQ(markers(), 0);
  EXPECT_EQ(row_of("clear").content, "<!-- context-clear -->");
}

// Quick turns are stamped ahead of the clock; the marker still stands right
// after the last message it summarises, before the ones kept, and without a
// boundary it is stamped with the time of the save.
TEST_F(CompressionRepoTest, TheMarkerFollowsTheLastMessageItSummarises) {
  // All six messages share a stamp 30 seconds in the future. A marker stamped with the current
  // time would be earlier than all of them, so the expected place can only come from the boundary.
  const std::int64_t ahead = base::time::now_unix_seconds() + 30;
  for (const std::string round : {"0", "1", "2"}) {
    add(store_testing::Msg("q" + round, "user", ahead).content("q" + round));
    add(store_testing::Msg("a" + round, "assistant", ahead)
            .content("a" + round)
            .parent("q" + round));
  }
  // "a1" is the fourth of the six messages, so the marker belongs fifth, ahead of "q2", and takes
  // over the shared stamp.
  auto saved = save_summary_and_marker(conn(), "c1", content("sum", "a1"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->marker.created_at, ahead);
  std::vector<std::string> order;
  const auto listed = list_active_messages(conn(), "c1");
  ASSERT_TRUE(listed);
  // The marker's id is generated, so a fixed name replaces it for the comparison.
  for (const auto& m : *listed) order.push_back(m.id == saved->marker.id ? "marker" : m.id);
  EXPECT_EQ(order, (std::vector<std::string>{"q0", "a0", "q1", "a1", "marker", "q2", "a2"}));

  // Clock readings on both sides bracket the save; comparing with a single reading could fail when
  // the second changes in between.
  const std::int64_t before = base::time::now_unix_seconds();
  auto unplaced = save_summary_and_marker(conn(), "c1", content("sum", std::nullopt));
  ASSERT_TRUE(unplaced) << unplaced.error();
  EXPECT_GE(unplaced->marker.created_at, before);
  EXPECT_LE(unplaced->marker.created_at, base::time::now_unix_seconds());
}

// No save comes first, so "c1" has no summary row to rewrite.
TEST_F(CompressionRepoTest, UpdateNeedsARow) {
  EXPECT_EQ(update_summary_text(conn(), "c1", "x", 1, "m").error().display(),
            "Not found: Summary for conversation c1");
}

TEST_F(CompressionRepoTest, InlineMediaCheck) {
  ConversationSummaryRow row;
  row.id = "s1";
  row.summary_text = "plain";
  EXPECT_EQ(check_summary_inline_media(row), std::nullopt);
  // Upper case shows that the search ignores case; summary_text is still plain, so source_text is
  // the field named.
  row.source_text = "see DATA:IMAGE/png;base64,AA";
  EXPECT_EQ(check_summary_inline_media(row),
            "Conversation summary s1 cannot be returned over IPC: unresolved inline media remains "
            "in source_text");
  // Now id, summary_text and source_text all match. The id is checked first, so it is the field
  // reported, and its value is replaced by the placeholder.
  row.summary_text = "data:image/png;base64,AA";
  row.id = "data:image/x";
  EXPECT_EQ(check_summary_inline_media(row),
            "Conversation summary <unsafe-id> cannot be returned over IPC: unresolved inline "
            "media remains in id");
}

}  // namespace
}  // namespace tarsk::core
