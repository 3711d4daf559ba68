/*
 * Runs search_conversations on the fixture's database and compares ids, order and previews with
 * what each case expects. Rows go in through two helpers, and `search` folds the hits into plain
 * (id, preview) pairs, so a case can state its whole expected answer in one literal. The cases go
 * from blank queries and title matching through the merge of both stages and the limit to quoting,
 * masking and failures. The JSON case at the end needs no database: it builds its hits by hand.
 */
#include "core/repo/conversation/conversation_search.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "core/testing/message_store_fixture.hpp"

namespace tarsk::core {
namespace {

using store_testing::Msg;

// The cases also count on a conversation `c1` that none of them adds: the `_` query expects it
// first in the list, and the full-text failure case stores a message in it.
class ConversationSearchTest : public store_testing::MessageStoreTest {
 protected:
  void conversation(const std::string& id, const std::string& title, std::int64_t updated_at,
                    bool archived = false) {
    add_conversation(id, [&](ConversationRow& row) {
      row.title = title;
      row.updated_at = updated_at;
      row.is_archived = archived ? 1 : 0;
    });
  }
  void message(const std::string& id, const std::string& conversation_id,
               const std::string& content) {
    // Role and third argument are the same for all messages, so cases differ just in id,
    // conversation and text.
    add(Msg(id, "user", 1).in(conversation_id).content(content));
  }
  // (conversation id, preview or "-") of each hit, in order.
  std::vector<std::pair<std::string, std::string>> search(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> out;
    auto hits = search_conversations(conn(), query);
    // EXPECT and not ASSERT, since a fatal gtest assertion returns without a value and can't stand
    // in a function that returns one. The early return below then keeps a failed result from being
    // dereferenced.
    EXPECT_TRUE(hits) << hits.error().display();
    if (!hits) return out;
    for (const auto& hit : *hits)
      out.emplace_back(hit.conversation.id, hit.matched_message_preview.value_or("-"));
    return out;
  }
  using Hits = std::vector<std::pair<std::string, std::string>>;
};

// The row is there to be found: a query trimmed to nothing but still run would become `%%` and
// match its title. U+3000 takes three bytes in UTF-8, so trimming ASCII blanks alone would not
// pass.
TEST_F(ConversationSearchTest, BlankQueriesFindNothing) {
  conversation("t", "Anything", 5);
  for (const char* query : {"", "   ", "\t\n", "\u3000\u3000"})
    EXPECT_EQ(search(query), Hits{}) << query;
}

TEST_F(ConversationSearchTest, TitlesMatchWithoutCaseAndWithLikeWildcards) {
  conversation("old", "Rust NOTES", 10);
  conversation("new", "rust notes v2", 20);
  conversation("gone", "rust notes", 30, /*archived=*/true);
  // An empty title has no character for `_` to match; with the newest of the times given here, 40,
  // it would stand out if it did.
  conversation("empty", "", 40);
  // Surrounding white space is dropped; the title stage lists newest first.
  EXPECT_EQ(search("  Rust Notes\t"), (Hits{{"new", "-"}, {"old", "-"}}));
  // `_` stays a LIKE wildcard: every non-empty active title.
  EXPECT_EQ(search("_"), (Hits{{"c1", "-"}, {"new", "-"}, {"old", "-"}}));
}

TEST_F(ConversationSearchTest, MessageHitsFillTitleHitsAndAddEachConversationOnce) {
  conversation("titled", "kiwi talk", 50);
  conversation("body", "Fruit", 40);
  conversation("hidden", "Other", 30, /*archived=*/true);
  message("m1", "titled", "a kiwi here");
  message("m2", "body", "kiwi kiwi kiwi everywhere kiwi");
  message("m3", "body", "one kiwi");
  // The archived conversation matches by text alone, so this row tests the message stage's own
  // filter, not that of the titles.
  message("m4", "hidden", "kiwi in an archived conversation");

  const auto hits = search("KIWI");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].first, "titled");
  EXPECT_EQ(hits[0].second, "a kiwi here");
  EXPECT_EQ(hits[1].first, "body");
  // The best-ranked of its messages gives the preview.
  EXPECT_EQ(hits[1].second, "kiwi kiwi kiwi everywhere kiwi");
}

TEST_F(ConversationSearchTest, TitleHitsThatFillTheLimitTakeNoMessageHitBeyondIt) {
  // The times run from 100 for `t0` to 149 for `t49`. Newest first puts `t0` at the very end,
  // which is why its preview is looked for in hits.back().
  for (int i = 0; i < kConversationSearchLimit; ++i)
    conversation("t" + std::to_string(i), "kiwi " + std::to_string(i), 100 + i);
  conversation("body", "Fruit", 10);
  message("m1", "body", "a kiwi only in the text");
  message("m2", "t0", "kiwi in a titled one");
  const auto hits = search("kiwi");
  ASSERT_EQ(hits.size(), static_cast<std::size_t>(kConversationSearchLimit));
  for (const auto& hit : hits) EXPECT_NE(hit.first, "body");
  // A titled conversation of the list still shows its message.
  EXPECT_EQ(hits.back(), (std::pair<std::string, std::string>{"t0", "kiwi in a titled one"}));
}

TEST_F(ConversationSearchTest, TheQueryIsOnePhraseWhateverItHolds) {
  conversation("q", "Quotes", 10);
  message("m1", "q", "she said \"hello world\" twice");
  message("m2", "q", "world hello");
  // The lone quote would be a syntax error in a bare FTS5 expression. `m2` holds the same words in
  // the other order and must stay out, as a phrase keeps word order.
  EXPECT_EQ(search("\"hello world"), (Hits{{"q", "she said \"hello world\" twice"}}));
  // Read as FTS5 syntax, OR would be an operator, `hel*` a prefix search and `content:` a column
  // filter. Finding nothing shows that they are taken as plain text.
  EXPECT_EQ(search("hello OR nothing"), Hits{});
  EXPECT_EQ(search("hel*"), Hits{});
  EXPECT_EQ(search("content:hello"), Hits{});
}

TEST_F(ConversationSearchTest, InlineImageDataInAPreviewIsMaskedNotFatal) {
  conversation("code", "Snippets", 10);
  message("m1", "code", "```\nconst logo = \"data:image/png;base64,iVBORw0KGgo\";\n```");
  const auto hits = search("logo");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].second.find("data:image/"), std::string::npos) << hits[0].second;
  // The missing prefix alone would also hold for a snippet that had lost the image text
  // altogether; the marker shows that it was replaced.
  EXPECT_NE(hits[0].second.find("[图片接收中]"), std::string::npos) << hits[0].second;
}

TEST_F(ConversationSearchTest, AFailingFullTextStageLeavesTheTitleHits) {
  conversation("t", "apple pie", 10);
  message("m1", "c1", "apple");
  // Without the dropped table, `c1` would be a second hit through its message. `search` also
  // expects success, so the failure must not reach the caller as an error.
  exec("DROP TABLE messages_fts");
  EXPECT_EQ(search("apple"), (Hits{{"t", "-"}}));
}

TEST_F(ConversationSearchTest, AnUnreadableTitleRowIsLeftOut) {
  conversation("bad", "broken apple", 20);
  conversation("good", "apple", 10);
  // The bad row is the newer one and so comes first: the good one is found just when the search
  // goes on past a record it can't build.
  exec("UPDATE conversations SET context_message_limit = -1 WHERE id = 'bad'");
  EXPECT_EQ(search("apple"), (Hits{{"good", "-"}}));
}

TEST(ConversationSearchHitJson, KeysInOrderWithNullOrTextPreview) {
  ConversationSearchHit bare;
  bare.conversation.id = "x";
  ConversationSearchHit found;
  found.conversation.id = "y";
  found.matched_message_preview = "a \"quoted\" ...";
  EXPECT_EQ(conversation_search_hits_json_text({}), "[]");
  // The conversation part is rendered with conversation_to_json here too, so this case pins the
  // wrapper's keys, their order and the escaping, and does not break when a conversation gains a
  // field.
  EXPECT_EQ(conversation_search_hits_json_text({bare, found}),
            R"([{"conversation":)" + base::json::compact(conversation_to_json(bare.conversation)) +
                R"(,"matched_message_preview":null},{"conversation":)" +
                base::json::compact(conversation_to_json(found.conversation)) +
                R"(,"matched_message_preview":"a \"quoted\" ..."}])");
}

}  // namespace
}  // namespace tarsk::core
