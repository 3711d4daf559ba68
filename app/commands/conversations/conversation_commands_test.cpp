#include "app/commands/conversations/conversation_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>

#include "app/state/app_state.hpp"
#include "app/state/managed_state.hpp"
#include "base/json/value.hpp"
#include "core/storage_paths.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::app {
namespace {

class ConversationCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db_.open());
    std::array<std::uint8_t, core::MasterKey::kSize> key{};
    state_ = std::make_shared<AppState>(db_.dir().path(), "sqlite:test", db_.pool(),
                                        core::MasterKey(key));
    states_.manage(state_);
    app_.states = &states_;
    for (auto& spec : conversation_commands()) ASSERT_TRUE(table_.add(std::move(spec)));
    core::set_documents_root_override(db_.dir() / "docs");
  }
  void TearDown() override { core::set_documents_root_override(std::nullopt); }

  platform::InvokeAnswer call(const std::string& command, const Json& args) {
    platform::Invocation invocation;
    invocation.command = command;
    invocation.payload = base::json::compact(args);
    return run_command(*table_.find(command), invocation, app_);
  }

  core::db_testing::TestDatabase db_;
  std::shared_ptr<AppState> state_;
  ManagedState states_;
  AppHandle app_;
  CommandTable table_;
};

TEST_F(ConversationCommandsTest, DeletingAConversationStopsOnlyItsOwnStreams) {
  db_.exec(
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('c1', 't', 'm', 'p', 1, 1)");
  const CancelFlag mine = new_cancel_flag();
  const CancelFlag other = new_cancel_flag();
  state_->active_streams.with([&](auto& streams) {
    streams["s1"] = ActiveStream{"c1", mine};
    streams["s2"] = ActiveStream{"c2", other};
  });
  const auto answer = call("delete_conversation", {{"id", "c1"}});
  EXPECT_EQ(answer.kind, platform::InvokeAnswer::Kind::Json) << answer.body;
  EXPECT_EQ(answer.body, "null");
  EXPECT_TRUE(mine->load());
  EXPECT_FALSE(other->load());
  EXPECT_EQ(db_.value("SELECT count(*) FROM conversations"), "0");
}

}  // namespace
}  // namespace tarsk::app
