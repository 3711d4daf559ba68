// Restores of a database whose derived indexes are damaged, through the
// real program and its restarts: a full-text index damaged in any of the
// ways below is rebuilt before the restore is applied, so that afterwards
// search finds every message and sending, deleting and clearing work; a
// vector table, which cannot be made again, refuses the restore naming it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/sqlite/vec0.hpp"
#include "core/retrieval/vector_store.hpp"
#include "tests/e2e_support/restore_program.hpp"
#include "tests/support/files.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class RestoreIndexesE2eTest : public testing::RestoreProgramTest {
 protected:
  // Ten messages with the word "needle" in the conversation c1.
  void write_needles() {
    write_set(1, "image");
    run_sql(
        "DELETE FROM messages;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
        "INSERT INTO messages (id, conversation_id, role, content, created_at) "
        "SELECT 'm' || i, 'c1', 'user', 'a needle in message ' || i, i FROM n;"
        "UPDATE conversations SET message_count = 10");
  }
  // A copy of the program's database damaged by `sql` on a connection of
  // its own (not defensive, knowing vec0), registered as a backup.
  std::string damaged_backup(const std::string& label, const std::string& sql) {
    base::sqlite::register_vec0_auto_extension();
    const fs::path copy = copy_of_database(label + ".db");
    {
      auto conn = testing::open_test_database(copy);
      if (label.starts_with("vector")) {
        EXPECT_TRUE(core::ensure_vector_collection(conn, "kb_1f2e", 2));
        EXPECT_TRUE(conn.execute(
            "INSERT INTO vec_kb_1f2e (rowid, embedding) VALUES (1, '[1, 2]');"
            "INSERT INTO vec_kb_1f2e_meta (rowid, id, document_id, chunk_index, content) "
            "VALUES (1, 'k1', 'd', 0, 'chunk'), (2, 'k2', 'd', 1, 'chunk')"));
      }
      auto damaged = conn.execute(sql);
      EXPECT_TRUE(damaged) << sql << ": " << damaged.error().message;
    }
    return register_file(label, copy);
  }
};

// Each damage: after the restore, search finds the ten messages, a new
// message is stored and found, and deleting a message, clearing the
// conversation and deleting it work.
TEST_F(RestoreIndexesE2eTest, ADamagedFullTextIndexIsRebuiltAndEverythingThatUsesItWorks) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(write_needles());
  const struct {
    std::string label, sql;
  } damages[] = {
      {"data-blocks",
       "UPDATE messages_fts_data SET block = randomblob(length(block)) WHERE id > 1"},
      {"config-row", "DELETE FROM messages_fts_config"},
      {"delete-all", "INSERT INTO messages_fts(messages_fts) VALUES('delete-all')"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.label);
    const std::string id = damaged_backup(damage.label, damage.sql);
    ASSERT_NO_FATAL_FAILURE(restore_through_restart("restore_backup", {{"backupId", id}}));
    EXPECT_TRUE(run_->wait_for("Rebuilt a damaged full-text index of the restored database"));

    const Json found = ok("search_conversations", {{"query", "needle"}});
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0]["conversation"]["id"], "c1");
    EXPECT_EQ(values("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'needle'"),
              std::vector<std::string>{"10"});
    ok("send_system_message", {{"conversationId", "c1"}, {"content", "a fresh haystack"}});
    EXPECT_EQ(ok("search_conversations", {{"query", "haystack"}}).size(), 1u);
    EXPECT_EQ(ok("delete_message", {{"id", "m1"}}), Json());
    EXPECT_EQ(values("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'needle'"),
              std::vector<std::string>{"9"});
    EXPECT_EQ(ok("clear_conversation_messages", {{"conversationId", "c1"}}), 10);
    EXPECT_EQ(ok("search_conversations", {{"query", "needle"}}), Json::array());
    EXPECT_EQ(ok("delete_conversation", {{"id", "c1"}}), Json());
    run_sql("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')");

    // The next round starts from the ten messages again.
    ASSERT_NO_FATAL_FAILURE(write_needles());
  }
}

// A vector table whose rows are gone, or that lacks a vector its meta table
// names, refuses the restore naming it; nothing is staged and the program
// goes on with its data.
TEST_F(RestoreIndexesE2eTest, ADamagedVectorTableRefusesTheRestoreNamingIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(write_needles());
  const std::string prefix =
      "Validation error: Backup database index vec_kb_1f2e is damaged and cannot be rebuilt: ";
  const struct {
    std::string label, sql, problem;
  } damages[] = {
      {"vector-rows", "DELETE FROM vec_kb_1f2e_rowids",
       "it holds 0 vectors for the 2 rows of vec_kb_1f2e_meta"},
      {"vector-missing", "SELECT 1", "it holds 1 vectors for the 2 rows of vec_kb_1f2e_meta"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.label);
    const std::string id = damaged_backup(damage.label, damage.sql);
    EXPECT_EQ(error("restore_backup", {{"backupId", id}}), prefix + damage.problem);
    EXPECT_FALSE(staged_anything());
  }
  EXPECT_EQ(ok("search_conversations", {{"query", "needle"}}).size(), 1u);
}

}  // namespace
}  // namespace tarsk
