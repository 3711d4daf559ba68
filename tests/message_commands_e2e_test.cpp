// The message commands of the real program through its bridge: an edit that
// brings an inline image (moved into a stored file under the documents root),
// the deletion and the clearings that take such files away again, the
// diagnostic placeholder of a message whose image cannot be moved, and the
// full-text index following each change.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "tests/e2e_support/program_fixture.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Ids = std::vector<std::string>;

const std::string kMessagePng = std::string("\x89PNG\r\n\x1a\n", 8) + "e2e pixels";
const std::string kUri = "data:image/png;base64," + base::base64_encode(kMessagePng);

class MessageCommandsE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / ".config");
    ASSERT_NO_FATAL_FAILURE(start({{"XDG_CONFIG_HOME", (home_.path() / ".config").string()}}));
    ASSERT_NO_FATAL_FAILURE(add_provider_row("p"));
    conversation_ =
        ok("create_conversation", {{"title", "t"}, {"modelId", "m"}, {"providerId", "p"}})["id"]
            .get<std::string>();
  }
  fs::path documents() const { return home_.path() / "Documents" / "tarsk"; }
  void message(const std::string& id, const std::string& role, int at, const std::string& content,
               const std::string& parent = "") {
    exec(
        "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at, "
        "parent_message_id, is_active, status) VALUES ('" +
        id + "', '" + conversation_ + "', '" + role + "', '" + content + "', '[]', " +
        std::to_string(at) + ", " + (parent.empty() ? "NULL" : "'" + parent + "'") +
        ", 1, 'complete')");
  }
  Ids search(const std::string& word) {
    return column(
        "SELECT m.id FROM messages_fts f JOIN messages m ON m.rowid = f.rowid WHERE "
        "messages_fts MATCH '" +
        word + "' ORDER BY m.id");
  }

  std::string conversation_;
};

TEST_F(MessageCommandsE2eTest, EditDeleteAndClearKeepFilesAndIndexInStep) {
  message("u1", "user", 10, "first walrus");
  message("a1", "assistant", 11, "reply", "u1");
  message("u2", "user", 12, "second");

  // The edit moves the image into a stored file and answers its media URL.
  const Json edited =
      ok("update_message_content", {{"id", "u1"}, {"content", "pelican ![x](" + kUri + ")"}});
  ASSERT_EQ(edited["attachments"].size(), 1u);
  const std::string file_id = edited["attachments"][0]["id"].get<std::string>();
  const fs::path file = documents() / edited["attachments"][0]["file_path"].get<std::string>();
  EXPECT_EQ(edited["content"], "pelican ![x](tarsk-media://stored/" + file_id + ")");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(search("walrus"), Ids{});
  EXPECT_EQ(search("pelican"), Ids{"u1"});

  EXPECT_EQ(error("update_message_content", {{"id", "nope"}, {"content", "x"}}),
            "Message nope inline media persistence failed: Not found: Message nope");
  EXPECT_EQ(error("delete_message", {{"id", "nope"}}), "Message nope not found");

  // The first round goes with the file only it used.
  EXPECT_EQ(
      ok("clear_conversation_first_rounds", {{"conversationId", conversation_}, {"rounds", 1}}), 2);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(column("SELECT count(*) FROM stored_files"), Ids{"0"});
  EXPECT_EQ(search("pelican"), Ids{});
  EXPECT_EQ(column("SELECT message_count FROM conversations"), Ids{"1"});
  EXPECT_TRUE(
      error("clear_conversation_first_rounds", {{"conversationId", conversation_}, {"rounds", -1}})
          .starts_with("invalid args"));

  EXPECT_EQ(ok("delete_message", {{"id", "u2"}}), Json());
  EXPECT_EQ(search("second"), Ids{});
  message("u3", "user", 13, "third");
  EXPECT_EQ(ok("clear_conversation_messages", {{"conversationId", conversation_}}), 1);
  EXPECT_EQ(column("SELECT count(*) FROM messages"), Ids{"0"});
}

TEST_F(MessageCommandsE2eTest, UnmovableImageShowsThePlaceholderAndIsListed) {
  message("u1", "user", 10, "question");
  message("a1", "assistant", 11, "see data:image/png;base64,AAAA here", "u1");

  const Json versions =
      ok("list_message_versions", {{"conversationId", conversation_}, {"parentMessageId", "u1"}});
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]["content"], "[内嵌图片迁移失败，消息原文已保留；请查看诊断记录]");
  EXPECT_EQ(column("SELECT content FROM messages WHERE id = 'a1'"),
            Ids{"see data:image/png;base64,AAAA here"});

  const Json listed = ok("list_inline_media_diagnostics", {{"conversationId", conversation_}});
  ASSERT_EQ(listed.size(), 1u);
  Ids keys;
  for (const auto& [key, value] : listed[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (Ids{"message_id", "content_hash", "error", "updated_at"}));
  EXPECT_EQ(listed[0]["message_id"], "a1");
  EXPECT_EQ(ok("list_inline_media_diagnostics", Json::object()), listed);
  EXPECT_EQ(ok("list_inline_media_diagnostics", {{"conversationId", "other"}}), Json::array());

  // An edit whose image is not written as an image is refused, unchanged.
  EXPECT_EQ(
      error("update_message_content", {{"id", "a1"}, {"content", "x data:image/png;base64,AA"}}),
      "Message a1 inline media persistence failed: Validation error: Inline image data must "
      "use Markdown image or HTML img syntax outside code blocks");
  EXPECT_EQ(column("SELECT content FROM messages WHERE id = 'a1'"),
            Ids{"see data:image/png;base64,AAAA here"});

  // Editing it into a clean text clears the record.
  EXPECT_EQ(ok("update_message_content", {{"id", "a1"}, {"content", "fine"}})["content"], "fine");
  EXPECT_EQ(ok("list_inline_media_diagnostics", Json::object()), Json::array());
}

}  // namespace
}  // namespace tarsk
