/*
 * Runs finalize_agent_run against a database seeded with one conversation, one session and one
 * message, then reads the columns back with SQL. Each test takes a baseline input from run(),
 * changes the fields it is about and hands it to finalize(), which also checks that the
 * conversation's admission is gone. The seeded values are easy to tell from written ones, so a
 * test can show both what a run changed and what it left alone.
 */
#include "app/commands/agent/agent_lifecycle.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/testing/command_fixture.hpp"

namespace tarsk::app {
namespace {

// Expected texts put two newlines before this marker and one after it, so it must match what the
// content step appends.
const std::string kMarker = "<!-- tarsk-stream-error -->";

class AgentFinalizationTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function; the wrapper makes this
    // one stop too, before it uses the database.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    // The totals start at 10 tokens and cost 0.5, so the sums expected below include them. The
    // text 'then' as a timestamp makes a rewritten updated_at easy to detect.
    db_.exec(R"(
      INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at)
        VALUES ('c', 't', 'm', 'p', 1, 1);
      INSERT INTO agent_sessions (id, conversation_id, cwd, permission_mode, runtime_status,
          sdk_context_json, sdk_context_backup_json, total_tokens, total_cost_usd, created_at, updated_at)
        VALUES ('s', 'c', '/w', 'default', 'running', 'old', 'bak', 10, 0.5, 'then', 'then');
      INSERT INTO messages (id, conversation_id, role, content, status, token_count, created_at)
        VALUES ('m', 'c', 'assistant', 'partial text', 'partial', 4, 1);
    )");
  }

  // Begins a real run on conversation "c", so finalize() has an admission to release. A test that
  // calls this again must finish the previous run first, as the loop over the cases does.
  AgentRunFinalization run(std::optional<std::string> error = std::nullopt) {
    AgentRunFinalization run;
    auto admission = begin_conversation_run(state_, "c", "run-1", std::string("run-1"),
                                            ConversationRunMode::agent);
    // EXPECT is used because a fatal ASSERT needs a function returning void. The check on the next
    // line keeps a refused admission from being dereferenced.
    EXPECT_TRUE(admission);
    if (admission) run.admission = std::move(*admission);
    run.assistant_message_id = "m";
    run.session_id = "s";
    run.error = std::move(error);
    return run;
  }

  AgentRunEnd finalize(AgentRunFinalization run) {
    auto end = finalize_agent_run(std::move(run), db_.pool());
    EXPECT_FALSE(get_conversation_run(*state_, "c")) << "admission still held";
    return end;
  }

  // There is no WHERE clause: this relies on the table holding a single message.
  std::string message() { return db_.value("SELECT status || '|' || content FROM messages"); }
};

TEST_F(AgentFinalizationTest, OutcomeFollowsErrorAndCancellation) {
  // The near misses "Agent cancelled." and "agent cancelled" show that the cancel text must match
  // exactly, including case and punctuation. The rows with a real error and cancel_requested set
  // show that the error wins.
  const struct {
    std::optional<std::string> error;
    bool cancel_requested;
    StreamOutcome outcome;
    std::optional<std::string> error_text;
    std::string message;
  } cases[] = {
      {std::nullopt, false, StreamOutcome::complete, std::nullopt, "complete|partial text"},
      {std::string(""), false, StreamOutcome::complete, std::nullopt, "complete|partial text"},
      {std::string(""), true, StreamOutcome::cancelled, std::nullopt, "partial|partial text"},
      {std::string("Agent cancelled"), false, StreamOutcome::cancelled, std::nullopt,
       "partial|partial text"},
      {std::string("Agent cancelled."), false, StreamOutcome::error, "Agent cancelled.",
       "error|partial text\n\n" + kMarker + "\nAgent cancelled."},
      {std::string("agent cancelled"), true, StreamOutcome::error, "agent cancelled",
       "error|partial text\n\n" + kMarker + "\nagent cancelled"},
      {std::string("boom"), true, StreamOutcome::error, "boom",
       "error|partial text\n\n" + kMarker + "\nboom"},
  };
  for (const auto& c : cases) {
    // Puts the message back before each case; otherwise the marker appended by one case would be
    // part of the next one's text.
    db_.exec("UPDATE messages SET content = 'partial text', status = 'partial'");
    auto r = run(c.error);
    r.cancel_requested = c.cancel_requested;
    auto end = finalize(std::move(r));
    EXPECT_EQ(end.outcome, c.outcome) << c.error.value_or("<none>");
    EXPECT_EQ(end.error, c.error_text) << c.error.value_or("<none>");
    EXPECT_EQ(message(), c.message) << c.error.value_or("<none>");
  }
  EXPECT_EQ(db_.value("SELECT runtime_status FROM agent_sessions"), "idle");
}

TEST_F(AgentFinalizationTest, CompleteRunStoresContextTotalsAndTokens) {
  auto r = run();
  r.final_content = "final answer";
  r.engine_messages =
      std::vector<cadrel::EngineMessage>{cadrel::text_message(cadrel::ApiRole::User, "hello"),
                                         cadrel::text_message(cadrel::ApiRole::Assistant, "Hi.")};
  r.prompt_ids = PromptIds{std::string("u1")};
  r.usage = AgentRunUsage{30, 12};
  r.cost_usd = 0.25;
  auto end = finalize(std::move(r));
  EXPECT_EQ(end.outcome, StreamOutcome::complete);
  EXPECT_EQ(end.error, std::nullopt);
  // The tokens are 10 stored + 30 + 12 = 52 and the cost is 0.5 + 0.25 = 0.75. The 1 is the result
  // of the SQL comparison, meaning updated_at changed, while cwd, the backup context and
  // created_at keep their seeded values.
  EXPECT_EQ(
      db_.value("SELECT runtime_status || '|' || total_tokens || '|' || total_cost_usd || '|' "
                "|| cwd || '|' || sdk_context_backup_json || '|' || (updated_at <> 'then') "
                "|| '|' || created_at FROM agent_sessions"),
      "idle|52|0.75|/w|bak|1|then");
  // The one prompt id goes to the one user message; the assistant entry carries no such field.
  EXPECT_EQ(
      db_.value("SELECT sdk_context_json FROM agent_sessions"),
      R"([{"role":"user","content":[{"type":"text","text":"hello"}],"tarsk_user_message_id":"u1"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"Hi."}]}])");
  // token_count keeps its seeded 4, since the token step sets only the prompt and completion
  // columns.
  EXPECT_EQ(db_.value("SELECT status || '|' || content || '|' || prompt_tokens || '|' || "
                      "completion_tokens || '|' || token_count FROM messages"),
            "complete|final answer|30|12|4");
}

TEST_F(AgentFinalizationTest, KeptContextAndAbsentUsageLeaveThoseColumns) {
  auto r = run();
  // The history is present though empty, so it is keep_stored_context that stops it from replacing
  // 'old'.
  r.engine_messages = std::vector<cadrel::EngineMessage>{};
  r.keep_stored_context = true;
  auto end = finalize(std::move(r));
  EXPECT_EQ(end.outcome, StreamOutcome::complete);
  EXPECT_EQ(db_.value("SELECT sdk_context_json || '|' || total_tokens FROM agent_sessions"),
            "old|10");
  // quote() turns SQL NULL into the text NULL; joining a bare NULL with || would make the whole
  // result NULL.
  EXPECT_EQ(
      db_.value("SELECT quote(prompt_tokens) || '|' || quote(completion_tokens) FROM messages"),
      "NULL|NULL");
}

TEST_F(AgentFinalizationTest, TokenTotalStopsAtThe32BitLimit) {
  // This leaves room for 647 more tokens below 2147483647, so the 1000 input tokens alone would
  // pass the limit. The message's own count is not held to that limit.
  db_.exec("UPDATE agent_sessions SET total_tokens = 2147483000");
  auto r = run();
  r.usage = AgentRunUsage{1000, 5'000'000'000ull};
  EXPECT_EQ(finalize(std::move(r)).outcome, StreamOutcome::complete);
  EXPECT_EQ(db_.value("SELECT total_tokens FROM agent_sessions"), "2147483647");
  EXPECT_EQ(db_.value("SELECT completion_tokens FROM messages"), "5000000000");
}

TEST_F(AgentFinalizationTest, IdMismatchKeepsTheContextAndJoinsTheFailure) {
  auto r = run("model failed");
  r.engine_messages =
      std::vector<cadrel::EngineMessage>{cadrel::text_message(cadrel::ApiRole::User, "a"),
                                         cadrel::text_message(cadrel::ApiRole::User, "b"),
                                         cadrel::text_message(cadrel::ApiRole::User, "c")};
  // Two ids for three user messages make the serialisation fail, while the run already has an
  // error of its own.
  r.prompt_ids = PromptIds{std::string("1"), std::string("2")};
  r.usage = AgentRunUsage{1, 1};
  auto end = finalize(std::move(r));
  // The run's own error comes first and the storage failure follows after "; ".
  const std::string expected =
      "model failed; Failed to serialize Agent context: Agent context does not match its user "
      "message identifiers";
  EXPECT_EQ(end.outcome, StreamOutcome::error);
  EXPECT_EQ(end.error, expected);
  // Only the context write is dropped: the session still goes idle and its total becomes 10 + 1 +
  // 1 = 12.
  EXPECT_EQ(db_.value("SELECT sdk_context_json || '|' || runtime_status || '|' || total_tokens "
                      "FROM agent_sessions"),
            "old|idle|12");
  EXPECT_EQ(message(), "error|partial text\n\n" + kMarker + "\n" + expected);
}

TEST_F(AgentFinalizationTest, MissingSessionTurnsACompleteRunIntoAnError) {
  // With no session row, step 3 fails before the content step, so the failure text still gets into
  // the message after "answer".
  db_.exec("DELETE FROM agent_sessions");
  auto r = run();
  r.final_content = "answer";
  auto end = finalize(std::move(r));
  const std::string expected = "Failed to save Agent session: Not found: AgentSession s";
  EXPECT_EQ(end.outcome, StreamOutcome::error);
  EXPECT_EQ(end.error, expected);
  EXPECT_EQ(message(), "error|answer\n\n" + kMarker + "\n" + expected);
}

TEST_F(AgentFinalizationTest, MissingMessageFailsEachMessageStep) {
  db_.exec("DELETE FROM messages");
  auto r = run("boom");
  r.usage = AgentRunUsage{1, 2};
  auto end = finalize(std::move(r));
  EXPECT_EQ(end.outcome, StreamOutcome::error);
  // There is no content failure in the list: with no final content and a failed read, there is
  // nothing to write, so that step is skipped. The usage, read and status steps each report the
  // missing row.
  EXPECT_EQ(end.error,
            "boom; Failed to save Agent usage: Not found: Message m; Failed to read Agent "
            "message: Not found: Message m; Failed to save Agent message status: Not found: "
            "Message m");
  // The session is still settled.
  EXPECT_EQ(db_.value("SELECT runtime_status || '|' || total_tokens FROM agent_sessions"),
            "idle|13");
}

// Without an id the token, content and status steps are skipped, so the cancelled outcome is seen
// only in the returned value, while the session still goes idle.
TEST_F(AgentFinalizationTest, WithoutAMessageOnlyTheSessionIsWritten) {
  auto r = run();
  r.assistant_message_id.reset();
  r.cancel_requested = true;
  auto end = finalize(std::move(r));
  EXPECT_EQ(end.outcome, StreamOutcome::cancelled);
  EXPECT_EQ(message(), "partial|partial text");
  EXPECT_EQ(db_.value("SELECT runtime_status FROM agent_sessions"), "idle");
}

}  // namespace
}  // namespace tarsk::app
