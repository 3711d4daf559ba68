/*
 * Runs whole prompt turns over a migrated test database: runtime events go into a forwarder, a
 * hand-made outcome goes to the turn worker, and the checks read the stored rows and the recorded
 * interface events. Forwarder and worker share one transcript and one tool-call table, so what the
 * first gathers the second settles and stores. A fixture test sends its events first and calls
 * finish once they are all sent, since finish closes the event channel and runs the worker on the
 * test's own thread. When finish returns, rows and events can be read without waiting. The last
 * two tests need no worker: one drives the forwarder directly, the other checks plain functions.
 */
#include "app/commands/acp/acp_turn_worker.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/acp/acp_event_forwarder.hpp"
#include "app/commands/acp/acp_events.hpp"
#include "app/commands/acp/acp_transcript.hpp"
#include "base/json/parse.hpp"
#include "core/repo/acp/acp_message_store.hpp"
#include "core/repo/acp/acp_workspace_store.hpp"
#include "core/testing/migrated_database.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

namespace ev = acp::events;
using Json = base::json::Json;
using std::nullopt;

// A forwarder and a turn worker over a migrated database, the turn's events
// sent by the test and its outcome handed over by hand.
class AcpTurnTest : public ::testing::Test {
 protected:
  // Builds the state of a turn whose prompt is under way: a project, a thread, an empty assistant
  // message with status "streaming" and a running forwarder. The forwarder comes last because it
  // needs both ids and the pool.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db_.open());
    app_.events = &sink_;
    auto conn = db_.pool().acquire();
    ASSERT_TRUE(conn);
    auto project = core::create_project_record(**conn, "p", "/tmp", "project");
    ASSERT_TRUE(project);
    auto thread = core::create_thread_record(**conn, project->id, "agent", "t");
    ASSERT_TRUE(thread);
    thread_id_ = thread->id;
    auto message = core::insert_acp_message(**conn, thread_id_, "assistant", "", "streaming",
                                            nullopt, nullopt);
    ASSERT_TRUE(message);
    message_id_ = message->id;
    // Starting from "running" shows that a later "idle" or "error" was written by the turn's end
    // and was not there from the start.
    db_.exec("UPDATE acp_threads SET runtime_status = 'running' WHERE id = '" + thread_id_ + "'");
    auto [tx, rx] = base::sync::fifo<acp::RuntimeEvent>();
    // The fixture keeps the sending end and the forwarder owns the receiving one, so the test
    // decides when the stream of events ends.
    events_ = std::move(tx);
    forwarder_ = spawn_forwarder(
        {app_, thread_id_, message_id_, std::move(rx), transcript_, tools_, db_.pool()});
  }

  // A failed assertion returns from this helper only; the calling test goes on and fails at its
  // own checks.
  void send(acp::RuntimeEvent event) { ASSERT_TRUE(events_.send(std::move(event))); }
  // Ends the forwarder and gives the worker `result` (none: the session
  // worker went away).
  void finish(std::optional<acp::TurnResult> result) {
    auto [tx, rx] = base::sync::oneshot<acp::TurnResult>();
    if (result) {
      ASSERT_TRUE(tx.send(std::move(*result)));
    }
    // Drops the sender in both cases. When nothing was sent, the worker sees a channel closed
    // without a value, which is how a vanished session worker looks to it.
    tx = {};
    // Ends the event stream, so the forwarder handles what is queued and finishes. The worker
    // waits for the forwarder and would not return while this sender was open.
    events_ = {};
    // The ticket has a null runtime and a made-up binding id: these tests look at rows and events,
    // not at live sessions.
    TurnWorkerContext ctx{app_,
                          std::move(forwarder_),
                          thread_id_,
                          transcript_,
                          std::chrono::steady_clock::now(),
                          tools_,
                          db_.pool(),
                          message_id_,
                          TurnTicket{thread_id_, "binding", nullptr, std::move(rx)}};
    run_turn_worker(std::move(ctx));
  }
  // The fixed session id "agent-session" is what the first test finds again in the thread's
  // acp_session_id.
  static acp::TurnResult completion(std::string stop_reason) {
    return acp::TurnOutcome{"agent-session", std::move(stop_reason), {}};
  }
  // SQL NULL comes back as the text 'NULL', so an unset column shows up in a failed comparison.
  std::string column(const std::string& table, const std::string& name, const std::string& id) {
    return db_.value("SELECT coalesce(" + name + ", 'NULL') FROM " + table + " WHERE id = '" + id +
                     "'");
  }
  // Joins the text events in the order they were sent, giving what the interface has shown. The
  // stored content may differ: an error is appended to it, and a plan's status is rewritten in it.
  std::string streamed() {
    std::string out;
    for (const auto& e : sink_.named(kAcpStreamTextEvent))
      out += base::json::parse(e.payload)->at("text");
    return out;
  }
  // Of use only after finish, since the worker writes this column at the end of the turn.
  Json meta() { return *base::json::parse(column("acp_messages", "meta_json", message_id_)); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : sink_.events()) out.push_back(e.name);
    return out;
  }

  // Members are destroyed in reverse order, so the forwarder task goes before the sink, the handle
  // and the database it works with.
  core::db_testing::TestDatabase db_;
  platform::RecordingEventSink sink_;
  AppHandle app_;
  std::string thread_id_, message_id_;
  acp::EventSender events_;
  // Handed to both the forwarder and the worker. A test that runs several turns has to replace
  // this and the table, or the next turn starts with the old text and calls.
  std::shared_ptr<TurnTranscript> transcript_ = std::make_shared<TurnTranscript>();
  std::shared_ptr<ToolCallTable> tools_ = std::make_shared<ToolCallTable>();
  TurnTask forwarder_;
};

TEST_F(AcpTurnTest, ThoughtsTextAndToolCallsAreStreamedAndStored) {
  send(ev::AgentThought{"a"});
  send(ev::AgentThought{"b"});
  send(ev::AgentText{"c"});
  send(ev::AgentThought{"d"});
  send(ev::ToolCallStarted{"t1", "Run tests", "execute", "in_progress",
                           Json{{"rawInput", {{"command", "make"}}}}});
  // The same id again: nothing appended, the record merged, its order kept.
  send(ev::ToolCallStarted{"t1", nullopt, nullopt, nullopt, Json{{"rawOutput", "done"}}});
  // An update for an id that was not started still makes a record, but no element in the text.
  // Having neither title nor kind, it gets the name "tool"; its status is final already and keeps
  // its spelling.
  send(ev::ToolCallUpdated{"t2", "Completed", Json::object()});
  // The content replaces the earlier "done" as the output of t1, so the stored output is the
  // indented form of [1].
  send(ev::ToolCallUpdated{"t1", nullopt, Json{{"content", Json::array({1})}}});
  send(ev::AgentThought{"e"});
  finish(completion("EndTurn"));

  const std::string element =
      tool_call_element("t1", message_id_, "Run tests", "execute", Json::object());
  // Thoughts "a" and "b" share one block, and text or an element closes it with a blank line after
  // it. The last block is closed by the end of the turn and gets a single newline. The element of
  // t1 appears once although its start came twice.
  const std::string expected =
      "<think>\nab\n</think>\n\nc<think>\nd\n</think>\n\n" + element + "<think>\ne\n</think>\n";
  EXPECT_EQ(streamed(), expected);
  EXPECT_EQ(column("acp_messages", "content", message_id_), expected);
  EXPECT_EQ(column("acp_messages", "status", message_id_), "done");
  EXPECT_EQ(column("acp_threads", "runtime_status", thread_id_), "idle");
  EXPECT_EQ(column("acp_threads", "acp_session_id", thread_id_), "agent-session");

  const Json stored = meta();
  ASSERT_EQ(stored.at("toolCalls").size(), 2u);
  const Json& t1 = stored["toolCalls"][0];
  // t1 was still "in_progress" when the turn ended. "EndTurn" does not contain "cancel", so the
  // open call is settled as "error". The name is the kind "execute", not the title "Run tests".
  EXPECT_EQ(
      base::json::compact(t1),
      R"({"toolCallId":"t1","toolName":"execute","status":"error","input":"{\n  \"command\": \"make\"\n}","output":"[\n  1\n]",)"
      R"("approvalStatus":null,"approvalOptionId":null,"approvalOptionKind":null,"approvalLabel":null})");
  EXPECT_EQ(stored["toolCalls"][1]["toolName"], "tool");
  EXPECT_EQ(stored["toolCalls"][1]["status"], "Completed");
  EXPECT_EQ(stored.begin().key(), "duration_ms");

  const auto done = sink_.named(kAcpDoneEvent);
  ASSERT_EQ(done.size(), 1u);
  const Json payload = *base::json::parse(done[0].payload);
  EXPECT_EQ(payload["stopReason"], "EndTurn");
  EXPECT_EQ(payload["text"], expected);
  EXPECT_EQ(payload["durationMs"], stored["duration_ms"]);
  // The done event is the last of all, so an interface that reads the rows on receiving it finds
  // their final state.
  EXPECT_EQ(names().back(), "acp-done");
  // Events are not merged as the text is: both starts of t1 are sent on, as are the updates of t2
  // and t1.
  EXPECT_EQ(sink_.named(kAcpToolCallEvent).size(), 2u);
  EXPECT_EQ(sink_.named(kAcpToolCallUpdateEvent).size(), 2u);
}

// One element per tool call id, kept by the ids written: text that happens
// to hold an element's attribute hides nothing.
TEST_F(AcpTurnTest, TextNamingAToolCallIdHidesNoElement) {
  send(ev::AgentText{"see id=\"t9\""});
  send(ev::ToolCallStarted{"t9", "Run", nullopt, nullopt, Json::object()});
  send(ev::ToolCallStarted{"t9", "Run", nullopt, nullopt, Json::object()});
  finish(completion("EndTurn"));
  EXPECT_EQ(column("acp_messages", "content", message_id_),
            "see id=\"t9\"" + tool_call_element("t9", message_id_, "Run", nullopt, Json::object()));
}

// "Cancelled" contains "cancel" when case is ignored, so the open call becomes "cancelled". The
// turn itself still counts as completed: the message is "done" and the thread "idle".
TEST_F(AcpTurnTest, ACancelledCompletionSettlesOpenToolCallsAsCancelled) {
  send(ev::ToolCallStarted{"t1", "x", nullopt, "in_progress", Json::object()});
  finish(completion("Cancelled"));
  EXPECT_EQ(meta()["toolCalls"][0]["status"], "cancelled");
  // No kind was given, so the title serves as the name.
  EXPECT_EQ(meta()["toolCalls"][0]["toolName"], "x");
  EXPECT_EQ(column("acp_messages", "status", message_id_), "done");
  EXPECT_EQ(column("acp_threads", "runtime_status", thread_id_), "idle");
}

// The text received before the failure is kept, with the error after a blank line. The event
// carries the bare error as its message and the whole stored content as its text.
TEST_F(AcpTurnTest, FailuresStoreTheErrorAfterTheTranscript) {
  send(ev::AgentText{"partial"});
  finish(acp::TurnResult(std::unexpected(std::string("session/prompt failed: boom"))));
  EXPECT_EQ(column("acp_messages", "content", message_id_),
            "partial\n\nError: session/prompt failed: boom");
  EXPECT_EQ(column("acp_messages", "status", message_id_), "error");
  EXPECT_EQ(column("acp_threads", "runtime_status", thread_id_), "error");
  const auto errors = sink_.named(kAcpErrorEvent);
  ASSERT_EQ(errors.size(), 1u);
  const Json payload = *base::json::parse(errors[0].payload);
  EXPECT_EQ(payload["message"], "session/prompt failed: boom");
  EXPECT_EQ(payload["text"], "partial\n\nError: session/prompt failed: boom");
  // A turn without tool calls stores an empty list, so readers need no case for a missing key.
  EXPECT_EQ(meta()["toolCalls"], Json::array());
}

// With an empty transcript the error stands alone, without the blank line that would part it from
// earlier text.
TEST_F(AcpTurnTest, AWorkerGoneWithoutAnswerIsAFailure) {
  finish(nullopt);
  EXPECT_EQ(column("acp_messages", "content", message_id_), "Error: agent session worker exited");
  const Json payload = *base::json::parse(sink_.named(kAcpErrorEvent).at(0).payload);
  EXPECT_EQ(payload["message"], "agent session worker exited");
}

// With the message row gone, the final store finds nothing to update. The interface then gets an
// error event with the streamed text in place of the done event, although the agent had completed.
TEST_F(AcpTurnTest, AStoringFailureOfACompletionIsReported) {
  db_.exec("DELETE FROM acp_messages");
  send(ev::AgentText{"hi"});
  finish(completion("EndTurn"));
  const Json payload = *base::json::parse(sink_.named(kAcpErrorEvent).at(0).payload);
  EXPECT_EQ(payload["message"],
            "Failed to persist ACP response: Not found: ACP message " + message_id_);
  EXPECT_EQ(payload["text"], "hi");
  EXPECT_TRUE(sink_.named(kAcpDoneEvent).empty());
}

// Past its bound (here 1 MiB) a turn is cut: the event that would pass it
// and every later text, tool call and plan are dropped, an open thought is
// closed, and the turn is stored as failed with the bound's error whatever
// the agent answered (a completion, or a failure such as the end of an agent
// that did not stop). Text and tool-call records count alike.
TEST_F(AcpTurnTest, ATurnPastItsBoundIsCutAndStoredAsFailed) {
  // The sizes are chosen so that only the sum passes the bound: 600 KiB of text and 300 KiB of
  // tool input make 900 KiB, below 1024, and 200 KiB more make 1100.
  constexpr std::size_t kBound = 1 << 20;
  const std::string big(600 << 10, 'a');
  const std::string input(300 << 10, 'i');
  const std::string overflow(200 << 10, 'o');
  const struct {
    const char* what;
    acp::RuntimeEvent passing;
    acp::TurnResult result;
  } cases[] = {
      {"text", ev::AgentText{overflow}, completion("EndTurn")},
      {"tool output", ev::ToolCallUpdated{"t1", "completed", Json{{"rawOutput", overflow}}},
       std::unexpected(std::string("session/prompt failed: the agent process exited"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The messages of SetUp and of the case before are closed first, so the new row is the
    // thread's only streaming message.
    db_.exec("UPDATE acp_messages SET status = 'done'");
    auto conn = db_.pool().acquire();
    ASSERT_TRUE(conn);
    message_id_ =
        core::insert_acp_message(**conn, thread_id_, "assistant", "", "streaming", nullopt, nullopt)
            ->id;
    db_.exec("UPDATE acp_threads SET runtime_status = 'running' WHERE id = '" + thread_id_ + "'");
    auto [tx, rx] = base::sync::fifo<acp::RuntimeEvent>();
    // Replacing the sender drops the one from SetUp, which lets the first forwarder end before its
    // task is replaced below.
    events_ = std::move(tx);
    // This forwarder gets the small bound explicitly; the other fixture tests leave the argument
    // out.
    forwarder_ = spawn_forwarder({app_, thread_id_, message_id_, std::move(rx), transcript_, tools_,
                                  db_.pool(), nullptr, kBound});
    send(ev::AgentText{big});
    send(ev::ToolCallStarted{"t1", "Run", "execute", "in_progress", Json{{"rawInput", input}}});
    send(ev::AgentThought{"th"});
    send(c.passing);
    send(ev::AgentText{"late"});
    send(ev::ToolCallStarted{"t2", "Late", nullopt, nullopt, Json::object()});
    send(ev::PlanUpdated{Json{{"entries", Json::array()}}});
    // Status messages are not cut: one sent after the bound was passed still reaches the
    // interface.
    send(ev::StatusMessage{"tarsk:sending-prompt"});
    finish(c.result);

    const std::string limit = "The reply passed the limit of 1 MiB of text and was stopped";
    // Everything before the passing event stays whole, and the open thought is closed by the cut.
    // Neither the passing event nor "late" leaves a trace.
    const std::string kept =
        big + tool_call_element("t1", message_id_, "Run", "execute", Json::object()) +
        "<think>\nth\n</think>\n";
    EXPECT_EQ(streamed(), kept);
    EXPECT_EQ(column("acp_messages", "content", message_id_), kept + "\n\nError: " + limit);
    EXPECT_EQ(column("acp_messages", "status", message_id_), "error");
    EXPECT_EQ(column("acp_threads", "runtime_status", thread_id_), "error");
    const auto errors = sink_.named(kAcpErrorEvent);
    ASSERT_EQ(errors.size(), 1u);
    // In the second case the agent failed with a text of its own, yet the bound's error is the one
    // reported.
    EXPECT_EQ(base::json::parse(errors[0].payload)->at("message"), limit);
    EXPECT_TRUE(sink_.named(kAcpDoneEvent).empty());
    EXPECT_EQ(sink_.named(kAcpToolCallEvent).size(), 1u);
    EXPECT_TRUE(sink_.named(kAcpToolCallUpdateEvent).empty());
    EXPECT_TRUE(sink_.named(kAcpPlanEvent).empty());
    EXPECT_EQ(sink_.named(kAcpStatusEvent).size(), 1u);
    ASSERT_EQ(meta()["toolCalls"].size(), 1u);
    // An event that would pass the bound is dropped as a whole, not shortened, so the output in
    // the second case stays null.
    EXPECT_EQ(meta()["toolCalls"][0]["output"], nullptr);
    // The loop reuses the fixture, so the sink, transcript and table are renewed; the counts of
    // one above hold for each case by itself.
    sink_.clear();
    transcript_ = std::make_shared<TurnTranscript>();
    tools_ = std::make_shared<ToolCallTable>();
  }
}

// The plan review p1 lives in the text as an element, while the closings q1 to q5 each make a
// tool-call record without any start event before them.
TEST_F(AcpTurnTest, InteractionsDecideApprovalsAndPlanStatus) {
  using Kind = acp::InteractionKind;
  using Reason = acp::InteractionCloseReason;
  send(ev::AgentThought{"thinking"});
  send(ev::InteractionRequested{
      "p1", Kind::PlanReview, nullopt, nullopt, Json{{"plan", "Step"}}, {}});
  // The repeated request adds no second element, but both requests are sent to the interface.
  send(ev::InteractionRequested{
      "p1", Kind::PlanReview, nullopt, nullopt, Json{{"plan", "Step"}}, {}});
  send(ev::InteractionClosed{"p1", Kind::PlanReview, nullopt, Reason::Selected, "Implement_Plan",
                             nullopt, nullopt});
  // This permission and the next share the option id "o" and differ in kind, given once as
  // "AllowOnce" and once as "reject_once", so both spellings are covered.
  send(ev::InteractionClosed{"q1", Kind::Permission, "allow", Reason::Selected, "o", "AllowOnce",
                             "Allow"});
  send(ev::InteractionClosed{"q2", Kind::Permission, "deny", Reason::Selected, "o", "reject_once",
                             "No"});
  send(ev::InteractionClosed{"q3", Kind::Permission, "late", Reason::Expired, nullopt, nullopt,
                             nullopt});
  // With an empty label the output is built from the option, "tarsk:questionnaire:accepted"; the
  // next one has a label, and that becomes the output.
  send(ev::InteractionClosed{"q4", Kind::Questionnaire, "ask", Reason::Selected, "accepted",
                             nullopt, ""});
  send(ev::InteractionClosed{"q5", Kind::Questionnaire, "named", Reason::Selected, "accepted",
                             nullopt, "Yes"});
  send(ev::StatusMessage{"tarsk:sending-prompt"});
  finish(completion("EndTurn"));

  std::string element = plan_review_element("p1", message_id_, nullopt, Json{{"plan", "Step"}});
  // The streamed text still says "pending", because closing the review rewrites the transcript
  // without sending text again. Only the stored content shows "approved".
  EXPECT_EQ(streamed(), "<think>\nthinking\n</think>\n\n" + element);
  // Seven is the length of "pending"; just the status inside the element is exchanged.
  element.replace(element.find("pending"), 7, "approved");
  EXPECT_EQ(column("acp_messages", "content", message_id_),
            "<think>\nthinking\n</think>\n\n" + element);
  EXPECT_EQ(sink_.named(kAcpPermissionRequestEvent).size(), 2u);

  const Json calls = meta()["toolCalls"];
  ASSERT_EQ(calls.size(), 5u);
  // An unknown id gives a null value, so a missing record shows as a failed comparison.
  auto by_id = [&](const std::string& id) {
    for (const auto& c : calls)
      if (c["toolCallId"] == id) return c;
    return Json();
  };
  EXPECT_EQ(by_id("allow")["approvalStatus"], "approved");
  EXPECT_EQ(by_id("allow")["status"], "error");  // "queued", never finished
  EXPECT_EQ(by_id("allow")["approvalLabel"], "Allow");
  EXPECT_EQ(by_id("deny")["approvalStatus"], "denied");
  // A denied or expired call will not run, so it is "cancelled" at once and the end of the turn
  // leaves it alone.
  EXPECT_EQ(by_id("deny")["status"], "cancelled");
  EXPECT_EQ(by_id("late")["approvalStatus"], "expired");
  EXPECT_EQ(by_id("late")["status"], "cancelled");
  EXPECT_EQ(by_id("ask")["output"], "tarsk:questionnaire:accepted");
  EXPECT_EQ(by_id("named")["output"], "Yes");
  EXPECT_EQ(sink_.named(kAcpStatusEvent).at(0).payload,
            R"({"threadId":")" + thread_id_ + R"(","message":"tarsk:sending-prompt"})");
}

TEST(AcpPlanStatus, FromTheClosingOfAReview) {
  using Reason = acp::InteractionCloseReason;
  // The rows show which input wins. A known option beats the reason, so Cancelled with "approve"
  // is "approved", but Expired beats the option. An unknown option that was selected counts as
  // approval, and letter case does not matter.
  const struct {
    Reason reason;
    std::optional<std::string> option;
    std::string expected;
  } cases[] = {
      {Reason::Selected, "Implement_Plan", "approved"},
      {Reason::Selected, "revise-plan", "cancelled"},
      {Reason::Cancelled, nullopt, "abandoned"},
      {Reason::Expired, "approve", "expired"},
      {Reason::Selected, "other", "approved"},
      {Reason::Cancelled, "approve", "approved"},
      {Reason::Selected, "ABANDON", "abandoned"},
  };
  for (const auto& c : cases) {
    core::db_testing::TestDatabase db;
    ASSERT_NO_FATAL_FAILURE(db.open());
    auto transcript = std::make_shared<TurnTranscript>();
    auto [tx, rx] = base::sync::fifo<acp::RuntimeEvent>();
    ASSERT_TRUE(tx.send(ev::InteractionRequested{
        "p", acp::InteractionKind::PlanReview, nullopt, nullopt, Json::object(), {}}));
    ASSERT_TRUE(tx.send(ev::InteractionClosed{"p", acp::InteractionKind::PlanReview, nullopt,
                                              c.reason, c.option, nullopt, nullopt}));
    // Both events are queued and the sender is dropped before the forwarder runs on this thread;
    // with the sender open the call would not return.
    tx = {};
    // No rows exist for "th" and "m" and the handle is empty, so the transcript is the only result
    // to look at.
    forward_session_events({AppHandle{}, "th", "m", std::move(rx), transcript,
                            std::make_shared<ToolCallTable>(), db.pool()});
    EXPECT_NE(transcript->text.find("status=\"" + c.expected + "\""), std::string::npos)
        << c.expected;
  }
}

// Both spellings of "cancelled" count as final. An empty status does not, so a call without one is
// still settled at the end of its turn.
TEST(AcpToolStatus, TerminalStatusesIgnoreAsciiCase) {
  for (auto status : {"error", "FAILED", "success", "canceled", "Completed", "cancelled"})
    EXPECT_TRUE(is_terminal_tool_status(status)) << status;
  for (auto status : {"in_progress", "pending", "queued", "running", ""})
    EXPECT_FALSE(is_terminal_tool_status(status)) << status;
  EXPECT_EQ(turn_metadata_json(1520, {}), R"({"duration_ms":1520,"toolCalls":[]})");
}

}  // namespace
}  // namespace tarsk::app
