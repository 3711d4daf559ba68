/*
 * Runs the conversation row helpers against real tables supplied by the fixture, and the helpers
 * that need no rows on their own. The sort-order rules are a table of cases: each one seeds rows,
 * runs one operation, then compares both its outcome as text and the sort order of every row left
 * behind. Because outcomes and rows are compared together, a refused or half-finished operation
 * also has its leftover writes checked. The remaining tests seed a few rows each and look at
 * order, counters, lookups and text handling.
 */
#include "core/repo/conversation/conversation_repo.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "core/testing/conversation_test_fixture.hpp"

namespace tarsk::core {
namespace {

using testing_support::ConversationDbTest;

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Reads back the whole table and not just one container, so a write that strays into another
// container shows up. Ordering by id keeps the expected lists independent of the container order
// under test.
class ConversationRepoTest : public ConversationDbTest {
 protected:
  // "id=sort_order" of every conversation, by id.
  std::vector<std::string> orders() {
    return column("SELECT id || '=' || sort_order FROM conversations ORDER BY id");
  }
};

// Turns results of different types into one string, so that operations returning nothing and
// operations returning a number can share a table column.
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().display(); }
template <typename T>
std::string outcome(const Result<T>& r) {
  // On success the number itself is the text, so "0" from a row count or a sort order stays
  // distinct from "ok".
  return r ? std::to_string(*r) : r.error().display();
}

// The least obvious case is the smallest value at INT32_MIN. b and c tie there, c goes first for
// its later updated_at, then b, then a with 5, which gives c=1, b=2, a=3 and leaves 0 free for the
// newcomer. The archived z and the child y hold the same minimum but are not members, so they keep
// it.
TEST_F(ConversationRepoTest, SortOrderArithmeticAtItsLimits) {
  const std::optional<std::string> none;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;  // id, assignments
    // Takes the connection as an argument, so nothing runs until the loop below has seeded the
    // rows for that case.
    std::function<std::string(base::sqlite::Connection&)> op;
    std::string result;
    // Lists every row in id order, including those the operation must leave alone.
    std::vector<std::string> after;
  } cases[] = {
      {"next below the smallest",
       {{"a", "sort_order = 0"}, {"b", "sort_order = 1"}, {"c", "sort_order = 2"}},
       [&](auto& c) { return outcome(next_conversation_sort_order(c, none, false)); },
       "-1",
       {"a=0", "b=1", "c=2"}},
      {"next in an empty container ignores other containers",
       {{"a", "sort_order = -9, is_pinned = 1"}, {"b", "sort_order = -8, category_id = 'k'"}},
       [&](auto& c) { return outcome(next_conversation_sort_order(c, none, false)); },
       "0",
       {"a=-9", "b=-8"}},
      {"next at INT32_MIN renumbers from 1 in container order",
       {{"a", "sort_order = 5"},
        {"b", "sort_order = -2147483648, updated_at = 1"},
        {"c", "sort_order = -2147483648, updated_at = 2"},
        {"z", "sort_order = -2147483648, is_archived = 1"},
        {"y", "sort_order = -2147483648, parent_conversation_id = 'a'"}},
       [&](auto& c) { return outcome(next_conversation_sort_order(c, none, false)); },
       "0",
       {"a=3", "b=2", "c=1", "y=-2147483648", "z=-2147483648"}},
      {"next at INT32_MIN + 1 still fits",
       {{"a", "sort_order = -2147483647"}},
       [&](auto& c) { return outcome(next_conversation_sort_order(c, none, false)); },
       "-2147483648",
       {"a=-2147483647"}},
      {"reposition two to the top in list order",
       {{"a", "sort_order = 0"},
        {"b", "sort_order = 1"},
        {"c", "sort_order = 2"},
        {"x", "is_pinned = 1"},
        {"y", "sort_order = 7"}},
       [&](auto& c) {
         // x comes from the pinned container and y is already a member; both may be listed. The
         // smallest remaining value is 0, so two ids start at 0 - 2: x=-2, y=-1.
         return outcome(reposition_conversation_in_container(c, none, false, {"x", "y"}));
       },
       "ok",
       {"a=0", "b=1", "c=2", "x=-2", "y=-1"}},
      {"reposition landing exactly on INT32_MIN",
       {{"a", "sort_order = -2147483646"}, {"x", ""}, {"y", ""}},
       [&](auto& c) {
         // -2147483646 - 2 is exactly INT32_MIN, the last start that fits, so a is not renumbered.
         return outcome(reposition_conversation_in_container(c, none, false, {"x", "y"}));
       },
       "ok",
       {"a=-2147483646", "x=-2147483648", "y=-2147483647"}},
      {"reposition past INT32_MIN renumbers the container",
       {{"a", "sort_order = -2147483647"},
        {"b", "sort_order = 4"},
        {"x", ""},
        {"y", ""},
        {"w", ""}},
       [&](auto& c) {
         // Three ids would need to start at -2147483647 - 3, which is out of range. Instead the
         // listed ids take 0 to 2 in list order and the others follow in their old order, a=3 and
         // b=4.
         return outcome(reposition_conversation_in_container(c, none, false, {"y", "w", "x"}));
       },
       "ok",
       {"a=3", "b=4", "w=1", "x=2", "y=0"}},
      {"reposition into an otherwise empty container starts at 0",
       {{"x", "sort_order = 50"}, {"y", "sort_order = 60"}},
       [&](auto& c) {
         // With nobody else in the pinned container there is no smallest value to go below, so
         // numbering starts at 0 and not at -2.
         return outcome(reposition_conversation_in_container(c, none, true, {"y", "x"}));
       },
       "ok",
       {"x=1", "y=0"}},
      {"a category holds pinned and unpinned alike",
       {{"a", "category_id = 'k', is_pinned = 1, sort_order = 10"},
        {"b", "category_id = 'k', sort_order = 20"},
        {"x", "category_id = 'k'"}},
       [&](auto& c) {
         // Passes pinned as false, yet the pinned a still counts: the smallest is 10 and x gets 9.
         // Filtering on the flag would have given 19.
         return outcome(reposition_conversation_in_container(c, std::string("k"), false, {"x"}));
       },
       "ok",
       {"a=10", "b=20", "x=9"}},
      {"reposition refuses a repeated id",
       {{"x", "sort_order = 3"}},
       [&](auto& c) {
         // The duplicate is refused before anything is written, so x keeps 3.
         return outcome(reposition_conversation_in_container(c, none, false, {"x", "x"}));
       },
       "Validation error: Conversation order contains duplicate IDs",
       {"x=3"}},
      {"write stops where the int32 range ends",
       {{"a", ""}, {"b", ""}, {"c", "sort_order = 7"}},
       [&](auto& c) {
         // a and b take the last two values of the range and c would need one more. The two rows
         // already written keep their new values, which is why callers need a transaction around
         // this.
         return outcome(write_conversation_sort_orders(c, {"a", "b", "c"}, kMax - 1));
       },
       "Validation error: Too many conversations to assign sort order",
       {"a=2147483646", "b=2147483647", "c=7"}},
      {"write from INT32_MIN",
       {{"a", ""}, {"b", ""}},
       [&](auto& c) {
         // Values follow the list and not the ids: b gets the minimum, a the next one.
         return outcome(write_conversation_sort_orders(c, {"b", "a"}, kMin));
       },
       "ok",
       {"a=-2147483647", "b=-2147483648"}},
      {"write names the id that matches no row",
       {{"a", ""}},
       [&](auto& c) {
         // The repeated a would receive 6, but the failure on the second id ends the loop first,
         // so a stays at 4.
         return outcome(write_conversation_sort_orders(c, {"a", "gone", "a"}, 4));
       },
       "Not found: Conversation gone",
       {"a=4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one test body and therefore one database; rows of the previous case would
    // otherwise join the containers of this one.
    exec("DELETE FROM conversations");
    for (const auto& [id, assignments] : c.rows) add(id, assignments);
    EXPECT_EQ(c.op(conn()), c.result);
    EXPECT_EQ(orders(), c.after);
  }
}

TEST_F(ConversationRepoTest, ContainerOrderAndMembership) {
  add("b", "sort_order = 1, updated_at = 5");
  add("a", "sort_order = 1, updated_at = 5");
  add("c", "sort_order = 1, updated_at = 9");
  add("d", "sort_order = 0");
  // These four would come first with -5 if they were taken for members; each breaks exactly one
  // condition of the uncategorised unpinned container.
  add("archived", "sort_order = -5, is_archived = 1");
  add("child", "sort_order = -5, parent_conversation_id = 'a'");
  add("pinned", "sort_order = -5, is_pinned = 1");
  add("in-cat", "sort_order = -5, category_id = 'k'");
  auto members = query_conversations(conn(), std::nullopt, false, {"b"});
  ASSERT_TRUE(members) << members.error().display();
  std::vector<std::string> ids;
  for (const auto& m : *members) ids.push_back(m.id + "=" + std::to_string(m.sort_order));
  // d leads by sort order; c precedes a on the later updated_at (9 against 5); b is missing
  // because it was passed as left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"d=0", "c=1", "a=1"}));
}

TEST_F(ConversationRepoTest, MessageCountsTitleAndSummary) {
  add("c1", "message_count = 1, updated_at = 1");
  // Taken before the first change, so a refreshed updated_at can be compared with >= even within
  // the same second.
  const auto before = base::time::now_unix_seconds();
  EXPECT_EQ(outcome(decrement_message_count(conn(), "c1")), "1");
  // The result counts changed rows, not messages: the count is already 0 and stays there, but the
  // row is still updated.
  EXPECT_EQ(outcome(decrement_message_count(conn(), "c1")), "1");
  EXPECT_EQ(field("c1", "message_count"), "0");
  EXPECT_GE(std::stoll(field("c1", "updated_at")), before);
  EXPECT_EQ(outcome(increment_message_count(conn(), "c1")), "1");
  EXPECT_EQ(field("c1", "message_count"), "1");
  EXPECT_EQ(outcome(increment_message_count(conn(), "missing")), "0");

  set("c1", "updated_at = 1");
  ASSERT_TRUE(update_conversation_title(conn(), "c1", "  spaced  "));
  EXPECT_EQ(field("c1", "title"), "  spaced  ");
  EXPECT_GE(std::stoll(field("c1", "updated_at")), before);
  // Success alone does not show that nothing was created, hence the row count that follows.
  EXPECT_TRUE(update_conversation_title(conn(), "missing", "x"));
  EXPECT_EQ(value("SELECT count(*) FROM conversations"), "1");

  auto none = get_conversation_summary(conn(), "c1");
  // The outer result is success; only the optional inside is empty.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // created_at is the same for all three and the newest is inserted in the middle, so only
  // updated_at can pick s2.
  exec(
      "INSERT INTO conversation_summaries (id, conversation_id, summary_text, created_at, "
      "updated_at) "
      "VALUES ('s1', 'c1', 'old', 1, 10), ('s2', 'c1', 'new', 1, 20), ('s0', 'c1', 'older', 1, 5)");
  auto latest = get_conversation_summary(conn(), "c1");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->id, "s2");

  auto missing = get_conversation(conn(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: Conversation nope");
  EXPECT_EQ(outcome(ensure_category_exists(conn(), "k")), "Not found: ConversationCategory k");
  add_category("k");
  EXPECT_EQ(outcome(ensure_category_exists(conn(), "k")), "ok");
}

TEST(ConversationRepoHelpers, MarkersQuotingAndRollback) {
  auto row = [](std::string role, std::string content) {
    MessageRow r;
    r.role = std::move(role);
    r.content = std::move(content);
    return r;
  };
  EXPECT_EQ(find_last_context_boundary({}), std::nullopt);
  // Scanning from the end, index 4 fails on its trailing space and index 3 on its user role, so
  // the compressed marker at 2 wins before index 0 is reached.
  EXPECT_EQ(find_last_context_boundary({row("system", "<!-- context-clear -->"), row("user", "hi"),
                                        row("system", "<!-- context-compressed -->"),
                                        row("user", "<!-- context-clear -->"),
                                        row("system", "<!-- context-clear --> ")}),
            2u);

  Message marker;
  marker.role = MessageRole::system;
  marker.content = "<!-- context-clear -->";
  EXPECT_TRUE(is_context_clear_marker(marker));
  marker.content = " <!-- context-clear -->";
  EXPECT_FALSE(is_context_clear_marker(marker));
  marker.content = "<!-- context-clear -->";
  marker.role = MessageRole::user;
  EXPECT_FALSE(is_context_clear_marker(marker));

  EXPECT_EQ(quote_fts_phrase(R"(a"b)"), R"(a""b)");
  // Two quotes become four, while OR and the star pass through unchanged; inside the surrounding
  // quotes they are plain phrase text.
  EXPECT_EQ(quote_fts_phrase(R"("" OR x*)"), R"("""" OR x*)");

  // U+3000 is the ideographic space, so trimming has to cover Unicode white space and not just
  // ASCII.
  EXPECT_EQ(outcome(validate_summary_text(" \u3000\n")),
            "Validation error: Conversation summary must not be empty");
  EXPECT_EQ(outcome(validate_summary_text(" x ")), "ok");

  const CoreError step = CoreError::not_found("Conversation c1");
  // The empty braces are a successful roll-back, which hands back the step's error with its kind
  // intact.
  EXPECT_EQ(rollback_with_error(step, {}), step);
  const Result<void> failed = std::unexpected(CoreError::database("disk I/O error"));
  // Once the roll-back fails too, the kind becomes Validation and both messages are kept in the
  // text.
  EXPECT_EQ(rollback_with_error(step, failed).display(),
            "Validation error: Not found: Conversation c1; transaction rollback failed: "
            "disk I/O error");

  EXPECT_TRUE(same_id_set({"a", "b"}, {"b", "a"}));
  // Sizes match and every member of the first is in the second, but b is absent from the first, so
  // one direction is not enough.
  EXPECT_FALSE(same_id_set({"a", "a"}, {"a", "b"}));
  EXPECT_FALSE(same_id_set({"a"}, {"a", "b"}));
  EXPECT_EQ(message_not_in_conversation("m1").display(), "Not found: Message m1 in conversation");
}

TEST_F(ConversationRepoTest, RecentConversationsAreTheLastUpdatedUnarchivedOnes) {
  for (int i = 1; i <= 6; ++i) {
    add("c" + std::to_string(i),
        "updated_at = " + std::to_string(100 + i) + ", title = 'T" + std::to_string(i) + "'");
  }
  // Archived, however recent, and pinned (which the tray does not favour).
  add("archived", "updated_at = 999, is_archived = 1");
  set("c1", "is_pinned = 1");
  auto recent = list_recent_conversations(conn(), 5);
  ASSERT_TRUE(recent) << recent.error().display();
  std::vector<std::string> ids;
  for (const auto& c : *recent) ids.push_back(c.id + ":" + c.title);
  // Of the six unarchived rows the limit of 5 drops c1, the oldest, although it is pinned; the
  // archived row would have led with 999.
  EXPECT_EQ(ids, (std::vector<std::string>{"c6:T6", "c5:T5", "c4:T4", "c3:T3", "c2:T2"}));
}

}  // namespace
}  // namespace tarsk::core
