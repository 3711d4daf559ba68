// The chat-history imports in the real program: a ChatGPT export archive
// and a Kelivo backup made by the test are each imported through the bridge
// twice; the second run changes nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"

namespace tarsk {
namespace {

using Json = nlohmann::ordered_json;

class ChatImportE2eTest : public testing::ProgramTest {};

TEST_F(ChatImportE2eTest, ChatGptExportImportsOnceThroughTheBridge) {
  const auto folder = home_.path() / "export";
  std::filesystem::create_directories(folder);
  testing::write_file(folder / "conversations.json", R"({"conversations": [
    {"id": "c1", "title": "Hello", "create_time": 1700000000, "current_node": "a", "mapping": {
      "q": {"message": {"id": "q", "author": {"role": "user"}, "content": {"parts": ["Hi"]}}},
      "a": {"parent": "q", "message": {"id": "a", "author": {"role": "assistant"},
            "content": {"parts": ["Hello!", {"content_type": "image_asset_pointer"}]}}}}}]})");
  const auto zipped = testing::run_command("cd " + testing::shell_quote(folder.string()) +
                                           " && zip -q Export.Zip conversations.json");
  ASSERT_EQ(zipped.exit_code, 0) << zipped.output;
  ASSERT_NO_FATAL_FAILURE(start());

  const Json args = {{"path", (folder / "Export.Zip").string()}};
  const Json first = ok("import_chatgpt_export", args);
  EXPECT_EQ(first["importedConversationCount"], 1);
  EXPECT_EQ(first["importedMessageCount"], 2);
  EXPECT_EQ(first["skippedDuplicateConversationCount"], 0);
  ASSERT_EQ(first["warnings"].size(), 1u);
  EXPECT_EQ(first["warnings"][0]["sourceId"], "a");

  const Json second = ok("import_chatgpt_export", args);
  EXPECT_EQ(second["importedConversationCount"], 0);
  EXPECT_EQ(second["skippedDuplicateConversationCount"], 1);
  EXPECT_EQ(column("SELECT id || ':' || IFNULL(parent_message_id, '-') FROM messages ORDER BY id"),
            (std::vector<std::string>{"chatgpt-a:chatgpt-q", "chatgpt-q:-"}));
  EXPECT_EQ(column("SELECT COUNT(*) FROM messages"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(column("SELECT conflict_count FROM import_jobs ORDER BY rowid"),
            (std::vector<std::string>{"0", "1"}));

  EXPECT_EQ(error("import_chatgpt_export", {{"path", (folder / "missing.json").string()}})
                .rfind("IO error: ", 0),
            0u);
  EXPECT_EQ(error("import_chatgpt_export", Json::object()).find("path") != std::string::npos, true);
}

TEST_F(ChatImportE2eTest, KelivoBackupImportsOnceWithItsFilesAndProviders) {
  const auto folder = home_.path() / "kelivo";
  testing::write_file(folder / "chats.json", R"({
    "conversations": [{"id": "k1", "title": "Trip"}],
    "messages": [
      {"id": "q", "role": "user", "content": "look [image:/sdcard/Kelivo/upload/cat.png]", "conversationId": "k1"},
      {"id": "a", "role": "assistant", "content": "A cat.", "conversationId": "k1",
       "providerId": "kp", "modelId": "gpt-4o-mini"}]})");
  testing::write_file(folder / "settings.json", R"({"provider_configs_v1": {"kp": {
    "apiKey": "sk-kelivo-secret-0123456789", "baseUrl": "https://api.example.com/v1",
    "models": ["gpt-4o-mini"]}}})");
  testing::write_file(folder / "upload" / "cat.png", "not really a png");
  const auto zipped = testing::run_command("cd " + testing::shell_quote(folder.string()) +
                                           " && zip -qr ../backup.zip chats.json settings.json upload");
  ASSERT_EQ(zipped.exit_code, 0) << zipped.output;
  ASSERT_NO_FATAL_FAILURE(start());

  const Json args = {{"path", (home_.path() / "backup.zip").string()},
                     {"options", {{"importProviderKeys", true}}}};
  const Json first = ok("import_kelivo_backup", args);
  EXPECT_EQ(first.dump(),
            R"({"importedConversationCount":1,"importedMessageCount":2,"importedFileCount":1,)"
            R"("importedProviderCount":1,"skippedDuplicateConversationCount":0,"warnings":[]})");
  const Json second = ok("import_kelivo_backup", args);
  EXPECT_EQ(second["importedMessageCount"], 0);
  EXPECT_EQ(second["importedProviderCount"], 1);
  EXPECT_EQ(second["skippedDuplicateConversationCount"], 1);

  EXPECT_EQ(column("SELECT m.id || ':' || IFNULL(m.parent_message_id, '-') || ':' || p.name || ':' "
                   "|| m.model_id FROM messages m JOIN providers p ON p.id = m.provider_id "
                   "ORDER BY m.id"),
            (std::vector<std::string>{"a:q:kp:gpt-4o-mini", "q:-:kp:gpt-4o-mini"}));
  EXPECT_EQ(column("SELECT COUNT(*) FROM provider_keys"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(column("SELECT model_id FROM models WHERE provider_id IN (SELECT id FROM providers "
                   "WHERE name = 'kp')"),
            (std::vector<std::string>{"gpt-4o-mini"}));
  const auto stored = column("SELECT storage_path FROM stored_files");
  ASSERT_EQ(stored.size(), 1u);
  const auto attachments = Json::parse(column("SELECT attachments FROM messages WHERE id = 'q'").at(0));
  EXPECT_EQ(attachments.at(0)["file_path"], stored[0]);
  EXPECT_EQ(column("SELECT source_type FROM import_jobs"),
            (std::vector<std::string>{"kelivo", "kelivo"}));
  expect_secret_nowhere("sk-kelivo-secret-0123456789");

  const std::string path = (home_.path() / "backup.zip").string();
  for (const Json& bad : {Json{{"path", path}}, Json{{"path", path}, {"options", nullptr}},
                          Json{{"path", path}, {"options", {{"importProviderKeys", "yes"}}}},
                          Json{{"path", 5}, {"options", Json::object()}}}) {
    EXPECT_FALSE(error("import_kelivo_backup", bad).empty()) << bad.dump();
  }
  EXPECT_EQ(error("import_kelivo_backup", {{"path", (home_.path() / "b.tar").string()},
                                           {"options", Json::object()}}),
            "Validation error: Kelivo import requires a zip backup or an extracted backup "
            "directory containing chats.json");
  EXPECT_EQ(column("SELECT COUNT(*) FROM import_jobs"), (std::vector<std::string>{"2"}));
}

}  // namespace
}  // namespace tarsk
