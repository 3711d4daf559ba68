// Agent mode in the real program: a conversation's agent session created,
// read and changed, its engine context backed up and restored, cancellation
// refused without a run, and workspaces made under the home folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e_support/program_fixture.hpp"

namespace tarsk {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

class AgentSessionE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(add_provider_row("p"));
    conversation_ =
        ok("create_conversation", {{"title", "agent"}, {"modelId", "m"}, {"providerId", "p"}})["id"]
            .get<std::string>();
  }
  ordered_json args() const { return {{"conversationId", conversation_}}; }
  std::string conversation_;
};

TEST_F(AgentSessionE2eTest, SessionCommandsAndContextBackup) {
  EXPECT_TRUE(ok("agent_get_session", args()).is_null());
  EXPECT_EQ(error("agent_cancel", args()), "Agent session not found");

  ordered_json with_cwd = args();
  with_cwd["cwd"] = "/tmp/project";
  auto session = ok("agent_update_session", with_cwd);
  EXPECT_EQ(session["cwd"], "/tmp/project");
  EXPECT_EQ(session["permissionMode"], "default");
  EXPECT_EQ(session["runtimeStatus"], "idle");
  EXPECT_EQ(error("agent_cancel", args()), "No active agent run matched the cancellation request");

  const std::string context = R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])";
  {
    auto db = open_program_database();
    ASSERT_TRUE(db.run("UPDATE agent_sessions SET sdk_context_json = ?1", context));
  }
  EXPECT_TRUE(ok("agent_get_session", args())["sdkContextJson"].is_null());
  EXPECT_TRUE(ok("agent_backup_and_clear_sdk_context", args()).is_null());
  EXPECT_TRUE(ok("agent_restore_sdk_context_from_backup", args()).is_null());
  auto db = open_program_database();
  auto stmt = db.prepare("SELECT sdk_context_json FROM agent_sessions");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->get_text("sdk_context_json").value_or(""), context);
}

TEST_F(AgentSessionE2eTest, WorkspacesUnderTheHomeFolder) {
  const fs::path root = home_.path() / ".tarsk" / "workspace";
  const std::string first = ok("agent_ensure_workspace", args()).get<std::string>();
  const std::string second = ok("agent_ensure_workspace", args()).get<std::string>();
  const std::string third = ok("agent_ensure_workspace", args()).get<std::string>();
  const std::string tag = conversation_.substr(0, 8);
  EXPECT_EQ(first, (root / conversation_).string());
  EXPECT_EQ(second, (root / (conversation_ + "-" + tag)).string());
  EXPECT_EQ(third, (root / (conversation_ + "-" + tag + "-2")).string());
  EXPECT_TRUE(fs::is_directory(third));
  EXPECT_EQ(error("agent_ensure_workspace", {{"conversationId", "nope"}}),
            "Not found: Conversation nope");
}

}  // namespace
}  // namespace tarsk
