#include "core/repo/import/import_writes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/sqlite/transaction.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

class ImportWritesTest : public db_testing::MigratedDatabaseTest {};

MessageRow imported_message(int n) {
  MessageRow row;
  row.id = "m" + std::to_string(n);
  row.conversation_id = "c";
  row.role = n % 2 == 0 ? "user" : "assistant";
  row.content = "harbour light " + std::to_string(n);
  row.attachments = "[]";
  row.created_at = n;
  if (n > 0) row.parent_message_id = "m" + std::to_string(n - 1);
  row.is_active = 1;
  row.status = "complete";
  if (n == 7) {
    row.thinking = "why";
    row.tokens_per_second = 12.5;
    row.prompt_tokens = 3;
  }
  return row;
}

// Rows held and written in batches read back as written, in order,
// whatever the batch boundaries; a message may name a conversation held
// with it; the full-text index holds every message.
TEST_F(ImportWritesTest, RowsGoOutInBatchesAndReadBackAsWritten) {
  auto tx = base::sqlite::Transaction::begin_immediate(conn());
  ASSERT_TRUE(tx);
  ImportedRows rows(conn());
  ASSERT_TRUE(rows.add_conversation(imported_conversation_row("c", "Chat", "p", "m", 0, 1, 2)));
  constexpr int kCount = 2 * static_cast<int>(entity::kInsertManyRows) + 3;
  for (int n = 0; n < kCount; ++n) ASSERT_TRUE(rows.add_message(imported_message(n)));
  // The last three are still held; the conversation went out first.
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages"), std::to_string(kCount - 3));
  EXPECT_TRUE(*imported_conversation_exists(conn(), "c"));
  EXPECT_FALSE(*imported_message_exists(conn(), "m" + std::to_string(kCount - 1)));
  for (int n = 0; n < kCount; ++n) {
    ASSERT_TRUE(rows.add_conversation(
        imported_conversation_row("d" + std::to_string(n), "More", "p", "m", 0, 1, 2)));
  }
  ASSERT_TRUE(rows.flush());
  ASSERT_TRUE(tx->commit());

  EXPECT_EQ(value("SELECT COUNT(*) FROM messages"), std::to_string(kCount));
  EXPECT_EQ(value("SELECT COUNT(*) FROM conversations"), std::to_string(kCount + 1));
  EXPECT_EQ(value("SELECT group_concat(id, ',') FROM (SELECT id FROM messages ORDER BY rowid "
                  "LIMIT 3)"),
            "m0,m1,m2");
  EXPECT_EQ(value("SELECT group_concat(id, ',') FROM (SELECT id FROM conversations ORDER BY "
                  "rowid LIMIT 3)"),
            "c,d0,d1");
  EXPECT_EQ(value("SELECT thinking || '|' || tokens_per_second || '|' || prompt_tokens || '|' || "
                  "parent_message_id || '|' || role FROM messages WHERE id = 'm7'"),
            "why|12.5|3|m6|assistant");
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages WHERE token_count IS NULL AND branch_id IS NULL"),
            std::to_string(kCount));
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '\"harbour light\"'"),
            std::to_string(kCount));
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '512'"), "1");
}

// Written on a thread, the batches go out in the order they were added
// and read back as written in turn. A batch that fails is answered by the
// next hand-over and by `flush`, and nothing held after it is written;
// once settled, the connection is the caller's again.
TEST_F(ImportWritesTest, RowsWrittenOnAThreadGoOutInOrderAndStopAtAFailedBatch) {
  constexpr int kBatch = static_cast<int>(entity::kInsertManyRows);
  auto tx = base::sqlite::Transaction::begin_immediate(conn());
  ASSERT_TRUE(tx);
  {
    ImportedRows rows(conn(), ImportedRowWrites::on_a_thread);
    ASSERT_TRUE(rows.add_conversation(imported_conversation_row("c", "Chat", "p", "m", 0, 1, 2)));
    for (int n = 0; n < 3 * kBatch + 3; ++n) ASSERT_TRUE(rows.add_message(imported_message(n)));
    // Once the batches handed over are written, the connection holds them
    // and the rows still held are known by their ids.
    ASSERT_TRUE(rows.written());
    EXPECT_EQ(value("SELECT COUNT(*) FROM messages"), std::to_string(3 * kBatch));
    StoredIds conversations, messages;
    rows.add_held_ids(conversations, messages);
    EXPECT_FALSE(messages.contains("m" + std::to_string(3 * kBatch - 1)));
    EXPECT_TRUE(messages.contains("m" + std::to_string(3 * kBatch + 2)));
    ASSERT_TRUE(rows.flush());
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages"), std::to_string(3 * kBatch + 3));
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages m JOIN messages p ON p.id = m.parent_message_id "
                  "WHERE p.rowid >= m.rowid"),
            "0");
  EXPECT_EQ(value("SELECT thinking || '|' || parent_message_id FROM messages WHERE id = 'm7'"),
            "why|m6");
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '\"harbour light\"'"),
            std::to_string(3 * kBatch + 3));

  {
    ImportedRows rows(conn(), ImportedRowWrites::on_a_thread);
    const auto message = [](const std::string& id) {
      MessageRow row = imported_message(1);
      row.id = id;
      row.parent_message_id.reset();
      return row;
    };
    for (int n = 0; n < kBatch; ++n)
      ASSERT_TRUE(rows.add_message(message("x" + std::to_string(n))));
    // The second batch holds an id stored already.
    ASSERT_TRUE(rows.add_message(message("m0")));
    for (int n = 1; n < kBatch; ++n)
      ASSERT_TRUE(rows.add_message(message("y" + std::to_string(n))));
    Result<void> added;
    for (int n = 0; n < 2 * kBatch && added; ++n)
      added = rows.add_message(message("z" + std::to_string(n)));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), CoreError::Kind::Database);
    const Result<void> waited = rows.written();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), added.error());
    const Result<void> flushed = rows.flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(), added.error());
    rows.settle();
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages WHERE id LIKE 'x%'"), std::to_string(kBatch));
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages WHERE id LIKE 'y%' OR id LIKE 'z%'"), "0");
  ASSERT_TRUE(tx->rollback());
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages"), "0");
}

// A look-up finds exactly the ids the table holds, whether the table is
// read whole (it holds no more rows than ids are asked about) or asked
// about the ids many to a statement, with an id asked twice and ids that
// need quoting alike.
TEST_F(ImportWritesTest, StoredIdsAreLookedUpManyToAStatement) {
  ImportedRows rows(conn());
  ASSERT_TRUE(rows.add_conversation(imported_conversation_row("c", "Chat", "p", "m", 0, 1, 2)));
  constexpr int kStored = 2 * static_cast<int>(StoredIds::kLookUpIds) + 7;
  for (int n = 0; n < 3 * kStored; n += 3) ASSERT_TRUE(rows.add_message(imported_message(n)));
  MessageRow quoted = imported_message(0);
  quoted.id = "it's \"odd\" ' OR 1=1";
  ASSERT_TRUE(rows.add_message(quoted));
  ASSERT_TRUE(rows.flush());

  // Every id of the table and more than it holds; fewer than it holds,
  // still more than one statement asks about.
  for (const int asked_count : {3 * kStored, static_cast<int>(StoredIds::kLookUpIds) + 7}) {
    SCOPED_TRACE(asked_count);
    std::vector<std::string> asked;
    for (int n = 0; n < asked_count; ++n) asked.push_back("m" + std::to_string(n));
    asked.push_back("m3");
    asked.push_back(quoted.id);
    asked.push_back("' OR 1=1");
    const std::vector<std::string_view> views(asked.begin(), asked.end());
    StoredIds messages;
    ASSERT_TRUE(messages.look_up(conn(), ImportedTable::messages, views));
    for (int n = 0; n < asked_count; ++n) {
      EXPECT_EQ(messages.contains("m" + std::to_string(n)), n % 3 == 0) << n;
    }
    EXPECT_TRUE(messages.contains(quoted.id));
    EXPECT_FALSE(messages.contains("' OR 1=1"));
    messages.add("later");
    EXPECT_TRUE(messages.contains("later"));
  }

  StoredIds conversations;
  ASSERT_TRUE(conversations.look_up(conn(), ImportedTable::conversations,
                                    std::vector<std::string_view>{"c", "m0"}));
  EXPECT_TRUE(conversations.contains("c"));
  EXPECT_FALSE(conversations.contains("m0"));
  StoredIds none;
  ASSERT_TRUE(none.look_up(conn(), ImportedTable::conversations, {}));
  EXPECT_FALSE(none.contains("c"));
}

}  // namespace
}  // namespace tarsk::core
