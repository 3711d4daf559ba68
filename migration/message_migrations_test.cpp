/*
 * Runs the message migrations against a SQLite database and checks the schema and rows they leave
 * behind. Tests of data changes stop in front of one migration, store rows in the older schema,
 * run the rest and read the rows back. Some then call up or down with a migration's name to repeat
 * or undo that single step. Values are read back as text, so numbers are compared as strings and
 * SQL NULL as the word NULL.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "migration/testing/migration_test_fixture.hpp"

namespace tarsk::migration {
namespace {

using testing::query_column;
using testing::query_value;

// List positions of the migrations these tests stop in front of.
constexpr std::size_t kBeforeMessageStatus = 5;
// A zero-based position equals the number of migrations ahead of it, which is how
// run_first_migrations_for_testing uses it. A migration inserted earlier in the list shifts these
// values, and the tests would then store their rows in the wrong schema.
constexpr std::size_t kBeforeMergeThinking = 20;
constexpr std::size_t kBeforeVersionSlots = 53;

class MessageMigrationsTest : public MigrationTest {
 protected:
  // Both arguments are pasted into the SQL as they are, so an id must not contain a quote. In
  // return, column can be anything that SELECT accepts, such as rowid.
  std::string message_value(const std::string& column, const std::string& id) {
    return query_value(conn_, "SELECT " + column + " FROM messages WHERE id = '" + id + "'");
  }
};

TEST_F(MessageMigrationsTest, AddedColumnsTablesAndIndexesAreWrittenAsDeclared) {
  ASSERT_TRUE(run_pending_migrations(conn_));

  auto messages = stored_sql("messages");
  // SQLite appends an added column to the stored CREATE TABLE text, so this one substring also
  // pins the order of the columns and that no other column came between them.
  const std::string added =
      R"(, "prompt_tokens" integer NULL, "completion_tokens" integer NULL, )"
      R"("status" varchar NOT NULL DEFAULT 'complete', "tokens_per_second" double NULL, )"
      R"("first_token_latency_ms" bigint NULL, "order_anchor" integer NULL)";
  EXPECT_NE(messages.find(added), std::string::npos) << messages;

  EXPECT_EQ(
      stored_sql("inline_media_failures"),
      R"(CREATE TABLE "inline_media_failures" ( "message_id" varchar NOT NULL PRIMARY KEY, )"
      R"("content_hash" varchar NOT NULL, "error" text NOT NULL, "updated_at" bigint NOT NULL, )"
      R"(FOREIGN KEY ("message_id") REFERENCES "messages" ("id") ON DELETE CASCADE ))");

  // Index text is compared character by character. The slot index comes from raw SQL and keeps its
  // line breaks and unquoted names, while the others carry the quoting of the index builder.
  // SQLite leaves IF NOT EXISTS out of the text it stores, so it is absent here as well.
  static const struct {
    const char* index;
    const char* sql;
  } indexes[] = {
      {"idx_messages_conv_active_order",
       R"(CREATE INDEX "idx_messages_conv_active_order" ON "messages" )"
       R"(("conversation_id", "is_active", "created_at", "order_anchor"))"},
      {"idx_messages_conv_parent_role_version",
       R"(CREATE INDEX "idx_messages_conv_parent_role_version" ON "messages" )"
       R"(("conversation_id", "parent_message_id", "role", "version_index"))"},
      {"idx_messages_conv_role_parent",
       R"(CREATE INDEX "idx_messages_conv_role_parent" ON "messages" )"
       R"(("conversation_id", "role", "parent_message_id"))"},
      {"idx_messages_conv_order", R"(CREATE INDEX "idx_messages_conv_order" ON "messages" )"
                                  R"(("conversation_id", "created_at", "order_anchor"))"},
      {"idx_conversations_active_order",
       R"(CREATE INDEX "idx_conversations_active_order" ON "conversations" )"
       R"(("is_archived", "is_pinned", "updated_at"))"},
      {"idx_conversations_archived_order",
       R"(CREATE INDEX "idx_conversations_archived_order" ON "conversations" ("is_archived", "updated_at"))"},
      {"idx_messages_assistant_version_slot",
       "CREATE UNIQUE INDEX idx_messages_assistant_version_slot\n"
       "ON messages (conversation_id, parent_message_id, version_index)\n"
       "WHERE role = 'assistant'\n"
       "AND parent_message_id IS NOT NULL\n"
       "AND version_index >= 0"},
  };
  for (const auto& i : indexes) EXPECT_EQ(stored_sql(i.index), i.sql);
}

TEST_F(MessageMigrationsTest, StatusDefaultsToComplete) {
  // The first row is stored before the status column exists and gets its value when the column is
  // added. The second is inserted afterwards without naming status. Together they cover both ways
  // in which the default applies.
  ASSERT_TRUE(run_first_migrations_for_testing(conn_, kBeforeMessageStatus));
  exec(
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('c1', 'T', 'm', 'p', 1, 1);"
      "INSERT INTO messages (id, conversation_id, role, content, created_at) "
      "VALUES ('old', 'c1', 'user', 'hi', 1)");
  ASSERT_TRUE(run_pending_migrations(conn_));
  exec(
      "INSERT INTO messages (id, conversation_id, role, content, created_at) "
      "VALUES ('new', 'c1', 'user', 'hi', 2)");
  EXPECT_EQ(query_column(conn_, "SELECT status FROM messages ORDER BY id"),
            (std::vector<std::string>{"complete", "complete"}));
}

TEST_F(MessageMigrationsTest, ThinkingIsMergedIntoContent) {
  ASSERT_TRUE(run_first_migrations_for_testing(conn_, kBeforeMergeThinking));
  exec(
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('c1', 'T', 'm', 'p', 1, 1)");

  // Merging puts the thinking between think tags, adds a blank line and then the old content, and
  // sets thinking to NULL: "abc" and "xyz" give "<think>\nabc\n</think>\n\nxyz". Empty content is
  // still merged. Empty thinking is not, and it stays an empty string instead of turning into
  // NULL, which is why the last two rows expect different values.
  static const struct {
    const char* id;
    std::optional<std::string> thinking;
    const char* content;
    const char* merged_content;
    const char* thinking_after;
  } cases[] = {
      {"m1", "abc", "xyz", "<think>\nabc\n</think>\n\nxyz", "NULL"},
      {"m2", "step one\nstep two", "", "<think>\nstep one\nstep two\n</think>\n\n", "NULL"},
      {"empty", "", "keep", "keep", ""},
      {"none", std::nullopt, "untouched", "untouched", "NULL"},
  };
  for (const auto& c : cases) {
    // Bound parameters carry the line breaks unchanged and let nullopt arrive as SQL NULL,
    // distinct from the empty string.
    auto inserted = conn_.run(
        "INSERT INTO messages (id, conversation_id, role, content, thinking, created_at) "
        "VALUES (?1, 'c1', 'assistant', ?2, ?3, 1)",
        c.id, c.content, c.thinking);
    ASSERT_TRUE(inserted) << inserted.error().message;
  }
  ASSERT_TRUE(run_pending_migrations(conn_));
  for (const auto& c : cases) {
    EXPECT_EQ(message_value("content", c.id), c.merged_content) << c.id;
    EXPECT_EQ(message_value("thinking", c.id), c.thinking_after) << c.id;
  }
  // The full-text index follows the rewritten content.
  EXPECT_EQ(
      query_column(conn_,
                   "SELECT m.id FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid "
                   "WHERE messages_fts MATCH 'abc'"),
      std::vector<std::string>{"m1"});

  // The down leaves merged content merged.
  ASSERT_TRUE(down("m20250122_000001_merge_thinking_to_content"));
  EXPECT_EQ(message_value("content", "m1"), cases[0].merged_content);
}

// Stops each test just before the renumbering, because replies that share a slot can only be
// stored while the unique index does not exist yet.
class VersionSlotsTest : public MessageMigrationsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run_first_migrations_for_testing(conn_, kBeforeVersionSlots));
    exec(
        "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
        "VALUES ('c1', 'T', 'm', 'p', 1, 1), ('c2', 'T', 'm', 'p', 1, 1)");
    // Every write of a version index is logged, to see which rows were touched.
    exec(
        "CREATE TABLE version_writes (id TEXT);"
        "CREATE TRIGGER log_version_writes AFTER UPDATE OF version_index ON messages "
        "BEGIN INSERT INTO version_writes VALUES (new.id); END");
  }

  // The parent is stored as given and need not exist: the tests use ids such as u1 that no message
  // has. A failed ASSERT_TRUE leaves only this helper, so the calling test carries on with the
  // failure recorded.
  void insert(const char* id, const char* conversation, const char* role,
              std::optional<std::string> parent, int version_index, int created_at) {
    auto inserted = conn_.run(
        "INSERT INTO messages (id, conversation_id, role, content, parent_message_id, "
        "version_index, "
        "created_at) VALUES (?1, ?2, ?3, 'x', ?4, ?5, ?6)",
        id, conversation, role, parent, version_index, created_at);
    ASSERT_TRUE(inserted) << inserted.error().message;
  }

  // The trigger fires whenever an UPDATE names version_index in its SET list, even if the value
  // stays the same, so needless rewrites show up here too. A row written twice is listed twice.
  // Sorting by id makes the result independent of the order of the updates.
  std::vector<std::string> writes() {
    return query_column(conn_, "SELECT id FROM version_writes ORDER BY id");
  }
};

TEST_F(VersionSlotsTest, AssistantVersionsAreRenumberedPerParent) {
  // In the first group a1 (index 0, time 1), a2 (0, time 2) and a3 (3, time 3) become 0, 1 and 2.
  // The k rows have creation times that run against their indexes, which shows that the stored
  // index outranks the time. Row solo goes from 2 to 0 because neg is filtered out before the rows
  // are numbered.
  static const struct {
    const char* id;
    const char* conversation;
    const char* role;
    std::optional<std::string> parent;
    int version_index;
    int created_at;
    const char* renumbered;
  } cases[] = {
      // Gaps close and duplicates split in creation order.
      {"a1", "c1", "assistant", "u1", 0, 1, "0"},
      {"a2", "c1", "assistant", "u1", 0, 2, "1"},
      {"a3", "c1", "assistant", "u1", 3, 3, "2"},
      // Equal index and creation time: the smaller id first.
      {"t2", "c1", "assistant", "u2", 0, 5, "1"},
      {"t1", "c1", "assistant", "u2", 0, 5, "0"},
      // Negative indexes stay out of the numbering.
      {"neg", "c1", "assistant", "u3", -1, 1, "-1"},
      {"solo", "c1", "assistant", "u3", 2, 2, "0"},
      // The same parent id in another conversation is a group of its own.
      {"other", "c2", "assistant", "u1", 4, 1, "0"},
      // Replies without a parent and other roles are untouched.
      {"orphan", "c1", "assistant", std::nullopt, 5, 1, "5"},
      {"user1", "c1", "user", "u1", 3, 1, "3"},
      {"user2", "c1", "user", "u1", 3, 2, "3"},
      // A group already numbered 0, 1, 2 is left as it is.
      {"k0", "c2", "assistant", "u9", 0, 3, "0"},
      {"k1", "c2", "assistant", "u9", 1, 2, "1"},
      {"k2", "c2", "assistant", "u9", 2, 1, "2"},
  };
  for (const auto& c : cases)
    insert(c.id, c.conversation, c.role, c.parent, c.version_index, c.created_at);

  ASSERT_TRUE(run_pending_migrations(conn_));
  for (const auto& c : cases) EXPECT_EQ(message_value("version_index", c.id), c.renumbered) << c.id;
  // Only rows whose number changed were written.
  const std::vector<std::string> changed = {"a2", "a3", "other", "solo", "t2"};
  // Rows a1, t1 and the k group already held their final number, so the statement's comparison
  // with new_index skips them.
  EXPECT_EQ(writes(), changed);

  // Running the migration again writes nothing and keeps the index.
  ASSERT_TRUE(up("m20260825_000003_fix_assistant_version_slots"));
  // The log is not cleared between the runs, so an unchanged list means that the second run wrote
  // no version index.
  EXPECT_EQ(writes(), changed);
}

TEST_F(VersionSlotsTest, UniqueIndexRefusesASecondAssistantInTheSameSlot) {
  // Both replies start in slot 0. The renumbering moves a2 to slot 1, without which the unique
  // index could not be built.
  insert("a1", "c1", "assistant", "u1", 0, 1);
  insert("a2", "c1", "assistant", "u1", 0, 2);
  ASSERT_TRUE(run_pending_migrations(conn_));

  // Slots 0 and 1 under u1 are taken, so dup is refused and next gets slot 2. The remaining rows
  // fall outside the WHERE clause of the partial index through a negative index, another role or a
  // missing parent, so they may repeat a slot.
  static const struct {
    const char* id;
    const char* role;
    std::optional<std::string> parent;
    int version_index;
    bool accepted;
  } cases[] = {
      {"dup", "assistant", "u1", 1, false},
      {"next", "assistant", "u1", 2, true},
      {"neg1", "assistant", "u1", -1, true},
      {"neg2", "assistant", "u1", -1, true},
      {"user", "user", "u1", 1, true},
      {"no_parent1", "assistant", std::nullopt, 0, true},
      {"no_parent2", "assistant", std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    auto inserted = conn_.run(
        "INSERT INTO messages (id, conversation_id, role, content, parent_message_id, "
        "version_index, "
        "created_at) VALUES (?1, 'c1', ?2, 'x', ?3, ?4, 9)",
        c.id, c.role, c.parent, c.version_index);
    EXPECT_EQ(inserted.has_value(), c.accepted) << c.id;
    // EXPECT_EQ does not stop the test, so the second condition keeps error() from being called on
    // an insert that succeeded unexpectedly.
    if (!c.accepted && !inserted) {
      EXPECT_EQ(inserted.error().message,
                "UNIQUE constraint failed: messages.conversation_id, messages.parent_message_id, "
                "messages.version_index");
    }
  }

  // The down drops the index and keeps the renumbering.
  ASSERT_TRUE(down("m20260825_000003_fix_assistant_version_slots"));
  EXPECT_EQ(message_value("version_index", "a2"), "1");
  // This is the slot that was refused above. Storing it beside a2 works only once the index is
  // gone.
  exec(
      "INSERT INTO messages (id, conversation_id, role, content, parent_message_id, version_index, "
      "created_at) VALUES ('dup', 'c1', 'assistant', 'x', 'u1', 1, 9)");
}

TEST_F(MessageMigrationsTest, ChatPerfIndexesToleratePartlyMissingIndexes) {
  ASSERT_TRUE(run_pending_migrations(conn_));
  constexpr std::string_view perf = "m20260701_000001_add_chat_perf_indexes";
  // Counts how many of the six indexes of this migration exist. A full run leaves four, because
  // the order anchor migration drops the two whose names end in created_id.
  auto count = [&] {
    return query_value(
        conn_,
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ("
        "'idx_messages_conv_active_created_id', 'idx_messages_conv_parent_role_version', "
        "'idx_messages_conv_role_parent', 'idx_messages_conv_created_id', "
        "'idx_conversations_active_order', 'idx_conversations_archived_order')");
  };

  // With two more dropped, up has to create four indexes and accept the two that are still there.
  exec("DROP INDEX idx_messages_conv_role_parent; DROP INDEX idx_conversations_archived_order");
  ASSERT_TRUE(up(perf));
  EXPECT_EQ(count(), "6");

  // Now five of the six exist, and down has to remove those without failing on the missing one.
  exec("DROP INDEX idx_messages_conv_created_id");
  ASSERT_TRUE(down(perf));
  EXPECT_EQ(count(), "0");
}

// Rows stored before the anchor was kept get the one the order used to
// compute; rows written later get theirs from the trigger, a reply written
// in the same statement as its question included, and a writer's own anchor
// is kept.
TEST_F(MessageMigrationsTest, OrderAnchorsAreKeptForOldAndNewRows) {
  constexpr std::string_view anchor = "m20261231_000001_add_message_order_anchor";
  // Stopping by name keeps this test independent of list positions.
  migrate_before(anchor);
  const std::string conversations =
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('c1', 'T', 'm', 'p', 1, 1), ('c2', 'U', 'm', 'p', 1, 1);";
  // The question q has to come before its reply v. The trigger runs after each inserted row and
  // looks the question up at once, so a later question would not be found and v would fall back to
  // its own rowid. Row next sits between them as a second question with the same creation time.
  const std::string rows =
      "INSERT INTO messages (id, conversation_id, role, content, parent_message_id, "
      "version_index, created_at) VALUES "
      "('{p}q', 'c1', 'user', 'q', NULL, 0, 1), "
      "('{p}next', 'c1', 'user', 'next', NULL, 0, 1), "
      "('{p}v', 'c1', 'assistant', 'v', '{p}q', 1, 1), "
      "('{p}step', 'c1', 'assistant', 'step', '{p}q', -1, 1), "
      "('{p}other', 'c2', 'assistant', 'o', '{p}q', 0, 1), "
      "('{p}orphan', 'c1', 'assistant', 'a', '{p}gone', 0, 1)";
  const auto with_prefix = [&](const std::string& prefix) {
    std::string sql = rows;
    // Each search starts again from the beginning, which ends because the prefixes do not
    // themselves contain the placeholder.
    for (auto at = sql.find("{p}"); at != std::string::npos; at = sql.find("{p}"))
      sql.replace(at, 3, prefix);
    return sql;
  };
  exec(conversations + with_prefix("old-"));
  ASSERT_TRUE(up(anchor));
  // Only the messages are inserted again, since the conversations c1 and c2 are already stored.
  exec(with_prefix("new-"));
  // The anchor 7 is not NULL, so the WHEN clause of the trigger passes this row by.
  exec(
      "INSERT INTO messages (id, conversation_id, role, content, created_at, order_anchor) "
      "VALUES ('placed', 'c1', 'system', 'marker', 1, 7)");

  // Anchors are compared with rowids read from the table, so the test does not depend on which
  // numbers SQLite assigned.
  for (const std::string prefix : {"old-", "new-"}) {
    const auto rowid = [&](const std::string& id) { return message_value("rowid", prefix + id); };
    const auto anchor_of = [&](const std::string& id) {
      return message_value("order_anchor", prefix + id);
    };
    EXPECT_EQ(anchor_of("q"), rowid("q")) << prefix;
    EXPECT_EQ(anchor_of("next"), rowid("next")) << prefix;
    EXPECT_EQ(anchor_of("v"), rowid("q")) << prefix;          // a version: its question's
    EXPECT_EQ(anchor_of("step"), rowid("step")) << prefix;    // a tool step: its own
    EXPECT_EQ(anchor_of("other"), rowid("other")) << prefix;  // a question elsewhere
    // No message has the parent id ending in gone, so the look-up gives NULL and COALESCE falls
    // back to the row's own rowid.
    EXPECT_EQ(anchor_of("orphan"), rowid("orphan")) << prefix;
  }
  EXPECT_EQ(message_value("order_anchor", "placed"), "7");

  // SQLite refuses to drop a column that an index or trigger still uses, so this passes only if
  // down removes those before the column.
  ASSERT_TRUE(down(anchor));
  EXPECT_EQ(query_value(conn_,
                        "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                        "('idx_messages_conv_active_created_id', "
                        "'idx_messages_conv_created_id')"),
            "2");
  // The table, the trigger and both new indexes name the column in their stored SQL, so one search
  // of the schema covers them all.
  EXPECT_EQ(query_value(conn_,
                        "SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE "
                        "'%order_anchor%'"),
            "0");
}

TEST_F(MessageMigrationsTest, InlineMediaFailuresGoWithTheirMessage) {
  ASSERT_TRUE(run_pending_migrations(conn_));
  exec(
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('c1', 'T', 'm', 'p', 1, 1);"
      "INSERT INTO messages (id, conversation_id, role, content, created_at) "
      "VALUES ('m1', 'c1', 'user', 'x', 1), ('m2', 'c1', 'user', 'y', 1);"
      "INSERT INTO inline_media_failures VALUES ('m1', 'h1', 'broken', 1), ('m2', 'h2', 'broken', "
      "1)");
  // No message is called ghost, so the foreign key refuses the row. SQLite checks foreign keys
  // only on a connection that has them switched on, which the cascade below needs too.
  EXPECT_FALSE(conn_.execute("INSERT INTO inline_media_failures VALUES ('ghost', 'h', 'e', 1)"));
  exec("DELETE FROM messages WHERE id = 'm1'");
  // Only the row of m2 is left, which shows that the cascade took the failure of the deleted
  // message and no other.
  EXPECT_EQ(query_column(conn_, "SELECT message_id FROM inline_media_failures"),
            std::vector<std::string>{"m2"});
}

}  // namespace
}  // namespace tarsk::migration
