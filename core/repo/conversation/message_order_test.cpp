#include "core/repo/conversation/message_order.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/repo/conversation/branch.hpp"
#include "core/repo/conversation/history.hpp"
#include "core/repo/conversation/message_paging.hpp"
#include "core/repo/conversation/message_removal.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/conversation/message_summaries.hpp"
#include "core/testing/message_store_fixture.hpp"

namespace tarsk::core {
namespace {

using store_testing::Msg;
using Ids = std::vector<std::string>;

// Every reader of messages in conversation order, over one conversation
// whose stamps all tie, so that only the rest of the order key decides:
//   q1        the first question
//   a1        its first reply, made inactive by a1b
//   q2, a2    the next round, written before a1b
//   a1b       q1's second reply, regenerated after q2 was sent
//   note      written last, placed right after a1b (place_message_after)
// In conversation order: q1, [a1], a1b, note, q2, a2. Ordered by stamp and
// rowid alone, a1b and the note would come last.
class MessageOrderTest : public store_testing::MessageStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MessageStoreTest::SetUp());
    constexpr std::int64_t kTie = 1'700'000'000;
    add(Msg("q1", "user", kTie).content("q1"));
    add(Msg("a1", "assistant", kTie).content("a1").parent("q1").active(false).by("p", "m"));
    add(Msg("q2", "user", kTie).content("q2"));
    add(Msg("a2", "assistant", kTie).content("a2").parent("q2").by("p", "m"));
    add(Msg("a1b", "assistant", kTie).content("a1b").parent("q1").slot(1).by("p", "m"));
    add(Msg("note", "system", kTie).content("note"));
    auto placed = place_message_after(conn(), "c1", "note", "a1b");
    ASSERT_TRUE(placed && *placed);
  }

  static Ids ids_of(const std::vector<Message>& messages) {
    Ids ids;
    for (const auto& m : messages) ids.push_back(m.id);
    return ids;
  }
  static Ids contents_of(const std::vector<Message>& messages) {
    Ids contents;
    for (const auto& m : messages) contents.push_back(m.content);
    return contents;
  }
};

TEST_F(MessageOrderTest, EveryReaderOrdersByTheWholeKey) {
  auto& c = conn();
  const auto must = [](auto result) {
    using T = std::remove_cvref_t<decltype(*result)>;
    EXPECT_TRUE(result) << result.error().display();
    return result ? std::move(*result) : T{};
  };
  const struct {
    const char* reader;
    std::function<Ids()> read;
    Ids expected;
  } cases[] = {
      {"list_active_messages",
       [&] { return ids_of(must(list_active_messages(c, "c1"))); },
       {"q1", "a1b", "note", "q2", "a2"}},
      {"list_context_messages",
       [&] { return ids_of(must(list_context_messages(c, "c1"))); },
       {"q1", "a1b", "note", "q2", "a2"}},
      {"list_history_messages (per model)",
       [&] {
         return ids_of(
             must(list_history_messages(c, "c1", MultiModelContinuationMode::per_model, "p", "m")));
       },
       {"q1", "a1", "a1b", "note", "q2", "a2"}},
      {"list_message_summaries",
       [&] {
         Ids ids;
         for (const auto& s : must(list_message_summaries(c, "c1"))) ids.push_back(s.id);
         return ids;
       },
       {"q1", "a1b", "q2", "a2"}},
      {"read_message_page (newest)",
       [&] { return ids_of(must(read_message_page(c, "c1", 3, std::nullopt)).messages); },
       {"note", "q2", "a2"}},
      {"read_message_page (before q2)",
       [&] { return ids_of(must(read_message_page(c, "c1", 2, "q2")).messages); },
       {"a1b", "note"}},
      {"read_message_window",
       [&] { return ids_of(must(read_message_window(c, "c1", "note", 1, 1)).messages); },
       {"a1b", "note", "q2"}},
      {"read_messages_after",
       [&] { return ids_of(must(read_messages_after(c, "c1", "a1b", 2)).messages); },
       {"note", "q2"}},
      {"branch_conversation_records (copies in order)",
       [&] {
         const auto branch = must(branch_conversation_records(c, "c1", "a2", false, "b"));
         return contents_of(must(list_active_messages(c, branch.id)));
       },
       {"q1", "a1b", "note", "q2", "a2"}},
      // Runs last: it deletes the first round, the note among it.
      {"clear_conversation_first_rounds (what stays)",
       [&] {
         EXPECT_TRUE(clear_conversation_first_rounds(c, dir() / "docs", "c1", 1));
         return column("SELECT id FROM messages WHERE conversation_id = 'c1' ORDER BY rowid");
       },
       {"q2", "a2"}},
  };
  for (const auto& reader : cases) {
    EXPECT_EQ(reader.read(), reader.expected)
        << reader.reader << " does not read in conversation order (message_order.hpp)";
  }
}

// The placed row keeps its place whatever the clocks did: a later stamp of
// its own, or an earlier one, gives way to the stamp of the row it follows.
// Placed after a question, it follows the replies written before it too.
TEST_F(MessageOrderTest, APlacedRowFollowsTheRowItWasPlacedAfter) {
  add(Msg("late", "system", 1'800'000'000).content("late"));
  add(Msg("early", "system", 1).content("early"));
  ASSERT_TRUE(*place_message_after(conn(), "c1", "late", "q2"));
  ASSERT_TRUE(*place_message_after(conn(), "c1", "early", "a2"));
  EXPECT_EQ(ids_of(*list_active_messages(conn(), "c1")),
            (Ids{"q1", "a1b", "note", "q2", "a2", "late", "early"}));

  // Not a message of the conversation: nothing moves.
  add_conversation("c2");
  add(Msg("elsewhere", "user", 5).in("c2"));
  EXPECT_FALSE(*place_message_after(conn(), "c1", "early", "elsewhere"));
  EXPECT_FALSE(*place_message_after(conn(), "c2", "early", "a2"));
  EXPECT_EQ(row_of("early").created_at, 1'700'000'000);
}

}  // namespace
}  // namespace tarsk::core
