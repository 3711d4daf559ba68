/*
 * Exercises the message repository against a seeded database. Each test inserts rows with the Msg
 * builder, or has create_message write them, then calls repository functions through conn() and
 * compares the returned records with expected ones or with raw SQL read back. Reading raw SQL
 * matters where a function returns only a count or nothing, or where the stored text itself is the
 * contract. Seed values are picked so that a wrong filter or sort key gives a visibly different
 * list, so change stamps, slots and insertion order with care.
 */
#include "core/repo/conversation/message_repo.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/testing/message_store_fixture.hpp"

namespace tarsk::core {
namespace {

using store_testing::MessageStoreTest;
using store_testing::Msg;

// Keeps the order of the messages, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids_of(const std::vector<Message>& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(m.id);
  return ids;
}

class MessageRepoTest : public MessageStoreTest {};

TEST_F(MessageRepoTest, ListsFollowTimeThenInsertionOrder) {
  // The c1 rows other than "early" share stamp 100, so only insertion order can separate them.
  // "early" is inserted after them with stamp 90 and must still come first.
  add(Msg("u1", "user", 100));
  add(Msg("a1", "assistant", 100).parent("u1"));
  // An inactive sibling version in slot 1 is expected in neither list: the context follows the
  // active reply only.
  add(Msg("a1b", "assistant", 100).parent("u1").slot(1).active(false));
  // The step and its tool result are inactive, so the active list drops them, yet the context list
  // must keep them after the reply.
  add(Msg("step", "assistant", 100).parent("u1").slot(-1).active(false).calls("[]"));
  add(Msg("result", "tool", 100).parent("step").slot(-1).active(false).answers("call"));
  // Inactive and in slot -1 like the step, but expected in neither list, so those two marks alone
  // do not bring a row into the context.
  add(Msg("sys_off", "system", 100).slot(-1).active(false));
  add(Msg("early", "user", 90));
  add_conversation("c2");
  // With stamp 1 this row would lead either list if the conversation filter were lost.
  add(Msg("other", "user", 1).in("c2"));

  auto active = list_active_messages(conn(), "c1");
  ASSERT_TRUE(active) << active.error().display();
  EXPECT_EQ(ids_of(*active), (std::vector<std::string>{"early", "u1", "a1"}));

  auto context = list_context_messages(conn(), "c1");
  ASSERT_TRUE(context) << context.error().display();
  EXPECT_EQ(ids_of(*context), (std::vector<std::string>{"early", "u1", "a1", "step", "result"}));
}

TEST_F(MessageRepoTest, StoredRowsReadAsRecords) {
  // The capitalised role must still parse as assistant, and a stored is_active of 2 must read as
  // false: being nonzero is not enough.
  add(Msg("a1", "Assistant", 7).stored_active(2).parent("u0"));
  // 4294967301 is 2^32 + 5, and the record is expected to hold 5, the low 32 bits. The branch_id
  // set here must not surface in the JSON.
  exec("UPDATE messages SET token_count = 4294967301, branch_id = 'b' WHERE id = 'a1'");
  auto message = get_message(conn(), "a1");
  ASSERT_TRUE(message) << message.error().display();
  EXPECT_EQ(message->role, MessageRole::assistant);
  EXPECT_FALSE(message->is_active);
  EXPECT_EQ(message->token_count, 5u);
  EXPECT_EQ(message_to_json(*message).count("branch_id"), 0u);

  // An object where a list of attachments belongs makes the whole listing fail; the row is not
  // skipped.
  add(Msg("u2", "user", 2).attachments("{}"));
  auto listed = list_active_messages(conn(), "c1");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(
      listed.error().display().starts_with("Validation error: Invalid message attachments JSON: "))
      << listed.error().display();
}

TEST_F(MessageRepoTest, CreateWritesAnActiveCompleteRowWithDefaults) {
  // The clock is read before and after the call, so created_at is checked against a range and a
  // second ticking over in between does no harm.
  const auto before = base::time::now_unix_seconds();
  auto user = create_message(conn(), "c1", MessageRole::user, "hi", {}, std::nullopt, 0);
  ASSERT_TRUE(user) << user.error().display();
  EXPECT_EQ(user->status, "complete");
  EXPECT_TRUE(user->is_active);
  EXPECT_EQ(user->role, MessageRole::user);
  EXPECT_GE(user->created_at, before);
  EXPECT_LE(user->created_at, base::time::now_unix_seconds());
  EXPECT_EQ(user->id.size(), 36u);
  // quote() turns an SQL NULL into the text NULL. Without it, one NULL operand would make the
  // whole concatenation NULL and hide which column was set.
  EXPECT_EQ(value("SELECT attachments || '|' || quote(provider_id) || quote(parent_message_id) || "
                  "quote(tool_calls_json) || quote(tokens_per_second) || quote(branch_id) "
                  "FROM messages WHERE id = '" +
                  user->id + "'"),
            "[]|NULLNULLNULLNULLNULL");

  // The absent data member must leave no "data" key in the stored JSON, which is compared as exact
  // text further down, key order included.
  Attachment file{.id = "f1",
                  .file_type = "image/png",
                  .file_name = "a.png",
                  .file_path = "images/a.png",
                  .file_size = 3,
                  .data = std::nullopt};
  auto reply = create_message(conn(), "c1", MessageRole::assistant, "yo", {file}, user->id, 2);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->parent_message_id, user->id);
  EXPECT_EQ(reply->version_index, 2);
  EXPECT_EQ(reply->attachments, std::vector<Attachment>{file});
  EXPECT_EQ(
      value("SELECT role || attachments FROM messages WHERE id = '" + reply->id + "'"),
      R"(assistant[{"id":"f1","file_type":"image/png","file_name":"a.png","file_path":"images/a.png","file_size":3}])");
  // Two messages exist by now and the count is still 0: creating a message leaves message_count to
  // the caller.
  EXPECT_EQ(value("SELECT message_count FROM conversations WHERE id = 'c1'"), "0");

  // Inside a transaction the caller holds, the row is the caller's to keep.
  {
    // The transaction leaves its scope without a commit and rolls back, taking the third message
    // with it. A create_message that committed by itself would leave 3 rows instead of 2.
    auto tx = base::sqlite::Transaction::begin_immediate(conn());
    ASSERT_TRUE(tx);
    auto inside = create_message(conn(), "c1", MessageRole::system, "s", {}, std::nullopt, 0);
    ASSERT_TRUE(inside) << inside.error().display();
  }
  EXPECT_EQ(value("SELECT count(*) FROM messages"), "2");
}

TEST_F(MessageRepoTest, UpdateChangesOnlyTheContent) {
  // Status "partial" and stamp 5 both differ from what a fresh row gets, so an update that reset
  // either of them would show.
  add(Msg("a1", "assistant", 5).content("old").status("partial"));
  auto updated = update_message_record(conn(), "a1", "new");
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(updated->content, "new");
  EXPECT_EQ(updated->status, "partial");
  EXPECT_EQ(updated->created_at, 5);

  // Both calls give the same result type, so one loop can check that updating and reading report a
  // missing id with the same text.
  for (const auto& outcome :
       {update_message_record(conn(), "nope", "x"), get_message(conn(), "nope")}) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "Not found: Message nope");
  }
}

TEST_F(MessageRepoTest, VersionsAreListedBySlotWithoutToolCallSteps) {
  add(Msg("u1", "user", 1));
  add(Msg("v2", "assistant", 2).parent("u1").slot(2));
  // The lowest slot carries the latest stamp, 9, so the order v0, v1, v2 can only come from the
  // version slot, not from time.
  add(Msg("v0", "assistant", 9).parent("u1").slot(0).active(false));
  add(Msg("v1", "assistant", 3).parent("u1").slot(1).active(false));
  // An assistant row that a tool result answers is a tool-call step.
  add(Msg("v3", "assistant", 4).parent("u1").slot(3).active(false));
  // This row alone disqualifies v3, whose slot 3 would otherwise make it the fourth version
  // listed.
  add(Msg("r3", "tool", 5).parent("v3").slot(-1));
  // No tool result answers this row; its negative slot is what keeps it out.
  add(Msg("s", "assistant", 6).parent("u1").slot(-1));

  auto versions = list_assistant_versions(conn(), "c1", "u1");
  ASSERT_TRUE(versions) << versions.error().display();
  EXPECT_EQ(ids_of(*versions), (std::vector<std::string>{"v0", "v1", "v2"}));

  // A parent without replies, or one looked up in another conversation, gives an empty list and no
  // error.
  auto none = list_assistant_versions(conn(), "c1", "v0");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto elsewhere = list_assistant_versions(conn(), "c2", "u1");
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->empty());
}

// One reply version of a test case: id, slot, model, active.
struct Version {
  std::string id;
  std::int32_t slot;
  // Empty for a reply stored without a model, which then has no same-model sibling to prefer.
  std::optional<std::string> model;
  bool active;
};

TEST_F(MessageRepoTest, DeletingTheActiveVersionPromotesAnother) {
  // Model is compared before slot. In the fourth case v3 of model A goes; v2 has the highest
  // remaining slot but is model B, so the choice is between v0 and v1, and v1 wins with slot 1.
  static const struct {
    const char* name;
    std::vector<Version> versions;
    const char* deleted;
    // A set, because the query that reads the active rows back has no ORDER BY.
    std::set<std::string> active_after;
  } cases[] = {
      {"same model wins over a higher slot",
       {{"v0", 0, "A", false}, {"v1", 1, "B", false}, {"v2", 2, "A", true}},
       "v2",
       {"v0"}},
      {"no same-model sibling: highest slot",
       {{"v0", 0, "C", false}, {"v1", 1, "B", false}, {"v2", 2, "A", true}},
       "v2",
       {"v1"}},
      {"deleted version without a model: highest slot of all",
       {{"v0", 0, "A", false}, {"v1", 1, "B", false}, {"v2", 2, std::nullopt, true}},
       "v2",
       {"v1"}},
      {"highest slot among several of the same model",
       {{"v0", 0, "A", false}, {"v1", 1, "A", false}, {"v2", 2, "B", false}, {"v3", 3, "A", true}},
       "v3",
       {"v1"}},
      {"deleting an inactive version changes nothing else",
       {{"v0", 0, "A", true}, {"v1", 1, "A", false}},
       "v1",
       {"v0"}},
      {"active version without siblings", {{"v0", 0, "A", true}}, "v0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the ids u1, v0 and so on, so rows of the previous case must go first.
    exec("DELETE FROM messages");
    add(Msg("u1", "user", 1));
    for (const auto& v : c.versions) {
      add(Msg(v.id, "assistant", 10).model(v.model).parent("u1").slot(v.slot).active(v.active));
    }
    // A tool-call step of the same reply is no version and never promoted.
    add(Msg("step", "assistant", 11).model("A").parent("u1").slot(-1).active(false));

    auto deleted = delete_message_record(conn(), c.deleted);
    ASSERT_TRUE(deleted) << deleted.error().display();
    auto active = column(
        "SELECT id FROM messages WHERE parent_message_id = 'u1' AND is_active = 1 "
        "AND version_index >= 0");
    EXPECT_EQ(std::set<std::string>(active.begin(), active.end()), c.active_after);
    EXPECT_EQ(value("SELECT count(*) FROM messages WHERE id = '" + std::string(c.deleted) + "'"),
              "0");
    // The query for active rows skips negative slots and would not notice a promoted step, so the
    // step is checked on its own.
    EXPECT_EQ(value("SELECT is_active FROM messages WHERE id = 'step'"), "0");
  }
}

TEST_F(MessageRepoTest, DeletingAUserMessageLeavesItsRepliesAndAMissingIdFails) {
  add(Msg("u1", "user", 1));
  add(Msg("v0", "assistant", 2).parent("u1"));
  ASSERT_TRUE(delete_message_record(conn(), "u1"));
  // The reply stays active and still names the deleted u1 as its parent: this delete neither
  // cascades nor clears the link. Removing a whole group is a separate operation.
  EXPECT_EQ(column("SELECT id || ':' || is_active || ':' || parent_message_id FROM messages"),
            (std::vector<std::string>{"v0:1:u1"}));

  auto missing = delete_message_record(conn(), "u1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: Message u1");
}

TEST_F(MessageRepoTest, PositionGivesThePagingAnchor) {
  add(Msg("m1", "user", 50));
  // Inserted second but stamped earlier and inactive: the position must be found for inactive rows
  // too, and its row id must follow insertion, not time.
  add(Msg("m2", "assistant", 40).active(false));
  auto position = get_message_position(conn(), "m2");
  ASSERT_TRUE(position) << position.error().display();
  EXPECT_EQ(position->conversation_id, "c1");
  EXPECT_EQ(position->is_active, 0);
  EXPECT_EQ(position->created_at, 40);
  EXPECT_EQ(position->row_id, std::stoll(value("SELECT rowid FROM messages WHERE id = 'm2'")));
  EXPECT_GT(position->row_id, std::stoll(value("SELECT rowid FROM messages WHERE id = 'm1'")));

  auto missing = get_message_position(conn(), "zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: Message zz");
}

TEST_F(MessageRepoTest, StaleRecoveryFailsEveryPartialReplyActiveOrNot) {
  const std::string note(kStaleReplyNote);
  // Pins the length of the note in bytes, so an unintended edit of the text fails here first.
  ASSERT_EQ(note.size(), 96u);
  const std::string tail = "\n\n<!-- tarsk-stream-error -->\n" + note;
  // A partial user row must keep its status and text: recovery is limited to assistant rows.
  add(Msg("u1", "user", 1).status("partial"));
  // Has no content, so the expected text is the tail alone, its leading blank line included.
  add(Msg("active", "assistant", 2).parent("u1").status("partial"));
  // Another column of a multi-model run: inactive, and just as unfinished.
  add(Msg("column", "assistant", 2)
          .content("half")
          .parent("u1")
          .slot(1)
          .active(false)
          .status("partial"));
  // Already ends with the tail. Its status must change, but the note must not be appended a second
  // time.
  add(Msg("noted", "assistant", 2)
          .content("x" + tail)
          .parent("u1")
          .slot(2)
          .active(false)
          .status("partial"));
  add(Msg("done", "assistant", 2).content("ok").parent("u1").slot(3).active(false));

  auto changed = mark_stale_partial_messages_failed(conn());
  ASSERT_TRUE(changed) << changed.error().display();
  // Counts "active", "column" and "noted"; the last one counts although its text stays the same.
  EXPECT_EQ(*changed, 3u);

  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"u1", {"partial", ""}},
      {"active", {"error", tail}},
      {"column", {"error", "half" + tail}},
      {"noted", {"error", "x" + tail}},
      {"done", {"complete", "ok"}},
  };
  for (const auto& [id, want] : expected) {
    const MessageRow row = row_of(id);
    EXPECT_EQ(row.status, want.first) << id;
    EXPECT_EQ(row.content, want.second) << id;
  }

  // The first run left no assistant row partial, so running the recovery again touches nothing.
  auto again = mark_stale_partial_messages_failed(conn());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST_F(MessageRepoTest, ClearingHelpersReportRowsTouched) {
  add_conversation("c2");
  // Two summaries belong to c1 and one to c2, so both the count of 2 and the surviving s3 prove
  // the conversation filter.
  exec(
      "INSERT INTO conversation_summaries (id, conversation_id, summary_text, created_at, "
      "updated_at) VALUES ('s1', 'c1', 'a', 1, 1), ('s2', 'c1', 'b', 2, 2), "
      "('s3', 'c2', 'c', 3, 3)");
  auto deleted = delete_conversation_summaries(conn(), "c1");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 2u);
  EXPECT_EQ(column("SELECT id FROM conversation_summaries"), (std::vector<std::string>{"s3"}));

  const auto before = base::time::now_unix_seconds();
  auto set = set_conversation_message_count(conn(), "c1", 7);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, 1u);
  EXPECT_EQ(value("SELECT message_count FROM conversations WHERE id = 'c1'"), "7");
  EXPECT_GE(std::stoll(value("SELECT updated_at FROM conversations WHERE id = 'c1'")), before);
  // An unknown conversation is no error here: the update succeeds with 0 rows, and a caller that
  // cares must look at the count.
  auto missing = set_conversation_message_count(conn(), "nope", 3);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
}

}  // namespace
}  // namespace tarsk::core
