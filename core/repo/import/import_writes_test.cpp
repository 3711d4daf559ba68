#include "core/repo/import/import_writes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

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

// The messages of a run go in with their rowids and order anchors: the
// same rows written by the table's trigger alone (insert_many, no anchor
// given), in the same order into a database of the same rows, leave the
// same rowids and anchors. Cases: versions answering a question written
// in an earlier batch, in the same batch, or later; a question in another
// conversation; a reply to an assistant row, to a row stored before the
// run, to no row; a reply with no parent or version -1; rows another
// writer inserted between the run's batches.
TEST_F(ImportWritesTest, MessagesGoInWithTheAnchorsTheTriggerWouldGive) {
  const auto messages = [] {
    std::vector<MessageRow> out;
    const auto add = [&](std::string id, std::string conversation, std::string role,
                         std::optional<std::string> parent, std::int32_t version) {
      MessageRow row;
      row.id = std::move(id);
      row.conversation_id = std::move(conversation);
      row.role = std::move(role);
      row.content = "text of " + row.id;
      row.attachments = "[]";
      row.parent_message_id = std::move(parent);
      row.version_index = version;
      row.status = "complete";
      out.push_back(std::move(row));
    };
    for (int n = 0; n < 300; ++n) {
      const std::string q = "q" + std::to_string(n);
      add(q, "c", "user",
          n > 0 ? std::optional<std::string>("r" + std::to_string(n - 1)) : std::nullopt, 0);
      add("r" + std::to_string(n), "c", "assistant", q, 0);
      if (n % 7 == 0) add("v" + std::to_string(n), "c", "assistant", q, 1);
    }
    add("early", "c", "assistant", "later", 0);
    add("later", "c", "user", std::nullopt, 0);
    add("elsewhere", "d", "assistant", "q3", 0);
    add("to-reply", "c", "assistant", "r5", 1);
    add("to-stored", "c", "assistant", "stored", 0);
    add("to-none", "c", "assistant", "missing", 0);
    add("alone", "c", "assistant", std::nullopt, 0);
    add("unversioned", "c", "assistant", "q9", -1);
    add("tool", "c", "tool", "q9", 0);
    add("after", "c", "assistant", "later", 2);
    return out;
  }();
  const auto stored_before = [](base::sqlite::Connection& conn) {
    for (const char* id : {"c", "d"}) {
      ASSERT_TRUE(insert_imported_conversation(
          conn, imported_conversation_row(id, "Chat", "p", "m", 0, 1, 2)));
    }
    MessageRow stored;
    stored.id = "stored";
    stored.conversation_id = "c";
    stored.role = "user";
    stored.attachments = "[]";
    stored.status = "complete";
    ASSERT_TRUE(entity::insert_many<MessageRow>(conn, std::span<const MessageRow>(&stored, 1)));
  };
  // Another writer's row between the batches: the run's next rowids follow it.
  const auto between = [](base::sqlite::Connection& conn) {
    ASSERT_TRUE(
        conn.execute("INSERT INTO messages (id, conversation_id, role, content, "
                     "attachments, created_at, status) VALUES ('between', 'd', 'user', "
                     "'', '[]', 0, 'complete')"));
  };
  const auto read_back = [](const db_testing::TestDatabase& db) {
    return db.column(
        "SELECT id || ' ' || rowid || ' ' || order_anchor FROM messages ORDER BY "
        "rowid");
  };

  stored_before(conn());
  {
    auto tx = base::sqlite::Transaction::begin_immediate(conn());
    ASSERT_TRUE(tx);
    ImportedRows rows(conn());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (i == entity::kInsertManyRows + 10) {
        ASSERT_TRUE(rows.flush());
        between(conn());
      }
      ASSERT_TRUE(rows.add_message(messages[i]));
    }
    ASSERT_TRUE(rows.flush());
    ASSERT_TRUE(tx->commit());
  }

  db_testing::TestDatabase by_trigger;
  ASSERT_NO_FATAL_FAILURE(by_trigger.open());
  stored_before(by_trigger.conn());
  const auto split = messages.begin() + static_cast<std::ptrdiff_t>(entity::kInsertManyRows + 10);
  ASSERT_TRUE(entity::insert_many<MessageRow>(
      by_trigger.conn(),
      std::span<const MessageRow>(&*messages.begin(), split - messages.begin())));
  between(by_trigger.conn());
  ASSERT_TRUE(entity::insert_many<MessageRow>(
      by_trigger.conn(), std::span<const MessageRow>(&*split, messages.end() - split)));

  const auto ours = read_back(*this);
  EXPECT_EQ(ours, read_back(by_trigger));
  EXPECT_EQ(ours.size(), messages.size() + 2);
  // The trigger was left the rows the run cannot tell (to-reply, to-stored,
  // to-none, early); every other row came with its anchor.
  EXPECT_EQ(value("SELECT order_anchor FROM messages WHERE id = 'v7'"),
            value("SELECT rowid FROM messages WHERE id = 'q7'"));
  EXPECT_EQ(value("SELECT order_anchor FROM messages WHERE id = 'to-stored'"),
            value("SELECT rowid FROM messages WHERE id = 'stored'"));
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
