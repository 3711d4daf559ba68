/*
 * Drives agent_run_task from start to end against a scripted model client and checks what the run
 * leaves behind: the events it emitted and the rows it wrote. Each test queues the model's
 * answers, calls run(), which returns only once the task has ended, and then reads events_ and the
 * fixture database. The seeded rows and the ids that run() fills in have to agree, because the
 * checks look the same rows up again. The timing tests put a delaying sink in front of the
 * recorder to hold up the run's own thread at a chosen event.
 */
#include "app/commands/agent/agent_run_task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "app/commands/turns/conversation_runs.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/parse.hpp"
#include "cadrel-kit/testing/scripted.hpp"
#include "core/types/content_markers.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;
using cadrel::testing::ScriptedApiClient;

// run() sets this as the request context's key, and the failing provider script quotes it, so
// finding it in an event or a row means redaction missed a path.
constexpr std::string_view kSecret = "sk-unit-secret-77";

// Records every event and holds the emitting thread a while on one of them,
// as a busy machine holds the run's thread between two messages.
class DelayingEventSink final : public platform::EventSink {
 public:
  // The inner sink is held by reference and must outlive this one; slow_event has to match the
  // event name exactly.
  DelayingEventSink(platform::RecordingEventSink& inner, std::string slow_event,
                    std::chrono::milliseconds delay)
      : inner_(inner), slow_event_(std::move(slow_event)), delay_(delay) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // The sleep comes before the forward and on the caller's thread, so the run can't read its
    // next message until the delay is over. Other events pass straight through.
    if (event == slow_event_) std::this_thread::sleep_for(delay_);
    inner_.emit(event, payload);
  }
  void emit_to(std::string_view window, std::string_view event,
               const nlohmann::ordered_json& payload) override {
    // Events aimed at one window are never delayed, whatever their name.
    inner_.emit_to(window, event, payload);
  }

 private:
  platform::RecordingEventSink& inner_;
  std::string slow_event_;
  std::chrono::milliseconds delay_;
};

// One run of the task over a scripted engine, in a conversation "c1" with
// its user message "u1", assistant message "a1" and agent session.
class AgentRunTaskTest : public command_testing::CommandTest {
 protected:
  // The base fixture goes first because app_, db_ and state_ come from it; if it fails fatally,
  // the inserts are not tried.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    app_.events = &events_;
    db_.exec(
        "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at, "
        "message_count) VALUES ('c1', 'T', 'm', 'p', 1000, 1000, 2)");
    // The reply starts empty and 'partial', so a later "complete" or "error" can only have been
    // written by the run.
    db_.exec(
        "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at, "
        "version_index, is_active, status) VALUES ('u1', 'c1', 'user', 'q', '[]', 1000, 0, 1, "
        "'complete'), ('a1', 'c1', 'assistant', '', '[]', 1001, 0, 1, 'partial')");
    db_.exec("UPDATE messages SET parent_message_id = 'u1' WHERE id = 'a1'");
    // The session id must equal the one run() passes as session_id. It is seeded as 'running' so
    // that reading "idle" afterwards shows the run changed it.
    db_.exec(
        "INSERT INTO agent_sessions (id, conversation_id, permission_mode, runtime_status, "
        "total_tokens, total_cost_usd, created_at, updated_at) VALUES "
        "('0b0c7a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b', 'c1', 'default', 'running', 0, 0, "
        "'2026-01-01 00:00:00', '2026-01-01 00:00:00')");
  }

  // Blocks until the run is over. The default stop_source is a fresh one that nobody stops; a test
  // that cancels passes its own, and copies of a stop_source share one stop state.
  void run(std::shared_ptr<ScriptedApiClient> client,
           std::vector<std::shared_ptr<cadrel::Tool>> tools = {}, std::stop_source cancel = {}) {
    cadrel::AgentOptions options;
    options.client = std::move(client);
    auto map = std::make_shared<cadrel::ToolMap>();
    for (auto& tool : tools) cadrel::register_tool(*map, std::move(tool));
    options.tools = map;
    options.cwd = db_.dir().path().string();
    AgentRunTaskInput input;
    input.agent = std::make_unique<cadrel::Agent>(std::move(options));
    auto admission =
        begin_conversation_run(state_, "c1", "r1", std::nullopt, ConversationRunMode::agent);
    // A failed assertion here leaves run() only, not the test that called it, whose own checks
    // then fail for lack of events.
    ASSERT_TRUE(admission.has_value());
    input.admission = std::move(*admission);
    // The guard and the admission name the same conversation and run, "c1" and "r1", as do the
    // input's own ids below.
    input.run_guard = AgentRunGuard(app_, state_->active_agent_runs, "c1", "r1");
    input.app = app_;
    input.conversation_id = "c1";
    input.run_id = "r1";
    input.stream_id = "s1";
    input.cancel = cancel;
    input.engine_prompt = "q";
    input.turn_text = "q";
    input.assistant_message_id = "a1";
    input.user_message_id = "u1";
    // The cell and assistant_message_id both name the seeded row "a1".
    input.assistant_cell = std::make_shared<AssistantMessageIdCell>("a1");
    input.session_id = "0b0c7a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
    input.prompt_ids = {std::optional<std::string>("u1")};
    input.state = state_;
    input.settings = core::AppSettings::defaults();
    input.request_context.api_key = std::string(kSecret);
    // Fields not set above keep their defaults: title_eligible is false, so no title is requested,
    // and the journal is null, which the task accepts.
    agent_run_task(std::move(input));
  }

  // Decodes the recorded payloads and keeps the order of emission, which the tool order check
  // relies on.
  std::vector<std::pair<std::string, Json>> events() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : events_.events()) {
      out.emplace_back(e.name, base::json::parse(e.payload).value());
    }
    return out;
  }
  // Returns an empty list when no such event was emitted, so tests can check for absence; where
  // one is required they check the size or use at(0).
  std::vector<Json> named(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& [n, data] : events())
      if (n == name) out.push_back(data);
    return out;
  }

  platform::RecordingEventSink events_;
};

// The script sends no deltas, only a finished answer with one thinking and one text block. The
// task still has to produce one live event for each block, neither dropping nor repeating it.
TEST_F(AgentRunTaskTest, AProviderThatDoesNotStreamSendsEachBlockOnce) {
  auto client = std::make_shared<ScriptedApiClient>(true);
  client->push(cadrel::testing::tool_answer(
      {cadrel::ThinkingBlock{"plan", std::nullopt}, cadrel::TextBlock{"Hello"}},
      cadrel::Usage{4, 2, 0, 0}));
  run(client);
  const auto thinking = named("agent-stream-thinking");
  const auto text = named("agent-stream-text");
  ASSERT_EQ(thinking.size(), 1u);
  ASSERT_EQ(text.size(), 1u);
  // ordered_json compares objects in member order, so this pins the order of the keys as well as
  // their values.
  EXPECT_EQ(thinking[0], (Json{{"conversationId", "c1"},
                               {"runId", "r1"},
                               {"assistantMessageId", "a1"},
                               {"thinking", "plan"}}));
  EXPECT_EQ(text[0]["text"], "Hello");
  const auto done = named("agent-done");
  ASSERT_EQ(done.size(), 1u);
  // Thinking is stored inside its markup, then a blank line, then the text. The same string is
  // expected in the done event and in the message row.
  const std::string content = "<think data-tarsk=\"1\">\nplan\n</think>\n\nHello";
  // costUsd is copied from the event itself, which leaves the amount open while the other fields
  // stay fixed.
  EXPECT_EQ(done[0], (Json{{"conversationId", "c1"},
                           {"runId", "r1"},
                           {"assistantMessageId", "a1"},
                           {"text", content},
                           {"usage", {{"input_tokens", 4}, {"output_tokens", 2}}},
                           {"numTurns", 1},
                           {"costUsd", done[0]["costUsd"]}}));
  EXPECT_EQ(db_.value("SELECT status || '|' || content FROM messages WHERE id = 'a1'"),
            "complete|" + content);
  EXPECT_EQ(named("chat-stream-terminal").at(0)["outcome"], "complete");
  EXPECT_EQ(db_.value("SELECT runtime_status FROM agent_sessions"), "idle");
  EXPECT_TRUE(named("conversation-title-generating").empty());  // not a first exchange
}

// Text that had already streamed must survive a failure: it stays at the head of the stored reply,
// and the error follows under the marker.
TEST_F(AgentRunTaskTest, AnErrorAfterTextIsStoredUnderTheMarkerWithTheKeyRedacted) {
  auto client = std::make_shared<ScriptedApiClient>(true);
  // Sends one delta and then returns an error in place of an answer, so the run fails with
  // "Partial" already received.
  client->push([](const cadrel::ModelRequest&, const cadrel::SdkSender& events,
                  std::stop_token) -> cadrel::ApiResult {
    events.send(cadrel::sdk::TextDelta{"Partial"});
    return std::unexpected(
        cadrel::ApiError::authentication("Invalid key: Bearer " + std::string(kSecret)));
  });
  run(client);
  const auto failed = named("agent-error");
  ASSERT_EQ(failed.size(), 1u);
  const std::string message = failed[0]["message"];
  // Both checks are needed: the placeholder shows that the message was kept, and the missing key
  // shows that it was redacted.
  EXPECT_NE(message.find("[REDACTED]"), std::string::npos) << message;
  EXPECT_EQ(message.find(kSecret), std::string::npos);
  EXPECT_TRUE(named("agent-done").empty());
  EXPECT_EQ(named("chat-stream-terminal").at(0)["outcome"], "error");
  // The stored reply is checked apart from the event, since the error text reaches the database as
  // well as the interface.
  const std::string stored = db_.value("SELECT content FROM messages WHERE id = 'a1'");
  EXPECT_TRUE(stored.starts_with("Partial")) << stored;
  EXPECT_NE(stored.find(core::kStreamErrorMarker), std::string::npos);
  EXPECT_EQ(stored.find(kSecret), std::string::npos);
  EXPECT_EQ(db_.value("SELECT status FROM messages WHERE id = 'a1'"), "error");
}

TEST_F(AgentRunTaskTest, StagesRetriesAndRateLimitsReachTheInterface) {
  auto client = std::make_shared<ScriptedApiClient>(true);
  // The three stages cover a first attempt without a wait, a second attempt with a 500 ms wait,
  // and a stage name that should not reach the interface.
  client->push([](const cadrel::ModelRequest&, const cadrel::SdkSender& events,
                  std::stop_token) -> cadrel::ApiResult {
    events.send(cadrel::sdk::Stage{"waiting_model", 1, std::nullopt});
    events.send(cadrel::sdk::Stage{"streaming", 2, 500});
    events.send(cadrel::sdk::Stage{"thinking_hard", std::nullopt, std::nullopt});
    events.send(cadrel::sdk::RateLimit{1500, "slow down"});
    return cadrel::testing::text_answer("ok");
  });
  run(client);
  std::vector<std::string> statuses;
  for (const auto& status : named("agent-status")) {
    if (status.contains("stage")) {
      statuses.push_back(status["stage"]);
    } else if (status.contains("retryAttempt")) {
      statuses.push_back("retry " + std::to_string(status["retryAttempt"].get<int>()) + " " +
                         std::to_string(status["retryWaitMs"].get<int>()));
    }
  }
  // "preparing_context" is not in the script, so it comes from the run itself. "waiting_model"
  // passes as a stage, attempt 2 with its 500 ms wait becomes a retry, and "thinking_hard" leaves
  // no entry.
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"preparing_context", "waiting_model", "retry 2 500"}));
  EXPECT_EQ(named("agent-rate-limit"),
            (std::vector<Json>{
                {{"conversationId", "c1"}, {"retryAfterMs", 1500}, {"message", "slow down"}}}));
}

TEST_F(AgentRunTaskTest, ToolCallsAreMarkedUpRecordedAndTheirOutputPreviewed) {
  // The tool returns as many 'x' characters as its input n asks for, which lets the calls sit on
  // either side of the preview limit.
  auto probe = std::make_shared<cadrel::testing::ScriptedTool>(
      "Probe", false, [](const cadrel::Json& input, const cadrel::ToolContext&) {
        return cadrel::ToolResult::text(std::string(input["n"].get<std::size_t>(), 'x'));
      });
  auto client = std::make_shared<ScriptedApiClient>(true);
  // Both calls are in one answer, so they belong to the same turn. The second answer holds no call
  // and ends the run.
  client->push(cadrel::testing::tool_answer(
      {cadrel::TextBlock{"Probing"}, cadrel::testing::tool_use("t1", "Probe", {{"n", 501}}),
       cadrel::testing::tool_use("t2", "Probe", {{"n", 500}})}));
  client->push(cadrel::testing::text_answer("done"));
  run(client, {probe});
  const auto uses = named("agent-tool-use");
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_EQ(uses[0]["toolUseId"], "t1");
  EXPECT_EQ(uses[1]["toolUseId"], "t2");
  EXPECT_EQ(uses[0]["input"], (Json{{"n", 501}}));
  // The execution id ties three things together: the live event, the tool_executions row and the
  // id attribute in the stored markup.
  const std::string row1 = uses[0]["executionId"];
  const std::string row2 = uses[1]["executionId"];
  // With n = 501 the preview keeps 500 characters and adds an ellipsis. SQLite's length counts
  // characters, not bytes, so that makes 501, and substr from position 500 gives the last x and
  // the ellipsis. With n = 500 the output is kept whole.
  EXPECT_EQ(db_.value("SELECT status || '|' || server_id || '|' || length(output_preview) || '|' "
                      "|| substr(output_preview, 500) FROM tool_executions WHERE id = '" +
                      row1 + "'"),
            "success|__agent_sdk__|501|x…");
  EXPECT_EQ(
      db_.value("SELECT length(output_preview) FROM tool_executions WHERE id = '" + row2 + "'"),
      "500");
  // The markup of both calls follows the turn's text, and the answer the
  // next turn.
  const std::string stored = db_.value("SELECT content FROM messages WHERE id = 'a1'");
  const std::string call1 = "<tool-call data-tarsk=\"1\" id=\"" + row1 + "\" name=\"Probe\">";
  const std::string call2 = "<tool-call data-tarsk=\"1\" id=\"" + row2 + "\" name=\"Probe\">";
  EXPECT_TRUE(stored.starts_with("Probing\n\n" + call1)) << stored;
  EXPECT_LT(stored.find(call1), stored.find(call2));
  EXPECT_TRUE(stored.ends_with("done")) << stored;
  // Tool events in the order the engine ran them.
  std::vector<std::string> order;
  // Both calls are announced before either starts, and the results come back in call order.
  for (const auto& [name, data] : events()) {
    if (name.starts_with("agent-tool-"))
      order.push_back(name + " " + std::string(data["toolUseId"]));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"agent-tool-use t1", "agent-tool-use t2",
                                             "agent-tool-start t1", "agent-tool-start t2",
                                             "agent-tool-result t1", "agent-tool-result t2"}));
}

// A run cancelled while a call runs closes the call's row as cancelled, with
// its duration, and its reply says which call was cancelled; a call that
// had finished keeps its own outcome.
TEST_F(AgentRunTaskTest, ACallsDurationCountsFromItsStartHoweverLateTheRunSeesIt) {
  // The run's thread takes 100 ms over the call's start event: the call has
  // ended by the time the run reads that it began.
  DelayingEventSink late(events_, "agent-tool-start", std::chrono::milliseconds(100));
  // run() copies app_ into its input, so the sink must be swapped before the call. It is put back
  // afterwards because late is local to the test and app_ would keep a pointer to it.
  app_.events = &late;
  auto tool = std::make_shared<cadrel::testing::ScriptedTool>(
      "Slow", false, [](const cadrel::Json&, const cadrel::ToolContext&) {
        // 30 ms is well under the sink's 100 ms, so the call is over about 70 ms before the run's
        // thread moves on. A duration counted from when that thread saw the start would come out
        // near zero.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return cadrel::ToolResult::text("ok");
      });
  auto client = std::make_shared<ScriptedApiClient>(true);
  client->push(cadrel::testing::tool_answer({cadrel::testing::tool_use("t1", "Slow", {})}));
  client->push(cadrel::testing::text_answer("done"));
  run(client, {tool});
  app_.events = &events_;

  EXPECT_EQ(db_.value("SELECT status FROM tool_executions WHERE tool_name = 'Slow'"), "success");
  // sleep_for never wakes early, so 30 is a firm lower bound; there is no upper one because a
  // loaded machine may take longer.
  EXPECT_GE(
      std::stoll(db_.value("SELECT duration_ms FROM tool_executions WHERE tool_name = 'Slow'")),
      30);
}

TEST_F(AgentRunTaskTest, ACancelDuringAToolCallClosesItsRowAndTheReplySaysSo) {
  // The run's thread is slow to see the call's start, as on a busy machine.
  DelayingEventSink late(events_, "agent-tool-start", std::chrono::milliseconds(100));
  app_.events = &late;
  std::stop_source cancel;
  auto quick = std::make_shared<cadrel::testing::ScriptedTool>(
      "Quick", false, [](const cadrel::Json&, const cadrel::ToolContext&) {
        return cadrel::ToolResult::text("ok");
      });
  // The captured copy shares its stop state with the source given to run(), so the tool itself can
  // play the user's cancel at a known moment.
  auto slow = std::make_shared<cadrel::testing::ScriptedTool>(
      "Slow", false, [cancel](const cadrel::Json&, const cadrel::ToolContext& context) mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        cancel.request_stop();  // the user's cancel, while the call runs
        // Waits until the cancel has travelled through the run to the tool's own token; if it were
        // not passed on, the test would hang here. The extra 50 ms then makes the result arrive
        // well after the cancel.
        while (!context.abort.stop_requested())
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return cadrel::ToolResult::text("too late");
      });
  auto client = std::make_shared<ScriptedApiClient>(true);
  // One call per answer: Quick has finished in its own turn before Slow begins, so the cancel
  // finds only Slow running. The last answer must not reach the reply.
  client->push(cadrel::testing::tool_answer({cadrel::testing::tool_use("t1", "Quick", {})}));
  client->push(cadrel::testing::tool_answer({cadrel::testing::tool_use("t2", "Slow", {})}));
  client->push(cadrel::testing::text_answer("never"));
  run(client, {quick, slow}, cancel);
  app_.events = &events_;

  // The final 1 of each entry means that a duration was stored. Quick keeps its success, and Slow
  // is cancelled although it did return a text in the end.
  EXPECT_EQ(db_.value("SELECT group_concat(tool_name || ':' || status || ':' || "
                      "(duration_ms IS NOT NULL), ',') FROM (SELECT * FROM tool_executions "
                      "ORDER BY tool_name)"),
            "Quick:success:1,Slow:cancelled:1");
  EXPECT_GE(
      std::stoll(db_.value("SELECT duration_ms FROM tool_executions WHERE tool_name = 'Slow'")),
      30);
  const std::string stored = db_.value("SELECT content FROM messages WHERE id = 'a1'");
  EXPECT_TRUE(stored.ends_with("\n\nCancelled while a tool call was running: Slow")) << stored;
  // A cancelled reply is left as 'partial', neither complete nor error. The row was seeded that
  // way, so it is the note above that proves the run wrote it.
  EXPECT_EQ(db_.value("SELECT status FROM messages WHERE id = 'a1'"), "partial");
  // The run above covers the wording for one call; this direct call covers the wording for
  // several.
  EXPECT_EQ(cancelled_tool_calls_note({"Bash", "Read"}),
            "\n\nCancelled while tool calls were running: Bash, Read");
}

}  // namespace
}  // namespace tarsk::app
