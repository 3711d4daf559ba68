/*
 * Drives the placement operations through a pool on a test database and reads the raw columns back
 * as text. Rows are set up with explicit sort orders, so the expected numbers follow from the
 * smallest member of a section. Besides the normal moves, the cases cover the 32-bit limits,
 * unknown ids and refused lists that must leave the data alone.
 */
#include "core/repo/conversation/conversation_placement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/conversation_test_fixture.hpp"

namespace tarsk::core {
namespace {

// Adds shorthands for reading several sort orders at once and for creating a conversation with
// fixed model and provider ids.
class ConversationPlacementTest : public testing_support::ConversationDbTest {
 protected:
  // The sort orders of the given conversations, in the order given.
  std::vector<std::string> orders(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(field(id, "sort_order"));
    return out;
  }
  std::string created(const std::string& title = "t") {
    auto made = create_conversation(pool(), {title, "m", "p", std::nullopt});
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns a string.
    EXPECT_TRUE(made) << made.error().display();
    return made ? made->id : "";
  }
};

// The section starts empty, as the four rows added sit elsewhere. The first creation therefore
// gets 0 and the second 0 - 1 = -1, whatever the lower values of the other rows.
TEST_F(ConversationPlacementTest, NewConversationsJoinTheTopOfTheUnpinnedUncategorisedSection) {
  add_category("cat");
  // Members of other containers do not count.
  add("pinned", "is_pinned = 1, sort_order = -50");
  add("in_cat", "category_id = 'cat', sort_order = -60");
  add("archived", "is_archived = 1, sort_order = -70");
  add("child", "parent_conversation_id = 'pinned', sort_order = -80");
  const std::string first = created();
  const std::string second = created();
  EXPECT_EQ(orders({first, second}), (std::vector<std::string>{"0", "-1"}));

  // An empty prompt is stored as empty text, while no prompt at all ends up as NULL, as the last
  // check shows.
  auto with_prompt = create_conversation(pool(), {"", "m", "p", std::string()});
  ASSERT_TRUE(with_prompt);
  EXPECT_EQ(with_prompt->title, "");
  EXPECT_EQ(with_prompt->system_prompt, std::optional<std::string>(""));
  EXPECT_EQ(with_prompt->mode, "chat");
  EXPECT_EQ(with_prompt->multi_model_continuation_mode, MultiModelContinuationMode::selected);
  EXPECT_EQ(with_prompt->created_at, with_prompt->updated_at);
  EXPECT_EQ(field(first, "system_prompt"), "NULL");
}

// No value lies below -2147483648, so the section is renumbered from 1 and the new row takes 0. Of
// the two equal rows b comes first, having been updated later (9 against 5).
TEST_F(ConversationPlacementTest, NewConversationAtTheInt32EdgeRenumbersItsSection) {
  add("a", "sort_order = -2147483648, updated_at = 5");
  add("b", "sort_order = -2147483648, updated_at = 9");
  add("c", "sort_order = 7");
  const std::string fresh = created();
  EXPECT_EQ(orders({fresh, "b", "a", "c"}), (std::vector<std::string>{"0", "1", "2", "3"}));
}

// The second creation must find the provider stored by the first, hence the equal ids.
TEST_F(ConversationPlacementTest, BuiltInProviderIdsAreStoredOnceAndReplaced) {
  auto first = create_conversation(pool(), {"t", "gpt-4.1", "builtin_openai", std::nullopt});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_FALSE(first->provider_id.starts_with("builtin_"));
  auto second = create_conversation(pool(), {"t", "gpt-4.1", "builtin_openai", std::nullopt});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->provider_id, first->provider_id);

  auto unknown = create_conversation(pool(), {"t", "m", "builtin_nope", std::nullopt});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Not found: Built-in provider nope");
}

// Follows one conversation into the pinned section and out again, and checks that one in a
// category changes its flag but not its place.
TEST_F(ConversationPlacementTest, PinningMovesUncategorisedRootsToTheFrontOfTheirSection) {
  add_category("cat");
  add("a", "sort_order = 4");
  add("b", "sort_order = 5");
  add("c", "category_id = 'cat', sort_order = 9");

  auto pinned = toggle_pin_conversation(pool(), "b");
  ASSERT_TRUE(pinned) << pinned.error().display();
  EXPECT_TRUE(pinned->is_pinned);
  EXPECT_EQ(field("b", "sort_order"), "0");  // first in an empty pinned section
  ASSERT_TRUE(toggle_pin_conversation(pool(), "a"));
  // The pinned section now holds b at 0, so a goes one lower.
  EXPECT_EQ(field("a", "sort_order"), "-1");
  EXPECT_NE(field("a", "updated_at"), "1000");

  // Unpinning returns to the front of the unpinned section, not the old place.
  add("d", "sort_order = 3");
  ASSERT_TRUE(toggle_pin_conversation(pool(), "a"));
  EXPECT_EQ(field("a", "is_pinned"), "0");
  // Only d, at 3, is left in the unpinned section, as b is still pinned and c has a category; 3 -
  // 1 = 2.
  EXPECT_EQ(field("a", "sort_order"), "2");

  // A categorised conversation keeps every sort order as it is.
  ASSERT_TRUE(toggle_pin_conversation(pool(), "c"));
  EXPECT_EQ(field("c", "sort_order"), "9");
  EXPECT_EQ(field("c", "is_pinned"), "1");
}

// Archiving keeps the pin and the sort order, so the way back leads to the pinned section, next to
// b.
TEST_F(ConversationPlacementTest, ArchivingDropsTheTabPinAndUnarchivingReturnsToTheFront) {
  add("a", "is_pinned = 1, sort_order = 0, tab_pin_order = 4");
  add("b", "is_pinned = 1, sort_order = 1");
  add("child", "parent_conversation_id = 'b', sort_order = 33");

  auto archived = toggle_archive_conversation(pool(), "a");
  ASSERT_TRUE(archived) << archived.error().display();
  EXPECT_TRUE(archived->is_archived);
  EXPECT_TRUE(archived->is_pinned);
  EXPECT_EQ(archived->tab_pin_order, std::nullopt);
  EXPECT_EQ(field("a", "sort_order"), "0");

  set("b", "sort_order = -5");
  auto back = toggle_archive_conversation(pool(), "a");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->is_archived);
  // One below b's -5, and not the 0 that a had when it was archived.
  EXPECT_EQ(back->sort_order, -6);
  EXPECT_EQ(back->tab_pin_order, std::nullopt);  // not restored

  // Archived and restored, a child keeps its 33, since only roots are repositioned.
  ASSERT_TRUE(toggle_archive_conversation(pool(), "child"));
  ASSERT_TRUE(toggle_archive_conversation(pool(), "child"));
  EXPECT_EQ(field("child", "sort_order"), "33");
}

// Each step depends on the positions left by the ones before, so the order of the calls matters.
TEST_F(ConversationPlacementTest, TabPositionsGrowFromTheLargestAndLeaveGaps) {
  for (const char* id : {"a", "b", "c", "d"}) add(id);
  add("old", "is_archived = 1");
  auto pin = [&](const std::string& id, bool on) {
    auto done = set_conversation_tab_pinned(pool(), id, on);
    EXPECT_TRUE(done) << done.error().display();
    return done ? done->tab_pin_order : std::nullopt;
  };
  EXPECT_EQ(pin("a", true), 1);
  EXPECT_EQ(pin("b", true), 2);
  EXPECT_EQ(pin("c", true), 3);
  EXPECT_EQ(pin("c", false), std::nullopt);
  // Dropping c made 2 the largest position again, so 3 is handed out a second time.
  EXPECT_EQ(pin("d", true), 3);
  EXPECT_EQ(pin("b", false), std::nullopt);
  EXPECT_EQ(pin("a", true), 1);  // already pinned: unchanged
  EXPECT_EQ(field("d", "tab_pin_order"), "3");
  // The rows start with updated_at 1000, and no tab change may touch it.
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_EQ(field(id, "updated_at"), "1000") << id;

  // The top value is shared rather than overflowed.
  set("d", "tab_pin_order = 2147483647");
  // d already holds the largest value, so c receives the same one.
  EXPECT_EQ(pin("c", true), 2147483647);

  auto refused = set_conversation_tab_pinned(pool(), "old", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Validation error: Cannot pin an archived conversation to the tab bar");
  set("old", "tab_pin_order = 8");
  // Unpinning works on an archived row, although pinning it was refused just above.
  EXPECT_EQ(pin("old", false), std::nullopt);
}

// All three switches load the row through the same frame and so share the error text.
TEST_F(ConversationPlacementTest, UnknownIdsAreNotFoundForEverySwitch) {
  const std::string expected = "Not found: Conversation nope";
  EXPECT_EQ(toggle_pin_conversation(pool(), "nope").error().display(), expected);
  EXPECT_EQ(toggle_archive_conversation(pool(), "nope").error().display(), expected);
  EXPECT_EQ(set_conversation_tab_pinned(pool(), "nope", true).error().display(), expected);
}

// The uncategorised container here is a, p and b: pinned counts, while the archived, child and
// categorised rows do not.
TEST_F(ConversationPlacementTest, ReorderRewritesTheWholeContainerOrNothing) {
  add_category("cat");
  add("a", "sort_order = -9, updated_at = 7");
  add("p", "is_pinned = 1, sort_order = 4");
  add("b", "sort_order = 2");
  add("arch", "is_archived = 1");
  add("kid", "parent_conversation_id = 'a'");
  add("in_cat", "category_id = 'cat'");

  const std::string exactly_once =
      "Validation error: Conversation order must contain every active root conversation in the "
      "target container exactly once";
  struct Case {
    std::optional<std::string> category;
    std::vector<std::string> ids;
    std::string error;
  } cases[] = {
      {std::nullopt, {"a", "b"}, exactly_once},  // the pinned one is missing
      {std::nullopt,
       {"a", "a", "b"},
       "Validation error: Conversation order contains duplicate IDs"},
      {std::nullopt, {"a", "p", "b", "arch"}, exactly_once},
      {std::nullopt, {"a", "p", "b", "kid"}, exactly_once},
      {std::nullopt, {"a", "p", "b", "in_cat"}, exactly_once},
      {std::nullopt, {}, exactly_once},
      {"gone", {"in_cat"}, "Not found: ConversationCategory gone"},
  };
  // Every case is refused before the first write, which the unchanged orders after the loop
  // confirm.
  for (const auto& c : cases) {
    auto done = reorder_conversations(pool(), c.category, c.ids);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), c.error);
  }
  EXPECT_EQ(orders({"a", "p", "b"}), (std::vector<std::string>{"-9", "4", "2"}));

  ASSERT_TRUE(reorder_conversations(pool(), std::nullopt, {"b", "p", "a"}));
  EXPECT_EQ(orders({"b", "p", "a"}), (std::vector<std::string>{"0", "1", "2"}));
  // Reordering is not an edit, so the old time stamp remains.
  EXPECT_EQ(field("a", "updated_at"), "7");
  ASSERT_TRUE(reorder_conversations(pool(), std::string("cat"), {"in_cat"}));

  add_category("empty");
  // An empty list names every member of an empty category, so it is accepted and writes nothing.
  EXPECT_TRUE(reorder_conversations(pool(), std::string("empty"), {}));
}

}  // namespace
}  // namespace tarsk::core
