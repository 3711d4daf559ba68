/*
 * Checks the tool call store from both ends: the values that the functions return and the raw
 * columns read by SQL. Calls are created, changed and listed in the fixture's conversation c1,
 * with image data placed in some texts to follow the masking. The list test bypasses the create
 * function and inserts its own rows, so that times and stored text are fixed.
 */
#include "core/repo/conversation/tool_execution_repo.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/time.hpp"
#include "core/testing/message_store_fixture.hpp"

namespace tarsk::core {
namespace {

using store_testing::MessageStoreTest;

class ToolExecutionRepoTest : public MessageStoreTest {
 protected:
  // The second argument is pasted in as an SQL expression, so one call can join several columns. A
  // NULL makes the whole || result NULL, which is why nullable columns are wrapped in quote().
  std::string stored(const std::string& id, const std::string& columns) {
    return value("SELECT " + columns + " FROM tool_executions WHERE id = '" + id + "'");
  }
};

TEST_F(ToolExecutionRepoTest, CreateStartsPendingWithMaskedTexts) {
  // Taken before the call so that the creation time can be bracketed between two clock readings
  // instead of compared with an exact second.
  const auto before = base::time::now_unix_seconds();
  auto created = create_tool_execution(conn(), "c1", std::nullopt, "srv", "draw",
                                       "see ![i](data:image/png;base64,AAAA) end", std::nullopt);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->status, "pending");
  EXPECT_EQ(created->input_preview, "see ![i]([图片接收中]) end");
  // quote() turns each NULL into the word NULL, so the five in a row stand for output, error,
  // duration, approval and message id.
  EXPECT_EQ(stored(created->id,
                   "input_preview || '|' || quote(output_preview) || "
                   "quote(error_message) || quote(duration_ms) || quote(approval_status) || "
                   "quote(message_id)"),
            "see ![i]([图片接收中]) end|NULLNULLNULLNULLNULL");
  // A time such as "2025-01-31 17:05:09" has 19 characters; with that fixed form the text
  // comparisons below are comparisons of time.
  ASSERT_EQ(created->created_at.size(), 19u);
  EXPECT_GE(created->created_at, base::time::format_sqlite_utc(before));
  EXPECT_LE(created->created_at, base::time::format_sqlite_utc(base::time::now_unix_seconds()));

  // The opposite choice of optional arguments: message and approval are given, the preview is
  // absent and comes back absent, not as empty text.
  auto agent =
      create_tool_execution(conn(), "c1", "m1", "__agent_sdk__", "Bash", std::nullopt, "pending");
  ASSERT_TRUE(agent) << agent.error().display();
  EXPECT_EQ(agent->message_id, "m1");
  EXPECT_EQ(agent->input_preview, std::nullopt);
  EXPECT_EQ(agent->approval_status, "pending");
}

TEST_F(ToolExecutionRepoTest, UpdatesWriteOnlyTheirColumns) {
  auto created = create_tool_execution(conn(), "c1", "m1", "srv", "t", "in", std::nullopt);
  ASSERT_TRUE(created);
  // A reference into the created record, which therefore has to outlive its uses below.
  const std::string& id = created->id;

  // The input preview "in" was set at creation and has to survive the update.
  ASSERT_TRUE(update_tool_execution(conn(), id, "failed", "boom", "boom"));
  EXPECT_EQ(
      stored(id, "status || '|' || output_preview || '|' || error_message || '|' || input_preview"),
      "failed|boom|boom|in");
  // An absent text clears its column.
  ASSERT_TRUE(update_tool_execution(conn(), id, "success", "data:image/gif;x\" ok", std::nullopt));
  // The mask replaces the image data up to the double quote and keeps the rest, so the text after
  // the image is not lost.
  EXPECT_EQ(stored(id, "status || '|' || output_preview || '|' || quote(error_message)"),
            "success|[图片接收中]\" ok|NULL");

  // Status and creation time are read along with the approval to show that they did not change.
  ASSERT_TRUE(update_tool_execution_approval(conn(), id, "approved"));
  EXPECT_EQ(stored(id, "status || '|' || approval_status || '|' || created_at"),
            "success|approved|" + created->created_at);

  // Both calls fail in the lookup, before a write, and report the id they were given.
  for (const auto& missing :
       {update_tool_execution(conn(), "nope", "success", std::nullopt, std::nullopt),
        update_tool_execution_approval(conn(), "nope", "denied")}) {
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Not found: ToolExecution nope");
  }
}

TEST_F(ToolExecutionRepoTest, ListIsNewestFirstAndSentWithEveryKey) {
  // A conversation without calls gives an empty list and the JSON text [], not an error.
  auto empty = list_tool_executions(conn(), "c1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::json::compact(tool_executions_to_json(*empty)), "[]");

  // The older row is inserted first, so insertion order would give the wrong result. Its output
  // holds raw image data, which create_tool_execution would have masked.
  exec(
      "INSERT INTO tool_executions (id, conversation_id, message_id, server_id, tool_name, status, "
      "output_preview, duration_ms, created_at) VALUES "
      "('old', 'c1', NULL, 's', 't', 'success', 'x data:image/png;AAA', 12, '2025-01-31 "
      "17:05:09'), "
      "('new', 'c1', 'm', 's', 't', 'pending', NULL, NULL, '2025-02-01 00:00:00')");
  auto listed = list_tool_executions(conn(), "c1");
  ASSERT_TRUE(listed) << listed.error().display();
  // The raw image data comes out masked although it was stored unmasked, so rows written by other
  // means are covered on the way out too. Absent values appear as null and their keys are not left
  // out.
  EXPECT_EQ(base::json::compact(tool_executions_to_json(*listed)),
            R"([{"id":"new","conversationId":"c1","messageId":"m","serverId":"s","toolName":"t",)"
            R"("status":"pending","inputPreview":null,"outputPreview":null,"errorMessage":null,)"
            R"("durationMs":null,"createdAt":"2025-02-01 00:00:00","approvalStatus":null},)"
            R"({"id":"old","conversationId":"c1","messageId":null,"serverId":"s","toolName":"t",)"
            R"("status":"success","inputPreview":null,"outputPreview":"x [图片接收中]",)"
            R"("errorMessage":null,"durationMs":12,"createdAt":"2025-01-31 17:05:09",)"
            R"("approvalStatus":null}])");
}

}  // namespace
}  // namespace tarsk::core
