// The hand-over of a prompt to a binding's session worker, against the
// scripted SDK agent (scenario prompt-turns): one attempt, a worker found
// gone once (a fresh binding takes the prompt) and twice, and a binding
// that changes under the key during both attempts.

#include "app/commands/acp/acp_prompt_submission.hpp"

#include <gtest/gtest.h>

#include "acp-client/testing/agent_harness.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;

// Each test starts with a live session under the key "thread" in its own runtime. events_ holds
// the receiving end for the latest submission.
class AcpPromptSubmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but GoogleTest still runs TearDown, so shutdown has to
    // cope with a runtime that has no session.
    if (!acp::testing::acp_sdk_folder())
      GTEST_SKIP() << "the ACP SDK is not installed (scripts/setup)";
    agent_ = acp::testing::sdk_agent("prompt-turns");
    // This receiver ends with SetUp, so the events of the first start are not among those that
    // statuses() returns.
    auto [tx, rx] = base::sync::fifo<acp::RuntimeEvent>();
    ASSERT_TRUE(
        acp::ensure_live_session(*runtime_, "thread", agent_, "/tmp", {}, false, std::nullopt, tx));
  }
  void TearDown() override { runtime_->shutdown(); }

  // Each call replaces events_, so a test that submits twice can read only the channel of the
  // second submission afterwards.
  PromptSubmission submission(const std::string& text) {
    auto [tx, rx] = base::sync::fifo<acp::RuntimeEvent>();
    events_.emplace(std::move(rx));
    return PromptSubmission{runtime_, "thread", agent_,       "/tmp",        {}, false,
                            text,     {},       std::nullopt, std::move(tx), {}};
  }
  std::string binding() { return acp::require_live_process(*runtime_, "thread")->binding_id(); }
  // The binding's worker is made to have gone: its request channel closed.
  static void close_worker(const acp::AgentProcess& handle) {
    // The new receiver is destroyed when this function returns. The binding is then left with a
    // sender that has no receiver, and the next send on it fails as if the worker had ended.
    auto [tx, rx] = base::sync::fifo<acp::PromptTurnRequest>();
    handle.binding()->prompt_tx = std::move(tx);
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    // try_recv does not wait, so this drains only what is already queued; call it once the turn's
    // outcome has arrived. Events of other kinds are dropped.
    while (auto event = events_->try_recv())
      if (auto* status = std::get_if<acp::events::StatusMessage>(&*event))
        out.push_back(status->text);
    return out;
  }

  std::shared_ptr<acp::AcpRuntime> runtime_ = std::make_shared<acp::AcpRuntime>();
  acp::ConfiguredAgent agent_;
  std::optional<acp::EventReceiver> events_;
};

TEST_F(AcpPromptSubmissionTest, OneAttemptQueuesTheTurn) {
  const auto handle = *acp::require_live_process(*runtime_, "thread");
  // The test compares with this earlier count, not with a fixed number, so it does not depend on
  // where the counter starts.
  const std::uint64_t before = handle.binding()->started_turns->load();
  auto ticket = submit_prompt(submission("thoughts"));
  ASSERT_TRUE(ticket) << ticket.error();
  EXPECT_EQ(handle.binding()->started_turns->load(), before + 1);
  EXPECT_EQ(ticket->binding_id, handle.binding_id());
  auto outcome = ticket->outcome.recv(base::sync::Wait::within(60s));
  // There are two layers to check: whether a reply arrived within the time limit, and whether that
  // reply holds a finished turn or an error.
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->stop_reason, "EndTurn");

  // A prompt in flight refuses the next and leaves the state alone.
  handle.route().set_prompt(acp::PromptState::Prompting);
  auto refused = submit_prompt(submission("thoughts"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "an ACP prompt is already running for this thread");
  EXPECT_EQ(handle.route().prompt(), acp::PromptState::Prompting);
  handle.route().set_prompt(acp::PromptState::Idle);
}

TEST_F(AcpPromptSubmissionTest, AWorkerGoneOnceIsReplacedByAFreshBinding) {
  const std::string first = binding();
  auto s = submission("thoughts");
  s.after_lookup_for_testing = [](int attempt, const acp::AgentProcess& handle) {
    // Only the first binding is broken. Attempt 0 fails to send, submit_prompt binds again, and
    // attempt 1 finds a worker that still receives.
    if (attempt == 0) close_worker(handle);
  };
  auto ticket = submit_prompt(s);
  ASSERT_TRUE(ticket) << ticket.error();
  EXPECT_NE(ticket->binding_id, first);
  // The ticket has to name the binding now under the key, not just one that differs from the
  // first.
  EXPECT_EQ(binding(), ticket->binding_id);
  auto outcome = ticket->outcome.recv(base::sync::Wait::within(60s));
  ASSERT_TRUE(outcome && *outcome);
  // The fresh binding's start reaches the turn's channel.
  const auto seen = statuses();
  // This must stop the test when it fails, because the next lines index the first two entries.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "tarsk:using-shared-agent") << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[1], "tarsk:agent-ready") << ::testing::PrintToString(seen);
}

TEST_F(AcpPromptSubmissionTest, AWorkerGoneTwiceFails) {
  auto s = submission("thoughts");
  std::vector<std::string> closed;
  // The hook captures closed by reference and runs inside submit_prompt, so the vector must
  // outlive that call.
  s.after_lookup_for_testing = [&](int, const acp::AgentProcess& handle) {
    closed.push_back(handle.binding_id());
    close_worker(handle);
  };
  auto ticket = submit_prompt(s);
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), "agent session worker is closed");
  ASSERT_EQ(closed.size(), 2u);
  // Different ids show that a new process was bound between the attempts, and that the dead one
  // was not tried again.
  EXPECT_NE(closed[0], closed[1]);
  EXPECT_FALSE(acp::has_logical_session(*runtime_, "thread"));  // both detached
}

TEST_F(AcpPromptSubmissionTest, ABindingChangedDuringBothAttemptsFails) {
  auto [tx, rx] = base::sync::fifo<acp::RuntimeEvent>();
  // The second session supplies a real binding with another id, which the hook can put under
  // "thread".
  ASSERT_TRUE(
      acp::ensure_live_session(*runtime_, "other", agent_, "/tmp", {}, false, std::nullopt, tx));
  const auto original = *acp::require_live_process(*runtime_, "thread");
  const auto other = *acp::require_live_process(*runtime_, "other");
  auto s = submission("thoughts");
  // Each attempt finds the other binding under the key once it has looked.
  s.after_lookup_for_testing = [&](int, const acp::AgentProcess& handle) {
    // The hook may take this mutex because attempt does not hold it at that point; calling the
    // hook inside the locked check would deadlock.
    std::lock_guard lock(runtime_->session_processes_mutex);
    // Attempt 0 looks up original and then finds other under the key; attempt 1 looks up other and
    // then finds original. The ids differ both times, so both attempts end as Changed.
    runtime_->session_processes["thread"] =
        handle.binding_id() == original.binding_id() ? other : original;
  };
  const std::uint64_t before = original.binding()->started_turns->load();
  auto ticket = submit_prompt(s);
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), "ACP session process changed while scheduling the prompt");
  // The change is noticed before the prompt gate, so neither the turn counter nor the prompt state
  // of the original has moved.
  EXPECT_EQ(original.binding()->started_turns->load(), before);
  EXPECT_EQ(original.route().prompt(), acp::PromptState::Idle);
  // The guard is released at the end of the test body, before TearDown shuts the runtime down.
  std::lock_guard lock(runtime_->session_processes_mutex);
  runtime_->session_processes["thread"] = original;
}

}  // namespace
}  // namespace tarsk::app
