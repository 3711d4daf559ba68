/*
 * Checks that deleting a conversation cancels its own streaming replies, leaves others running and
 * removes the row.
 */
#include "app/commands/conversations/conversation_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing/command_fixture.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {
namespace {

class ConversationCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(conversation_commands());
    // Deletion resolves the documents root, so it is pointed into the test's own directory.
    core::set_documents_root_override(db_.dir() / "docs");
  }
  // The override is global to the process and would otherwise leak into later tests.
  void TearDown() override { core::set_documents_root_override(std::nullopt); }
};

TEST_F(ConversationCommandsTest, DeletingAConversationStopsOnlyItsOwnStreams) {
  db_.exec(
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('c1', 't', 'm', 'p', 1, 1)");
  // The test keeps its own handles to the flags, so they can be read after the command whatever
  // became of the stream entries.
  const CancelFlag mine = new_cancel_flag();
  const CancelFlag other = new_cancel_flag();
  state_->active_streams.with([&](auto& streams) {
    streams["s1"] = ActiveStream{"c1", mine};
    streams["s2"] = ActiveStream{"c2", other};
  });
  const auto answer = call("delete_conversation", {{"id", "c1"}});
  // The body is streamed into the assertion so that a failed command shows its error.
  EXPECT_EQ(answer.kind, platform::InvokeAnswer::Kind::Json) << answer.body;
  EXPECT_EQ(answer.body, "null");
  EXPECT_TRUE(mine->load());
  EXPECT_FALSE(other->load());
  EXPECT_EQ(db_.value("SELECT count(*) FROM conversations"), "0");
}

}  // namespace
}  // namespace tarsk::app
