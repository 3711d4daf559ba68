// The chat-history imports in the real program: a ChatGPT export archive
// made by the test is imported through the bridge twice; the second run
// changes nothing.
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

}  // namespace
}  // namespace tarsk
