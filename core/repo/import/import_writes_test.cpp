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

// Messages held and written in batches read back as written, in order,
// whatever the batch boundaries; the full-text index holds every one; a
// message held is found as stored before its batch goes out.
TEST_F(ImportWritesTest, MessagesGoOutInBatchesAndReadBackAsWritten) {
  auto tx = base::sqlite::Transaction::begin_immediate(conn());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(insert_imported_conversation(
      conn(), imported_conversation_row("c", "Chat", "p", "m", 0, 1, 2)));
  EXPECT_TRUE(*imported_conversation_exists(conn(), "c"));
  EXPECT_FALSE(*imported_conversation_exists(conn(), "d"));
  ImportedMessages messages(conn());
  constexpr int kCount = 2 * static_cast<int>(entity::kInsertManyRows) + 3;
  for (int n = 0; n < kCount; ++n) {
    ASSERT_TRUE(messages.add(imported_message(n)));
    ASSERT_TRUE(*messages.stored("m" + std::to_string(n)));
  }
  EXPECT_FALSE(*messages.stored("other"));
  // The last three are still held.
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages"), std::to_string(kCount - 3));
  EXPECT_FALSE(*imported_message_exists(conn(), "m" + std::to_string(kCount - 1)));
  ASSERT_TRUE(messages.flush());
  ASSERT_TRUE(tx->commit());

  EXPECT_EQ(value("SELECT COUNT(*) FROM messages"), std::to_string(kCount));
  EXPECT_EQ(value("SELECT group_concat(id, ',') FROM (SELECT id FROM messages ORDER BY rowid "
                  "LIMIT 3)"),
            "m0,m1,m2");
  EXPECT_EQ(value("SELECT thinking || '|' || tokens_per_second || '|' || prompt_tokens || '|' || "
                  "parent_message_id || '|' || role FROM messages WHERE id = 'm7'"),
            "why|12.5|3|m6|assistant");
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages WHERE token_count IS NULL AND branch_id IS NULL"),
            std::to_string(kCount));
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '\"harbour light\"'"),
            std::to_string(kCount));
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '512'"), "1");
}

}  // namespace
}  // namespace tarsk::core
