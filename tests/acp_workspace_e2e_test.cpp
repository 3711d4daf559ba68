// The agent workspace through the bridge of the real program: projects, the
// Recent draft and its folder, threads, listing with the repair of an
// interrupted turn, copy and delete.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/files.hpp"

namespace tarsk::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Takes a workspace through its life in the started program: a project and the Recent draft are
// made, a thread gets two message rows written straight into the database, and listing, copying
// and deleting are checked on them. SetUp writes the agents file before the program starts. The
// test sends no prompt; the inserted rows take the place of a real turn.
class AcpWorkspaceE2eTest : public ProgramTest {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / ".tarsk/acp");
    write_file(home_.path() / ".tarsk/acp/agents.toml",
               "[[agents]]\nid = \"on\"\nname = \"On\"\nenabled = true\ncommand = \"x\"\n");
    ASSERT_NO_FATAL_FAILURE(start());
  }
};

TEST_F(AcpWorkspaceE2eTest, ProjectsDraftsThreadsAndTheirMessages) {
  const fs::path folder = home_.path() / "code";
  fs::create_directories(folder);
  const Json project = ok("acp_create_project", {{"name", "code"}, {"rootPath", folder.string()}});
  EXPECT_EQ(project["sort_order"], 0);

  const Json draft = ok("acp_ensure_recent_draft");
  EXPECT_EQ(fs::path(draft["root_path"].get<std::string>()).parent_path(),
            home_.path() / ".tarsk/workspace");
  EXPECT_TRUE(fs::is_directory(draft["root_path"].get<std::string>()));
  // Asking again gives back the same draft, so the list below holds 2 projects: code and the
  // draft.
  EXPECT_EQ(ok("acp_ensure_recent_draft")["id"], draft["id"]);
  EXPECT_EQ(ok("acp_list_projects").size(), 2u);

  const Json thread =
      ok("acp_create_thread", {{"projectId", project["id"]}, {"agentId", "on"}, {"title", "t"}});
  const std::string id = thread["id"];
  // The assistant row is left at streaming with no run behind it, as an interrupted turn would
  // leave it.
  exec(
      "INSERT INTO acp_messages (id, thread_id, role, content, status, created_at) VALUES "
      "('q', '" +
      id +
      "', 'user', 'hi', 'done', '2026-01-01 00:00:00'), "
      "('r', '" +
      id + "', 'assistant', '', 'streaming', '2026-01-01 00:00:00')");
  const Json messages = ok("acp_list_messages", {{"threadId", id}});
  ASSERT_EQ(messages.size(), 2u);
  // Listing has turned streaming into error and filled in the text; comparing the dump also pins
  // the field order.
  EXPECT_EQ(
      messages[1].dump(),
      R"({"id":"r","thread_id":")" + id +
          R"(","role":"assistant","content":"Error: The previous Agent turn was interrupted",)"
          R"("status":"error","attachments":[],"meta_json":null,"created_at":"2026-01-01 00:00:00"})");

  const Json copy = ok("acp_duplicate_thread", {{"threadId", id}});
  EXPECT_EQ(copy["title"], "t (copy)");
  EXPECT_EQ(ok("acp_list_messages", {{"threadId", copy["id"]}}).size(), 2u);
  // The copy is listed ahead of the thread it came from.
  EXPECT_EQ(ok("acp_list_threads", {{"projectId", project["id"]}})[0]["id"], copy["id"]);
  EXPECT_EQ(ok("acp_delete_thread", {{"threadId", id}}), Json());
  EXPECT_EQ(ok("acp_delete_project", {{"projectId", project["id"]}}), Json());
  // Zero rows: the deletes took the messages of the thread and of its copy along.
  EXPECT_EQ(column("SELECT count(*) FROM acp_messages"), std::vector<std::string>{"0"});
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(ok("acp_list_all_threads"), Json::array());
}

}  // namespace
}  // namespace tarsk::testing
