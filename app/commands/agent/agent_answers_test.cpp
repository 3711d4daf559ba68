/*
 * Drives the two answer commands and the channel beneath them through a fixture that holds a real
 * shared state. The tests park an entry, either through `PendingAnswer` or by hand, answer it by
 * command or directly on its sender, then check the wait's result and what is left in the
 * registry. Together they cover delivery, refusal, a receiver that is gone, and which outcome wins
 * when several are ready.
 */
#include "app/commands/agent/agent_answers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "app/testing/command_fixture.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;

class AgentAnswersTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // Leaves at once if the base set-up fails, so the commands are not added to a half-built
    // fixture.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(agent_answer_commands());
  }
  std::size_t pending_permissions() {
    return state_->pending_agent_permissions.with([](auto& map) { return map.size(); });
  }
  std::size_t pending_asks() {
    return state_->pending_agent_asks.with([](auto& map) { return map.size(); });
  }
};

TEST_F(AgentAnswersTest, ApproveDeliversEachRequestOnce) {
  const std::string id = new_permission_request_id();
  // The prefix has 5 characters and the uuid 36, which makes 41; the shorter "ask_" gives 40.
  EXPECT_EQ(id.size(), 41u);
  EXPECT_TRUE(id.starts_with("perm_"));
  PendingAnswer<PendingAgentPermission> wait(state_, state_->pending_agent_permissions, id);

  // A decision is checked before any look-up; the request stays pending.
  for (const char* bad : {"Allow_once", "", "allow"}) {
    EXPECT_EQ(
        error("agent_approve", {{"conversationId", "c"}, {"toolUseId", id}, {"decision", bad}}),
        std::string("Invalid decision: ") + bad);
    // An unknown id with a bad decision still reports the decision, which shows that the check
    // runs ahead of the look-up.
    EXPECT_EQ(
        error("agent_approve", {{"conversationId", "c"}, {"toolUseId", "nope"}, {"decision", bad}}),
        std::string("Invalid decision: ") + bad);
  }
  EXPECT_EQ(pending_permissions(), 1u);
  EXPECT_EQ(error("agent_approve",
                  {{"conversationId", "c"}, {"toolUseId", "nope"}, {"decision", "deny"}}),
            "No pending permission request for tool_use_id: nope");

  // Another conversation's id does not matter.
  EXPECT_TRUE(ok("agent_approve",
                 {{"conversationId", "other"}, {"toolUseId", id}, {"decision", "allow_always"}})
                  .is_null());
  // The entry is gone while `wait` is still alive, so the answer removed it and not the
  // destructor.
  EXPECT_EQ(pending_permissions(), 0u);
  EXPECT_EQ(
      error("agent_approve", {{"conversationId", "c"}, {"toolUseId", id}, {"decision", "deny"}}),
      "No pending permission request for tool_use_id: " + id);
  // The answer was stored before this call, so the wait returns without blocking. Default tokens
  // can never be stopped.
  auto answered = wait.wait({}, {});
  EXPECT_EQ(answered.kind, AnswerWait::Kind::Answered);
  EXPECT_EQ(answered.answer, "allow_always");
}

TEST_F(AgentAnswersTest, RespondAskDeliversTheTextEvenEmpty) {
  const std::string id = new_ask_id();
  EXPECT_EQ(id.size(), 40u);
  EXPECT_TRUE(id.starts_with("ask_"));
  PendingAnswer<PendingAgentAsk> wait(state_, state_->pending_agent_asks, id);
  // The answer is taken by a waiter on another thread.
  auto waiter = std::async(std::launch::async, [&] { return wait.wait({}, {}); });
  // Gives the waiter time to block first. The result is the same if it hasn't, since the channel
  // keeps the answer.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ok("agent_respond_ask", {{"askId", id}, {"answer", ""}}).is_null());
  auto answered = waiter.get();
  EXPECT_EQ(answered.kind, AnswerWait::Kind::Answered);
  EXPECT_EQ(answered.answer, "");
  EXPECT_EQ(error("agent_respond_ask", {{"askId", id}, {"answer", "x"}}),
            "No pending ask request for ask_id: " + id);
  // A missing answer differs from an empty one: it is refused while the arguments are read, before
  // the used-up id is looked up.
  EXPECT_EQ(error("agent_respond_ask", {{"askId", id}}),
            "invalid args `answer` for command `agent_respond_ask`: command agent_respond_ask "
            "missing required key answer");
}

TEST_F(AgentAnswersTest, AnEntryWhoseWaiterIsGoneFailsClosedAndIsRemoved) {
  {
    auto channel = new_answer_channel();
    auto entry = std::make_shared<PendingAgentPermission>();
    entry->sender = std::move(channel.sender);
    // The map's copy of the pointer keeps the sender alive past this block, while the receivers
    // die with their channels.
    state_->pending_agent_permissions.with([&](auto& map) { map["perm_x"] = entry; });
    auto ask = std::make_shared<PendingAgentAsk>();
    auto ask_channel = new_answer_channel();
    ask->sender = std::move(ask_channel.sender);
    state_->pending_agent_asks.with([&](auto& map) { map["ask_x"] = ask; });
  }  // both receivers dropped
  EXPECT_EQ(error("agent_approve",
                  {{"conversationId", "c"}, {"toolUseId", "perm_x"}, {"decision", "allow_once"}}),
            "Permission channel closed");
  EXPECT_EQ(error("agent_respond_ask", {{"askId", "ask_x"}, {"answer", "a"}}),
            "Ask user channel closed");
  // A failed send does not put the entry back, so a second try would find no pending request.
  EXPECT_EQ(pending_permissions(), 0u);
  EXPECT_EQ(pending_asks(), 0u);
}

TEST_F(AgentAnswersTest, AWaitThatEndsUnansweredRemovesItsEntry) {
  std::stop_source cancel;
  std::stop_source abandon;
  {
    PendingAnswer<PendingAgentAsk> wait(state_, state_->pending_agent_asks, "ask_1");
    EXPECT_EQ(pending_asks(), 1u);
    // Declared after `wait`, so it is joined before the parked entry's owner is destroyed.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(50ms);
      abandon.request_stop();
    });
    EXPECT_EQ(wait.wait(cancel.get_token(), abandon.get_token()).kind, AnswerWait::Kind::Abandoned);
  }
  EXPECT_EQ(pending_asks(), 0u);
  EXPECT_EQ(error("agent_respond_ask", {{"askId", "ask_1"}, {"answer", "late"}}),
            "No pending ask request for ask_id: ask_1");

  // Cancellation wins over abandonment, a stop over a ready answer.
  cancel.request_stop();
  PendingAnswer<PendingAgentPermission> wait(state_, state_->pending_agent_permissions, "perm_1");
  // Holds the entry itself, because a wait on a stopped token takes it out of the registry at
  // once.
  auto entry = state_->pending_agent_permissions.with([](auto& map) { return map["perm_1"]; });
  EXPECT_TRUE(entry->sender->send("allow_once"));
  // Three outcomes are ready here: `abandon` was stopped above, `cancel` just now, and the answer
  // is stored. The send returned true, yet the wait reports the cancellation.
  EXPECT_EQ(wait.wait(cancel.get_token(), abandon.get_token()).kind, AnswerWait::Kind::Cancelled);
  // The cancelled wait left the stored answer untouched, so a second wait without stops still
  // receives it.
  EXPECT_EQ(wait.wait({}, {}).answer, "allow_once");

  // A sender dropped unsent closes the wait.
  auto channel = new_answer_channel();
  channel.sender.reset();
  EXPECT_EQ(channel.receiver.wait({}, {}).kind, AnswerWait::Kind::Closed);
}

}  // namespace
}  // namespace tarsk::app
