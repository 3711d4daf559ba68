/*
 * Checks that a scan foretells what its import then does. Three of the tests compare the whole
 * JSON report, look at row counts to see that nothing was written, run the real import on the same
 * source and compare its counts, then scan again to see the stored conversations turn up as
 * duplicates. The fourth starts from rows already stored and compares message counts alone. The
 * order matters, since scans and imports share one database per test and an import changes what
 * the next scan finds.
 */
#include "core/repo/import/import_scans.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>

#include "base/json/value.hpp"
#include "core/repo/import/chatgpt_export_import.hpp"
#include "core/repo/import/cherry_import.hpp"
#include "core/repo/import/kelivo_import.hpp"
#include "core/testing/import_archives.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

using namespace import_testing;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A fixed key of 32 equal bytes, so that runs do not differ. The Kelivo and Cherry imports take it
// because they can bring providers with keys; the scans and the ChatGPT import take none.
MasterKey scan_master_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(9);
  return MasterKey(bytes);
}

// Fixture on a migrated database, with a helper that runs a scan and one that sums up the tables.
// Sources are written below dir() by the tests themselves.
class ImportScansTest : public db_testing::MigratedDatabaseTest {
 protected:
  // The root handed to the imports for their files. A scan gets just a connection and the source
  // path, so it has no such root to write to.
  fs::path documents() const { return dir() / "documents"; }
  MasterKey key_ = scan_master_key();
  // Runs any of the three scans: the report type follows from the function passed in, and with it
  // the overload of scan_report_to_json. The lease ends with this call, so the connection is back
  // in the pool before a test starts an import on that pool.
  template <typename Scan>
  std::string scan(Scan scan_function, const fs::path& path) {
    auto lease = pool().acquire();
    EXPECT_TRUE(lease);
    auto report = scan_function(**lease, path);
    EXPECT_TRUE(report) << report.error().display();
    // A failed scan gives an empty text, which matches no expected report, so the comparison in
    // the test fails as well as the check above.
    return report ? base::json::compact(scan_report_to_json(*report)) : "";
  }
  std::string tables() {
    // Four counts in one text, for conversations, messages, roles and import jobs: "0|0|0|0" means
    // that a scan left neither content nor a record of a run. Providers are not among them.
    return value(
        "SELECT (SELECT COUNT(*) FROM conversations) || '|' || (SELECT COUNT(*) FROM "
        "messages) || '|' || (SELECT COUNT(*) FROM roles) || '|' || (SELECT COUNT(*) "
        "FROM import_jobs)");
  }
};

TEST_F(ImportScansTest, ChatGptScanPredictsTheImport) {
  // Positions 0 and 3 have no id; position 1 only hidden messages; 2 is
  // conversation "c" twice over.
  testing::write_file(dir() / "conversations.json", R"([
    {"current_node": "a", "mapping": {"a": {"message": {"id": "a", "author": {"role": "user"},
      "content": {"parts": ["hi", {"content_type": "audio"}]}}}}},
    {"id": "hidden", "mapping": {"h": {"message": {"id": "h", "metadata": {"is_visually_hidden_from_conversation": true},
      "content": {"parts": ["x"]}}}}},
    {"id": "c", "mapping": {"q": {"message": {"id": "q", "content": {"parts": ["q"]}}}}},
    {"mapping": {"z": {"message": {"id": "z", "content": {"parts": ["z"]}}}}}])");
  const fs::path path = dir() / "conversations.json";
  // Comparing the full text also pins the key names and the order of the counts. The three
  // messages are a, q and z; the hidden one makes its conversation count as empty, while the audio
  // part costs a warning and not the message.
  EXPECT_EQ(
      scan(scan_chatgpt_import, path),
      R"({"conversationCount":3,"messageCount":3,"skippedEmptyConversationCount":1,)"
      R"("duplicateConversationCount":0,"warnings":[{"code":"unsupported_content_part",)"
      R"("message":"Unsupported ChatGPT content part 'audio' was preserved as Markdown.","sourceId":"a"}]})");
  EXPECT_EQ(tables(), "0|0|0|0");
  auto imported = import_chatgpt_export_work(pool(), documents(), path);
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(imported->imported_conversation_count, 3u);
  EXPECT_EQ(imported->imported_message_count, 3u);
  // A conversation without an id is named by its position in the export, and the skipped one still
  // takes up a position: the last is 3, not 2.
  EXPECT_EQ(
      column("SELECT id FROM conversations ORDER BY id"),
      (std::vector<std::string>{"chatgpt-c", "chatgpt-conversation-0", "chatgpt-conversation-3"}));
  // Names made from positions come out the same at the next reading, so the two conversations
  // without ids are recognised too, giving 3 and not 1.
  EXPECT_NE(scan(scan_chatgpt_import, path).find(R"("duplicateConversationCount":3)"),
            std::string::npos);
}

// The messages the import skips as stored already (a message shared by two
// conversations of a branched chat, one stored by an earlier import) are
// not counted: the counts are what the import then writes.
// Every message of a conversation is the import's, also one stored already
// or shared with an earlier conversation (stored again in this one); a
// conversation repeated in the export brings none.
TEST_F(ImportScansTest, ChatGptScanCountsTheMessagesTheImportWrites) {
  const fs::path path = dir() / "conversations.json";
  // Builds one mapping node with a single text part and no author; the tests below vary just the
  // message id.
  const auto message = [](std::string_view id) {
    return R"({"message": {"id": ")" + std::string(id) + R"(", "content": {"parts": ["t"]}}})";
  };
  testing::write_file(path, R"([{"id": "c1", "mapping": {"s": )" + message("stored") +
                                R"(, "a": )" + message("a") + R"(}},
    {"id": "c2", "mapping": {"a": )" +
                                message("a") + R"(, "b": )" + message("b") + R"(}},
    {"id": "c3", "mapping": {"s": )" +
                                message("stored") + R"(}},
    {"id": "c2", "mapping": {"n": )" +
                                message("n") + R"(}}])");
  exec(
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('old', 'o', 'm', 'p', 0, 0)");
  // This is the id the import would form from "stored", already taken in another conversation. It
  // must not lower the message count.
  exec(
      "INSERT INTO messages (id, conversation_id, role, content, created_at) "
      "VALUES ('chatgpt-stored', 'old', 'user', 't', 0)");
  // The five messages are two of c1, two of c2 and one of c3; the second c2 adds none. That repeat
  // stays in conversationCount, hence 4, and is not a duplicate here, because
  // duplicateConversationCount concerns conversations in the database.
  EXPECT_EQ(scan(scan_chatgpt_import, path),
            R"({"conversationCount":4,"messageCount":5,"skippedEmptyConversationCount":0,)"
            R"("duplicateConversationCount":0,"warnings":[]})");
  auto imported = import_chatgpt_export_work(pool(), documents(), path);
  ASSERT_TRUE(imported) << imported.error().display();
  // The import reports the repeated c2 apart: 3 imported and 1 skipped make up the 4 of the scan.
  EXPECT_EQ(imported->imported_conversation_count, 3u);
  EXPECT_EQ(imported->imported_message_count, 5u);
  EXPECT_EQ(imported->skipped_duplicate_conversation_count, 1u);
}

TEST_F(ImportScansTest, KelivoScanPredictsTheImport) {
  const fs::path backup = dir() / "kelivo";
  // k2 holds nothing but an empty, still streaming reply and so counts as an empty topic. In k1
  // the three replies of group g are versions of one answer. The image references cover a file
  // named twice, one that is absent and a bare name found in two folders.
  testing::write_file(backup / "chats.json", R"({
    "conversations": [{"id": "k1", "title": "One"}, {"id": "k2", "title": "Empty"}, {"id": "k3"}],
    "messages": [
      {"id": "q", "role": "user", "content": "[image:upload/a.png] [image:upload/a.png] [image:gone.png]", "conversationId": "k1"},
      {"id": "r1", "role": "assistant", "content": "one", "conversationId": "k1", "groupId": "g", "version": 0},
      {"id": "r2", "role": "assistant", "content": "two", "conversationId": "k1", "groupId": "g", "version": 1},
      {"id": "r3", "role": "assistant", "content": "three", "conversationId": "k1", "groupId": "g", "version": 2},
      {"id": "e", "role": "assistant", "content": "", "conversationId": "k2", "isStreaming": true},
      {"id": "x", "role": "user", "content": "[image:upload/a.png] [image:b.png]", "conversationId": "k3"}]})");
  // The first provider has a masked key and a blank one, so nothing in it can be imported. The
  // second names no address but has a usable key, which is enough to count.
  testing::write_file(backup / "settings.json", R"({"provider_configs_v1": {
    "masked": {"apiKey": "sk-***", "apiKeys": [{"key": "  "}]},
    "default-url": {"apiKey": "sk-usable-123", "providerType": "claude"}}})");
  testing::write_file(backup / "upload" / "a.png", "a");
  testing::write_file(backup / "upload" / "b.png", "b1");
  testing::write_file(backup / "images" / "b.png", "b2");
  // The three messages are q, one for the versions of g, and x. Neither attachment warning keeps
  // its message from being counted.
  EXPECT_EQ(
      scan(scan_kelivo_import, backup),
      R"({"conversationCount":2,"messageCount":3,"fileCount":4,"importableProviderCount":1,)"
      R"("skippedEmptyTopicCount":1,"duplicateConversationCount":0,"warnings":[)"
      R"({"code":"missing_attachment","message":"Kelivo attachment 'gone.png' is missing from the backup.","sourceId":"q"},)"
      R"({"code":"ambiguous_attachment","message":"Kelivo attachment 'b.png' matched multiple files in the backup.","sourceId":"x"}]})");
  EXPECT_EQ(tables(), "0|0|0|0");
  auto imported = import_kelivo_backup(pool(), key_, documents(), {backup, true});
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(imported->imported_conversation_count, 2u);
  EXPECT_EQ(imported->imported_provider_count, 1u);
  // Rows with is_active = 1 are compared, not all rows, because the scan counts a group of
  // versions as one message.
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages WHERE is_active = 1"), "3");
  EXPECT_NE(scan(scan_kelivo_import, backup).find(R"("duplicateConversationCount":2)"),
            std::string::npos);
}

TEST_F(ImportScansTest, CherryScanPredictsTheImport) {
  // A data export: data.json at the top of the archive and an attachment under Data/Files.
  const fs::path zip =
      make_test_zip(dir(), "cherry.zip",
                    Json::array({{{"name", "data.json"}, {"data", cherry_sample_export()}},
                                 {{"name", "Data/Files/f1.png"}, {"data", "catpng!"}}})
                        .dump());
  const std::string report = scan(scan_cherry_studio_import, zip);
  EXPECT_EQ(
      report,
      R"({"conversationCount":2,"messageCount":5,"fileCount":2,"importableProviderCount":2,)"
      R"("importableRoleCount":3,"skippedEmptyTopicCount":1,"skippedEmptyAssistantCount":1,)"
      R"("duplicateConversationCount":0,"duplicateRoleCount":0,"warnings":[{"code":"unsupported_block_type",)"
      R"("message":"Cherry Studio block type 'tool' will be preserved as readable Markdown.","sourceId":"b-tool"}]})");
  EXPECT_EQ(tables(), "0|0|0|0");
  auto imported = import_cherry_studio_backup(pool(), key_, documents(), {zip, true});
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(imported->imported_conversation_count, 2u);
  EXPECT_EQ(imported->imported_message_count, 5u);
  EXPECT_EQ(imported->imported_provider_count, 2u);
  EXPECT_EQ(imported->imported_role_count, 3u);
  EXPECT_EQ(imported->skipped_empty_assistant_count, 1u);
  const std::string again = scan(scan_cherry_studio_import, zip);
  // Both counts are looked for as one piece of text, which works because they stand next to each
  // other in the report. The whole report is printed if they are not found.
  EXPECT_NE(again.find(R"("duplicateConversationCount":2,"duplicateRoleCount":2)"),
            std::string::npos)
      << again;

  // A full backup: only its assistants count.
  const fs::path full = dir() / "full" / "Local Storage" / "leveldb";
  // A folder without data.json whose state lies in a LevelDB log as UTF-16LE text. That is what
  // makes the scan treat it as a full backup.
  testing::write_file(
      full / "000003.log",
      cherry_utf16le(cherry_state_text(
          {{"assistants",
            {{"assistants", Json::array({{{"id", "r"}, {"name", "R"}, {"prompt", "p"}}})}}}})));
  // The data of the import above is still stored, yet the duplicate counts are 0, as role R is new
  // and no conversations are read. The warning concerns the backup as a whole, so its sourceId is
  // null.
  EXPECT_EQ(
      scan(scan_cherry_studio_import, dir() / "full"),
      R"({"conversationCount":0,"messageCount":0,"fileCount":0,"importableProviderCount":0,)"
      R"("importableRoleCount":1,"skippedEmptyTopicCount":0,"skippedEmptyAssistantCount":0,)"
      R"("duplicateConversationCount":0,"duplicateRoleCount":0,"warnings":[{"code":"full_backup_roles_only",)"
      R"("message":"Detected a Cherry Studio full backup (no data.json). Assistants will be imported as roles. )"
      R"(Conversation history in IndexedDB is not imported yet — use Settings → Data Settings → Export Data for chats.","sourceId":null}]})");
}

}  // namespace
}  // namespace tarsk::core
