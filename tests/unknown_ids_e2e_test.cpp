// Ids and paths that name nothing, in the real program: a command that would
// write under a conversation, a memory namespace or a knowledge base that is
// not there answers "Not found: {Kind} {id}" and writes nothing; an import
// of a file that is not there names the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/files.hpp"

namespace tarsk {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kGhost = "00000000-0000-4000-8000-00000000dead";

class UnknownIdsE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
};

TEST_F(UnknownIdsE2eTest, AWriteUnderARecordThatIsNotThereIsRefusedByName) {
  const std::string conversation = std::string("Not found: Conversation ") + kGhost;
  const auto document = home_.path() / "notes.txt";
  testing::write_file(document, "some notes\n");
  const struct {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"send_message",
       {{"conversationId", kGhost},
        {"streamId", "s1"},
        {"content", "hello"},
        {"attachments", Json::array()}},
       conversation},
      {"send_system_message", {{"conversationId", kGhost}, {"content", "hello"}}, conversation},
      {"create_artifact",
       {{"input",
         {{"conversationId", kGhost},
          {"kind", "code"},
          {"title", "a"},
          {"content", "x"},
          {"format", "md"}}}},
       conversation},
      {"add_context_source",
       {{"input",
         {{"conversationId", kGhost}, {"sourceType", "note"}, {"refId", "r"}, {"title", "t"}}}},
       conversation},
      {"upload_file",
       {{"data", "aGk="},
        {"fileName", "a.txt"},
        {"mimeType", "text/plain"},
        {"conversationId", kGhost}},
       conversation},
      {"fork_conversation", {{"conversationId", kGhost}, {"messageId", "m"}}, conversation},
      {"agent_update_session", {{"conversationId", kGhost}, {"cwd", "/tmp"}}, conversation},
      {"add_memory_item",
       {{"input", {{"namespaceId", kGhost}, {"title", "t"}, {"content", "c"}}}},
       std::string("Not found: MemoryNamespace ") + kGhost},
      {"add_knowledge_document",
       {{"baseId", kGhost},
        {"title", "t"},
        {"sourcePath", document.string()},
        {"mimeType", "text/plain"}},
       std::string("Not found: KnowledgeBase ") + kGhost},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.command, c.args), c.error) << c.command;
  }
  // Nothing was written, and no run began.
  for (const std::string table :
       {"messages", "artifacts", "context_sources", "stored_files", "conversation_branches",
        "agent_sessions", "memory_items", "knowledge_documents"}) {
    EXPECT_EQ(column("SELECT count(*) FROM " + table), std::vector<std::string>{"0"}) << table;
  }
  EXPECT_EQ(ok("list_active_conversation_runs"), Json::array());
}

TEST_F(UnknownIdsE2eTest, AnImportOfAMissingFileNamesIt) {
  const std::string missing = (home_.path() / "no-such-export.zip").string();
  const Json path{{"path", missing}};
  const Json with_options{{"path", missing}, {"options", Json::object()}};
  const struct {
    std::string command;
    Json args;
  } cases[] = {
      {"scan_chatgpt_import", path},       {"import_chatgpt_export", path},
      {"scan_cherry_studio_import", path}, {"import_cherry_studio_backup", with_options},
      {"scan_kelivo_import", path},        {"import_kelivo_backup", with_options},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.command, c.args),
              "IO error: No such file or directory (os error 2): " + missing)
        << c.command;
  }
}

}  // namespace
}  // namespace tarsk
