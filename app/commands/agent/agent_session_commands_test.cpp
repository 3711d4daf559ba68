/*
 * Runs the session and cancel commands by name against a test database and compares their replies,
 * error texts and stored columns. The fixture starts from one conversation "c" without a session;
 * tests create the session through the update command and use SQL to set or read what the replies
 * hide. The registry test stands apart: it needs no database and drives the guards directly.
 */
#include "app/commands/agent/agent_session_commands.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/commands/agent/agent_runs.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/value.hpp"

namespace tarsk::app {
namespace {

class AgentSessionCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base set-up returns only from that function; the wrapper stops this
    // one too, before it uses a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(agent_session_commands());
    add_commands(agent_run_commands());
    db_.exec(
        "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
        "VALUES ('c', 't', 'm', 'p', 1, 1)");
  }
};

TEST_F(AgentSessionCommandsTest, SessionIsCreatedReadAndChanged) {
  EXPECT_EQ(ok("agent_get_session", {{"conversationId", "c"}}), Json());

  Json created = ok("agent_update_session", {{"conversationId", "c"}});
  ASSERT_TRUE(created.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, _] : created.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "conversationId", "cwd", "permissionMode",
                                      "runtimeStatus", "sdkContextJson", "sdkContextBackupJson",
                                      "totalTokens", "totalCostUsd", "createdAt", "updatedAt"}));
  EXPECT_EQ(base::json::compact(created["cwd"]), "null");
  EXPECT_EQ(created["permissionMode"], "default");
  // Compared as text because nlohmann treats 0 and 0.0 as equal. Only the written form shows that
  // tokens are an integer and the cost a floating-point number.
  EXPECT_EQ(base::json::compact(created["totalTokens"]), "0");
  EXPECT_EQ(base::json::compact(created["totalCostUsd"]), "0.0");

  // Fills both context columns directly, so the nulls in the replies below show that the converter
  // hides them, and the last query shows that the update left them alone.
  db_.exec("UPDATE agent_sessions SET sdk_context_json = '[1]', sdk_context_backup_json = '[2]'");
  // A null permission mode is accepted and leaves the stored "default" in place.
  Json changed = ok("agent_update_session",
                    {{"conversationId", "c"}, {"cwd", "/w"}, {"permissionMode", nullptr}});
  EXPECT_EQ(changed["cwd"], "/w");
  EXPECT_EQ(changed["permissionMode"], "default");
  EXPECT_EQ(changed["id"], created["id"]);
  EXPECT_EQ(base::json::compact(changed["sdkContextJson"]), "null");
  EXPECT_EQ(base::json::compact(changed["sdkContextBackupJson"]), "null");
  Json read = ok("agent_get_session", {{"conversationId", "c"}});
  EXPECT_EQ(base::json::compact(read["sdkContextJson"]), "null");
  EXPECT_EQ(read, changed);
  EXPECT_EQ(db_.value("SELECT sdk_context_json || sdk_context_backup_json FROM agent_sessions"),
            "[1][2]");

  // The wrong type is caught while the handler reads its arguments, before it acquires a
  // connection.
  EXPECT_EQ(error("agent_update_session", {{"conversationId", "c"}, {"cwd", 5}}),
            "invalid args `cwd` for command `agent_update_session`: invalid type: integer `5`, "
            "expected a string");
}

TEST_F(AgentSessionCommandsTest, CancelFindsTheRegisteredRunOnly) {
  EXPECT_EQ(error("agent_cancel", {{"conversationId", "c"}}), "Agent session not found");
  ok("agent_update_session", {{"conversationId", "c"}});
  // With a session stored, the command gets past its first check and fails at the registry
  // instead.
  EXPECT_EQ(error("agent_cancel", {{"conversationId", "c"}}),
            "No active agent run matched the cancellation request");

  std::stop_source cancel;
  register_agent_run(*state_, "c", "run-1", cancel);
  // A stream id that names another run must leave the token unset, hence the check on the source
  // right after.
  EXPECT_EQ(error("agent_cancel", {{"conversationId", "c"}, {"streamId", "stream-9"}}),
            "No active agent run matched the cancellation request");
  EXPECT_FALSE(cancel.stop_requested());
  // The ideographic space counts as white space in the trimming, so this equals "run-1".
  EXPECT_EQ(ok("agent_cancel", {{"conversationId", "c"}, {"streamId", " run-1\u3000"}}), Json());
  EXPECT_TRUE(cancel.stop_requested());
  // Still registered: a second cancel succeeds too, also without a stream id.
  EXPECT_EQ(ok("agent_cancel", {{"conversationId", "c"}, {"streamId", "  "}}), Json());
  EXPECT_EQ(ok("agent_cancel", {{"conversationId", "c"}, {"streamId", nullptr}}), Json());
}

// The default `AppHandle` brings no worker pool, so each release removes its entry inline and the
// checks after it see the result at once.
TEST(AgentRunRegistryTest, ANewerRunKeepsItsEntryWhenAnOlderGuardIsReleased) {
  auto runs = std::make_shared<ActiveAgentRuns>();
  std::stop_source first, second;
  register_agent_run(*runs, "c", "r1", first);
  AgentRunGuard old_guard(AppHandle{}, runs, "c", "r1");
  // Takes the slot while the guard of "r1" is still alive, as when a new run starts before the old
  // one has wound down.
  register_agent_run(*runs, "c", "r2", second);
  AgentRunGuard moved = std::move(old_guard);
  old_guard.release();  // moved from: nothing
  // Looks for "r1", finds "r2" under the conversation and leaves it.
  moved.release();
  EXPECT_TRUE(cancel_agent_run(*runs, "c", std::string("r2")));
  EXPECT_TRUE(second.stop_requested());
  EXPECT_FALSE(first.stop_requested());
  { AgentRunGuard guard(AppHandle{}, runs, "c", "r2"); }
  // The scoped guard above named "r2", so its destructor emptied the slot and even a cancel
  // without a stream id finds nothing.
  EXPECT_FALSE(cancel_agent_run(*runs, "c", std::nullopt));
}

TEST_F(AgentSessionCommandsTest, BackupAndRestoreCommandsMoveTheContext) {
  EXPECT_EQ(ok("agent_backup_and_clear_sdk_context", {{"conversationId", "none"}}), Json());
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM agent_sessions"), "0");
  ok("agent_update_session", {{"conversationId", "c"}});
  // The odd spacing would be lost if the JSON were parsed and written again, so the final check
  // shows that the text moves unchanged.
  db_.exec("UPDATE agent_sessions SET sdk_context_json = '[ {\"x\" : 1} ]'");
  EXPECT_EQ(ok("agent_backup_and_clear_sdk_context", {{"conversationId", "c"}}), Json());
  // `quote` turns an SQL NULL into the text NULL, which sets it apart from an empty string. In the
  // query below it also keeps the concatenation from becoming NULL as a whole.
  EXPECT_EQ(db_.value("SELECT quote(sdk_context_json) FROM agent_sessions"), "NULL");
  EXPECT_EQ(ok("agent_restore_sdk_context_from_backup", {{"conversationId", "c"}}), Json());
  EXPECT_EQ(db_.value("SELECT sdk_context_json || '|' || quote(sdk_context_backup_json) "
                      "FROM agent_sessions"),
            "[ {\"x\" : 1} ]|NULL");
}

TEST_F(AgentSessionCommandsTest, WorkspacesAreNewFoldersEachCall) {
  const auto root = db_.dir().path() / "ws";
  // The setting is stored as JSON text, hence the quotes around the path.
  db_.exec("INSERT INTO settings (key, value) VALUES ('agent_workspace_root', '\"" + root.string() +
           "\"')");
  db_.exec("UPDATE conversations SET id = '0123456789abcdef'");
  const Json args = {{"conversationId", "0123456789abcdef"}};
  std::vector<std::string> made;
  // The first call gets the plain id. The second finds that taken and adds the id's first eight
  // characters, and the third, with both taken, adds "-2" as well.
  for (int i = 0; i < 3; ++i) made.push_back(ok("agent_ensure_workspace", args).get<std::string>());
  EXPECT_EQ(made, (std::vector<std::string>{(root / "0123456789abcdef").string(),
                                            (root / "0123456789abcdef-01234567").string(),
                                            (root / "0123456789abcdef-01234567-2").string()}));
  for (const auto& path : made) EXPECT_TRUE(std::filesystem::is_directory(path)) << path;

  EXPECT_EQ(error("agent_ensure_workspace", {{"conversationId", "missing"}}),
            "Not found: Conversation missing");

  // A file where the root should be.
  std::filesystem::remove_all(root);
  { std::ofstream(root) << "x"; }
  // Only the prefix is compared, since the rest is the system's own error text.
  EXPECT_TRUE(error("agent_ensure_workspace", args).starts_with("Failed to create workspace: "));
}

}  // namespace
}  // namespace tarsk::app
