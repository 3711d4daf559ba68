// Prompt turns through a binding's session worker, against the scripted SDK
// agent; and the prompt's content rules.

#include "acp-client/runtime/prompt_turn.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "acp-client/runtime/acp_runtime.hpp"
#include "acp-client/testing/agent_harness.hpp"
#include "core/error.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::acp {
namespace {

using namespace std::chrono_literals;
using base::json::Json;

// The block helpers build one small block of each kind that check_prompt_blocks tells apart. Each
// returns its concrete type, which converts into the ContentBlock variant.
schema::ContentBlock text_block(std::string text) {
  schema::TextContent block;
  block.text = std::move(text);
  return block;
}
schema::ContentBlock image_block() {
  return schema::ImageContent{
      .annotations = {}, .data = "AAAA", .mime_type = "image/png", .uri = {}, .meta = {}};
}
schema::ContentBlock audio_block() {
  return schema::AudioContent{
      .annotations = {}, .data = "AAAA", .mime_type = "audio/wav", .meta = {}};
}
// Sets the name and uri alone. The dump in PromptParamsHoldOnlyTheSessionAndTheBlocks relies on
// this: members left unset must not appear in the JSON.
schema::ContentBlock link_block() {
  schema::ResourceLink block;
  block.name = "a.c";
  block.uri = "file:///a.c";
  return block;
}
schema::ContentBlock embedded_block() {
  schema::TextResourceContents contents;
  contents.text = "x";
  contents.uri = "file:///x";
  schema::EmbeddedResource block;
  block.resource = std::move(contents);
  return block;
}

// Feeds lists with zero, one or two refusable blocks to check_prompt_blocks and compares the exact
// message, so a change in wording or in checking order shows up here.
TEST(PromptContent, TheFirstRefusedBlockDecides) {
  struct Case {
    std::vector<schema::ContentBlock> blocks;
    // Whether the agent advertises image prompts. It matters for image blocks: a lone link passes
    // with false.
    bool image;
    std::string error;  // empty: accepted
  };
  // The third and fourth rows hold the same two blocks in opposite order, with images not
  // advertised. Both blocks would be refused, so the message shows which one was looked at first:
  // image first gives the image error, embedded first gives the embedded one.
  const std::vector<Case> cases = {
      {{}, true, "ACP prompt must contain text or an attachment"},
      {{text_block("hi"), audio_block()}, true, "Tarsk ACP audio prompts are not supported"},
      {{image_block(), embedded_block()},
       false,
       "ACP agent does not advertise image prompt capability"},
      {{embedded_block(), image_block()},
       false,
       "Tarsk ACP embedded resource prompts are not supported"},
      {{text_block("hi"), image_block(), link_block()}, true, ""},
      {{link_block()}, false, ""},
  };
  for (const auto& c : cases) {
    auto checked = check_prompt_blocks(c.blocks, c.image);
    // A passing check is mapped to the empty string, so one comparison covers accepted and refused
    // rows.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
}

TEST(PromptContent, PromptParamsHoldOnlyTheSessionAndTheBlocks) {
  // The comparison is on dumped text, so it fixes key order as well as content: "sessionId" comes
  // before "prompt", which sorted keys would reverse.
  const Json params = session_prompt_params("s-1", {text_block("hello"), link_block()});
  EXPECT_EQ(params.dump(), R"({"sessionId":"s-1","prompt":[{"type":"text","text":"hello"},)"
                           R"({"type":"resource_link","name":"a.c","uri":"file:///a.c"}]})");
  // A turn cancelled on the client's side says "cancelled" in lower case, while a "cancelled" stop
  // reason from the agent is renamed to "Cancelled" by stop_reason_name. Tests further down tell
  // the two apart by this spelling.
  EXPECT_EQ(cancelled_turn_outcome("s-1", {}).stop_reason, "cancelled");
}

TEST(PromptContent, StopReasonsAndPolicyNames) {
  for (auto [wire, name] :
       std::vector<std::pair<std::string, std::string>>{{"end_turn", "EndTurn"},
                                                        {"max_tokens", "MaxTokens"},
                                                        {"max_turn_requests", "MaxTurnRequests"},
                                                        {"refusal", "Refusal"},
                                                        {"cancelled", "Cancelled"}}) {
    EXPECT_EQ(stop_reason_name(wire), name);
  }
  // The mapping goes one way, from wire name to display name. A name that is already mapped is not
  // accepted a second time.
  EXPECT_EQ(stop_reason_name("EndTurn"), std::nullopt);
  // Case and the separators "-", "_" and space do not matter, and a prefix ending in "#", "/" or
  // ":" is skipped. For example, "session#Accept-Edits" is judged by "Accept-Edits".
  for (auto id : {"auto", "YOLO", "session#Accept-Edits", "x/dont_ask", "a:Full Access",
                  "bypassPermissions", "read-only", "auto_edit", "Unrestricted"}) {
    EXPECT_TRUE(is_permission_like_mode(id)) << id;
  }
  // The part after the separator decides, so "auto#plan" counts as "plan". The match covers the
  // whole part, so "autopilot" is not taken for "auto".
  for (auto id : {"default", "plan", "code", "auto#plan", "autopilot"})
    EXPECT_FALSE(is_permission_like_mode(id)) << id;
}

TEST(PromptContent, GrokPermissionUpdates) {
  EXPECT_EQ(grok_permission_update("default")->dump(),
            R"({"permission_mode":"ask","yolo_mode":false,"auto_mode":false})");
  EXPECT_EQ(grok_permission_update("auto")->dump(),
            R"({"permission_mode":"auto","yolo_mode":false,"auto_mode":true})");
  EXPECT_EQ(grok_permission_update("bypassPermissions")->dump(),
            R"({"permission_mode":"always-approve","yolo_mode":true,"auto_mode":false})");
  // Exact ids are needed here, unlike in is_permission_like_mode, which accepts "YOLO" in
  // capitals.
  EXPECT_EQ(grok_permission_update("Auto").error(), "unsupported Grok permission mode `Auto`");
}

// What one turn put on its events.
struct TurnEvents {
  // Status texts in order of arrival, for example "tarsk:sending-prompt".
  std::vector<std::string> statuses;
  std::vector<std::string> texts;
  // A list and not a single value, so that a turn reporting its end twice would be noticed.
  std::vector<events::TurnFinished> finished;
  // Counted but not entered in `order`, so order.back() speaks of statuses, texts and finishes
  // alone.
  int session_states = 0;
  // Statuses are entered by their own text, the other two kinds by a fixed word.
  std::vector<std::string> order;  // "text", "finished", …
};

// Fixture for turns against the SDK agent. live() opens a session, submit() queues a prompt,
// result_of() waits for its reply, and drain() then sorts the events that were queued by that
// time.
class PromptTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp keeps the test body from running; TearDown still runs.
    if (!testing::acp_sdk_folder())
      GTEST_SKIP() << "the ACP SDK test peer is not installed (scripts/setup)";
  }
  void TearDown() override {
    // The pointer is null after AClosedRequestChannelLetsQueuedTurnsFinish, which resets it. Tests
    // that have already shut the runtime down reach this as a second shutdown, so shutdown() has
    // to tolerate being called again.
    if (runtime_) runtime_->shutdown();
  }
  ConfiguredAgent agent(std::string flags) const {
    ConfiguredAgent spec = testing::sdk_agent("runtime");
    spec.id = "turns";
    spec.name = "turns";
    // All flags travel as one argument, separated by commas, such as "modeOption,setOption=error".
    // They go behind the arguments that sdk_agent already set.
    spec.args.push_back(std::move(flags));
    return spec;
  }
  // A live session of `key` with the agent, its binding.
  AgentProcess live(const std::string& key, const std::string& flags,
                    AcpRuntimeLimits limits = {}) {
    // This channel serves the opening only, and its receiver goes away on return. Each turn brings
    // its own channel through submit().
    auto [tx, rx] = base::sync::fifo<RuntimeEvent>();
    auto opened =
        ensure_live_session(*runtime_, key, agent(flags), "/tmp", limits, false, std::nullopt, tx);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one. After a failure the caller gets an empty AgentProcess.
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text);
    auto handle = require_live_process(*runtime_, key);
    EXPECT_TRUE(handle);
    return handle ? *handle : AgentProcess();
  }

  // The test's ends of one queued turn. The reply can be taken once; the events stay readable
  // after it.
  struct Submitted {
    base::sync::OneShotReceiver<TurnResult> reply;
    EventReceiver events;
    std::uint64_t turn;
  };
  // A prompt queued as the prompt command does: state 1, then the request.
  Submitted submit(const AgentProcess& handle,
                   std::vector<schema::ContentBlock> prompt = {text_block("hi")}) {
    // A fresh event channel for each turn keeps the events of two turns on one session apart.
    auto [events_tx, events_rx] = base::sync::fifo<RuntimeEvent>();
    auto [reply_tx, reply_rx] = base::sync::oneshot<TurnResult>();
    // fetch_add returns the value before the addition, so the + 1 gives this turn's own number:
    // with the counter at 0 the first turn is 1, the next one 2.
    const std::uint64_t turn = handle.binding()->started_turns->fetch_add(1) + 1;
    // Has to come before the send. The worker may pick the request up at once, and it refuses a
    // prompt whose route is not in the Starting state, as the "invalid ACP prompt state" case
    // shows.
    handle.route().set_prompt(PromptState::Starting);
    PromptTurnRequest request{std::move(prompt), std::nullopt, events_tx, turn,
                              std::move(reply_tx)};
    EXPECT_TRUE(handle.binding()->prompt_tx.send(std::move(request)));
    return Submitted{std::move(reply_rx), std::move(events_rx), turn};
  }
  // Takes the reply out of `submitted`, so call it once per turn. If nothing arrives within 60
  // seconds the test gets the error "no result" instead of hanging.
  static TurnResult result_of(Submitted& submitted) {
    auto result = submitted.reply.recv(base::sync::Wait::within(60s));
    if (!result) return std::unexpected(std::string("no result"));
    return std::move(*result);
  }
  // Does not wait: it reads what is queued now and stops at the first empty read. Call it after
  // result_of(), since the tests expect a turn's events to be queued before its result. Event
  // kinds without a branch here are dropped.
  static TurnEvents drain(EventReceiver& receiver) {
    TurnEvents out;
    while (auto event = receiver.try_recv()) {
      if (auto* status = std::get_if<events::StatusMessage>(&*event)) {
        out.statuses.push_back(status->text);
        out.order.push_back(status->text);
      } else if (auto* text = std::get_if<events::AgentText>(&*event)) {
        out.texts.push_back(text->text);
        out.order.push_back("text");
      } else if (auto* ended = std::get_if<events::TurnFinished>(&*event)) {
        out.finished.push_back(*ended);
        out.order.push_back("finished");
      } else if (std::holds_alternative<events::SessionStateChanged>(*event)) {
        ++out.session_states;
      }
    }
    return out;
  }
  // Waits, bounded, for an event that `fits`; the events before it are lost.
  template <typename Fits>
  static bool await_event(EventReceiver& receiver, Fits fits) {
    // The overall limit is kept apart from the 100 ms receive limit, so a stream of events that do
    // not fit cannot prolong the wait beyond about 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = receiver.recv(base::sync::Wait::within(100ms));
      if (event && fits(*event)) return true;
    }
    return false;
  }
  // The local half of a cancel: the route state, then the turn number for the worker. It sends
  // nothing to the agent itself; a test that wants session/cancel on the wire sends it separately.
  static void cancel(const AgentProcess& handle, std::uint64_t turn) {
    handle.route().set_prompt(PromptState::Cancelling);
    (void)handle.binding()->cancel_tx.send(turn);
  }

  // Held by pointer so that a test can drop the runtime early or put a new one in its place.
  std::shared_ptr<AcpRuntime> runtime_ = std::make_shared<AcpRuntime>();
};

TEST_F(PromptTurnTest, AnsweredTurnsEndWithTheAgentsStopReason) {
  for (auto [flag, name] :
       std::vector<std::pair<std::string, std::string>>{{"end_turn", "EndTurn"},
                                                        {"max_tokens", "MaxTokens"},
                                                        {"refusal", "Refusal"},
                                                        {"cancelled", "Cancelled"}}) {
    // A key of its own per stop reason gives each pass its own session with its own agent flag.
    const std::string key = "thread-" + flag;
    AgentProcess handle = live(key, "prompt=" + flag);
    auto submitted = submit(handle);
    TurnResult result = result_of(submitted);
    ASSERT_TRUE(result) << result.error();
    // For the "cancelled" flag this is "Cancelled" with a capital: the agent ended the turn and no
    // local cancel was involved.
    EXPECT_EQ(result->stop_reason, name);
    // value_or("?") turns a missing session id into a plain mismatch instead of an access to an
    // empty optional.
    EXPECT_EQ(result->acp_session_id,
              handle.route().session_state->state.acp_session_id.value_or("?"));
    TurnEvents events = drain(submitted.events);
    EXPECT_EQ(events.statuses, std::vector<std::string>{"tarsk:sending-prompt"});
    EXPECT_EQ(events.session_states, 1);
    ASSERT_EQ(events.finished.size(), 1u);
    EXPECT_EQ(events.finished[0].stop_reason, name);
    EXPECT_EQ(events.order.back(), "finished");
    // None of the checks from here on waits for anything, so the worker must have set the state,
    // both counters and the sink before it delivers the result.
    EXPECT_EQ(handle.route().prompt(), PromptState::Idle);
    EXPECT_EQ(handle.binding()->completed_turns->load(), submitted.turn);
    // The watch channel carries the number of the last completed turn, the same value as the
    // completed_turns counter.
    EXPECT_EQ(handle.binding()->turns_completed_rx.borrow(), submitted.turn);
    EXPECT_FALSE(handle.route().event_sink->copy()) << "the route is emptied after the turn";
  }
}

TEST_F(PromptTurnTest, EveryUpdateOfATurnComesBeforeItsResult) {
  AgentProcess handle = live("thread-updates", "updates=10");
  // The second round uses the same session. An update that arrived late from the first round would
  // show up as an extra chunk in the second.
  for (int round = 0; round < 2; ++round) {
    auto submitted = submit(handle);
    ASSERT_TRUE(result_of(submitted));
    TurnEvents events = drain(submitted.events);
    std::vector<std::string> expected;
    for (int i = 1; i <= 10; ++i) expected.push_back("chunk-" + std::to_string(i));
    // Equality of the whole list demands chunk-1 to chunk-10, each once and in order. A set or a
    // count would miss reordering.
    EXPECT_EQ(events.texts, expected);
    EXPECT_EQ(events.order.back(), "finished");
  }
}

TEST_F(PromptTurnTest, ACancelEndsTheTurnAsCancelledWhateverTheAgentAnswers) {
  // Stored before the turn: nothing reaches the agent.
  {
    AgentProcess handle = live("thread-early", "updates=1");
    auto [reply_tx, reply_rx] = base::sync::oneshot<TurnResult>();
    auto [events_tx, events_rx] = base::sync::fifo<RuntimeEvent>();
    handle.route().set_prompt(PromptState::Starting);
    // The cancel names turn 1 before that turn is queued, and the request below carries the same
    // number. This is why the request is built by hand: submit() would send the prompt before a
    // cancel could be stored.
    cancel(handle, 1);
    ASSERT_TRUE(handle.binding()->prompt_tx.send(
        PromptTurnRequest{{text_block("hi")}, std::nullopt, events_tx, 1, std::move(reply_tx)}));
    auto result = reply_rx.recv(base::sync::Wait::within(60s));
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->stop_reason, "cancelled");
    TurnEvents events = drain(events_rx);
    EXPECT_TRUE(events.texts.empty());
    // This status announces the dispatch, so its absence, together with the lack of texts, shows
    // that the turn ended before the prompt went out.
    EXPECT_TRUE(std::find(events.statuses.begin(), events.statuses.end(), "tarsk:sending-prompt") ==
                events.statuses.end());
    EXPECT_EQ(handle.route().prompt(), PromptState::Idle);
  }
  // While the answer is awaited: the agent's end_turn becomes "cancelled".
  {
    AgentProcess handle = live("thread-hold", "prompt=hold");
    auto submitted = submit(handle);
    // Without this wait the cancel could arrive before the dispatch and repeat the early case
    // above. The events read here are gone for a later drain().
    ASSERT_TRUE(await_event(submitted.events, [](const RuntimeEvent& e) {
      auto* status = std::get_if<events::StatusMessage>(&e);
      return status && status->text == "tarsk:sending-prompt";
    }));
    // As the cancel command does: under the dispatch lock, so that the
    // prompt has been sent before session/cancel follows it.
    {
      auto dispatch = handle.binding()->prompt_gate->lock();
      // The worker is told before the agent is. In the reverse order the agent's answer to
      // session/cancel could arrive while the worker still knew of no cancel, and the turn would
      // end with the agent's own stop reason.
      cancel(handle, submitted.turn);
      auto connection = require_connection(handle);
      ASSERT_TRUE(connection);
      Json params = Json::object();
      params["sessionId"] = *handle.route().session_state->state.acp_session_id;
      ASSERT_TRUE(connection->notify("session/cancel", params));
    }
    TurnResult result = result_of(submitted);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->stop_reason, "cancelled");
  }
  // While a permission question is open: the question is cancelled, the
  // agent answers, the turn ends as cancelled.
  {
    AgentProcess handle = live("thread-ask", "prompt=ask");
    auto submitted = submit(handle);
    // The turn has to be stopped at the open question, so the cancel waits for the request to show
    // up.
    ASSERT_TRUE(await_event(submitted.events, [](const RuntimeEvent& e) {
      return std::holds_alternative<events::InteractionRequested>(e);
    }));
    cancel(handle, submitted.turn);
    // Closing the binding's interactions is what releases the agent here: no session/cancel is
    // sent in this block, and the turn can end once the question has been answered as cancelled.
    runtime_->pending_interactions->close_session_interactions(handle.binding_id());
    TurnResult result = result_of(submitted);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->stop_reason, "cancelled");
    EXPECT_EQ(handle.route().prompt(), PromptState::Idle);
  }
}

TEST_F(PromptTurnTest, AForgottenSessionIsReplacedOnce) {
  AgentProcess handle = live("thread-unknown", "prompt=unknown");
  // A copy, taken before the turn, because the stored id is replaced during it.
  const std::string first = *handle.route().session_state->state.acp_session_id;
  auto submitted = submit(handle);
  TurnResult result = result_of(submitted);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stop_reason, "EndTurn");
  EXPECT_NE(result->acp_session_id, first);
  // The outcome carries the id twice, directly and in its session state. Both must name the new
  // session.
  EXPECT_EQ(result->acp_session_id, result->session_state.session_id);
  TurnEvents events = drain(submitted.events);
  // Although the prompt goes to the old and then to the new session, the user sees a single
  // sending status.
  EXPECT_EQ(std::count(events.statuses.begin(), events.statuses.end(), "tarsk:sending-prompt"), 1);
  EXPECT_EQ(std::count(events.statuses.begin(), events.statuses.end(), "tarsk:session-expired"), 1);
  // One more than in an ordinary turn, because the replacement session has a state of its own to
  // report.
  EXPECT_EQ(events.session_states, 2);

  AgentProcess again = live("thread-unknown-twice", "prompt=unknown2");
  auto twice = submit(again);
  // With "unknown2" the replacement session is rejected as well. A second replacement is not
  // tried, so the agent's error becomes the turn's result.
  TurnResult failed = result_of(twice);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("session/prompt failed: ")) << failed.error();
  EXPECT_NE(failed.error().find("Unknown Session"), std::string::npos) << failed.error();
  TurnEvents failed_events = drain(twice.events);
  ASSERT_EQ(failed_events.finished.size(), 1u);
  // A failed turn still reports its end once, with "error: " and the same text as the result in
  // place of a stop reason.
  EXPECT_EQ(failed_events.finished[0].stop_reason, "error: " + failed.error());
  EXPECT_EQ(again.route().prompt(), PromptState::Idle);
}

TEST_F(PromptTurnTest, PromptsTheAgentCannotTakeFailAfterTheSessionOpened) {
  AgentProcess handle = live("thread-refused", "");
  // An explicit empty list, since leaving the argument out would send the default text "hi".
  auto empty = submit(handle, {});
  EXPECT_EQ(result_of(empty).error(), "ACP prompt must contain text or an attachment");
  // The refusal comes after the session state has been reported, so the event is there even though
  // no prompt went out.
  EXPECT_EQ(drain(empty.events).session_states, 1);
  // The same session takes another request after a refused one, so a bad prompt does not stop the
  // worker.
  auto image = submit(handle, {image_block()});
  EXPECT_EQ(result_of(image).error(), "ACP agent does not advertise image prompt capability");
  // The state the prompt command did not set.
  auto [reply_tx, reply_rx] = base::sync::oneshot<TurnResult>();
  auto [events_tx, events_rx] = base::sync::fifo<RuntimeEvent>();
  // submit() would set Starting, so the request is queued by hand with the route left at Idle, the
  // state that the message prints as 0.
  handle.route().set_prompt(PromptState::Idle);
  ASSERT_TRUE(handle.binding()->prompt_tx.send(
      PromptTurnRequest{{text_block("hi")}, std::nullopt, events_tx, 9, std::move(reply_tx)}));
  auto result = reply_rx.recv(base::sync::Wait::within(60s));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), "invalid ACP prompt state `0` before dispatch");
}

TEST_F(PromptTurnTest, ADeadNotificationWorkerReplacesEveryResult) {
  AgentProcess handle = live("thread-worker", "");
  // Ends the notification worker while the process and its session stay up. The turn's updates
  // would pass through that worker, so its loss outranks whatever the prompt itself returned.
  handle.process()->worker.reset();
  auto submitted = submit(handle);
  EXPECT_EQ(result_of(submitted).error(), "ACP notification worker exited");
}

TEST_F(PromptTurnTest, AnAgentThatNeverStartsFailsEachQueuedRequestInTurn) {
  // Spawned and bound directly because live() waits for an open session, which "noinit" never
  // reaches. Binding returns before the agent is ready, so requests can already be queued.
  AgentProcess process =
      spawn_agent_process(agent("noinit"), false, {}, runtime_->pending_interactions);
  // The last argument limits the wait for initialize. 300 ms keeps the test short.
  AgentProcess handle = bind_process(process, agent("noinit"), false, "/tmp", {}, 300ms);
  auto first = submit(handle);
  auto second = submit(handle);
  EXPECT_EQ(result_of(first).error(), "agent initialize timed out");
  // The second request was queued behind the first and gets its own copy of the error instead of
  // being dropped with the queue.
  EXPECT_EQ(result_of(second).error(), "agent initialize timed out");
  // Failed turns count as completed too; otherwise anyone waiting for turn 2 to finish would wait
  // forever.
  EXPECT_EQ(handle.binding()->completed_turns->load(), second.turn);
}

TEST_F(PromptTurnTest, AClosedRequestChannelLetsQueuedTurnsFinish) {
  AgentProcess handle = live("thread-close", "updates=3");
  auto first = submit(handle);
  // Queued behind the first turn, so it may still be waiting when the runtime goes away.
  auto second = submit(handle);
  // Every handle but this one's request sender copies go with the runtime.
  runtime_->shutdown();
  runtime_.reset();
  // Gives up this test's own handle too, so that it does not keep the request channel open.
  handle = AgentProcess();
  // Each request still gets exactly one result (the turns may fail now that
  // the process has ended).
  EXPECT_TRUE(first.reply.recv(base::sync::Wait::within(60s)));
  // Checks only that a reply arrived. The TurnResult inside may hold an error.
  EXPECT_TRUE(second.reply.recv(base::sync::Wait::within(60s)));
}

// What the SDK agent will not route, against a raw NDJSON agent that logs
// every line the client writes.
class RawAgentTurnTest : public PromptTurnTest {
 protected:
  // Replaces the base check on purpose: the raw agent needs Python and not the SDK peer, so these
  // tests are not skipped when the peer is absent.
  void SetUp() override {}
  void TearDown() override {
    // Shutdown first, then the removal, so that an agent still running does not write to the log
    // after it was deleted.
    PromptTurnTest::TearDown();
    std::filesystem::remove(log_);
  }
  static std::string python() {
    // The fixed path is preferred; the bare name leaves the search to PATH.
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  }
  ConfiguredAgent raw_spec(const std::string& flags) const {
    ConfiguredAgent spec;
    spec.id = "raw";
    spec.name = "raw";
    spec.command = python();
    // The script takes its arguments by position: the log path, then the flags.
    spec.args = {tarsk::testing::source_dir() + "/tests/acp/raw_agent.py", log_, flags};
    return spec;
  }
  // Like live(), but with a choice of auto_approve. When `given` is set it is used whole and
  // `flags` is ignored.
  AgentProcess raw(const std::string& key, const std::string& flags, bool auto_approve,
                   std::optional<ConfiguredAgent> given = std::nullopt) {
    const ConfiguredAgent spec = given ? *given : raw_spec(flags);
    auto [tx, rx] = base::sync::fifo<RuntimeEvent>();
    auto opened =
        ensure_live_session(*runtime_, key, spec, "/tmp", {}, auto_approve, std::nullopt, tx);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text);
    auto handle = require_live_process(*runtime_, key);
    return handle ? *handle : AgentProcess();
  }
  // Reads the log afresh on each call. A log that does not exist gives an empty list, the same as
  // an agent that received nothing.
  std::vector<std::string> written() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The lines of `method`, in order.
  std::vector<std::string> lines_of(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& line : written()) {
      // The closing quote is part of the pattern, so "session/set_model" does not also match
      // "session/set_model_reasoning". The pattern has no space after the colon and so relies on
      // compact JSON.
      if (line.find("\"method\":\"" + method + "\"") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // The uuid gives each test its own log, so tests running at the same time do not mix their
  // lines.
  const std::string log_ =
      (std::filesystem::temp_directory_path() / ("raw-agent-" + core::new_uuid() + ".log"))
          .string();
};

TEST_F(RawAgentTurnTest, GrokLearnsThePermissionModeBeforeEachTurnsPrompt) {
  for (bool auto_approve : {false, true}) {
    AgentProcess handle = raw(auto_approve ? "grok-yolo" : "grok-ask", "grok", auto_approve);
    for (int round = 0; round < 2; ++round) {
      auto submitted = submit(handle);
      TurnResult result = result_of(submitted);
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->stop_reason, "EndTurn");
    }
    // The log is read after the agent has gone, so no line can still be on its way.
    runtime_->shutdown();
    const std::string params =
        auto_approve
            ? R"("params":{"permission_mode":"always-approve","yolo_mode":true,"auto_mode":false})"
            : R"("params":{"permission_mode":"ask","yolo_mode":false,"auto_mode":false})";
    const auto updates = lines_of("_x.ai/yolo_mode_changed");
    // The mode does not change between the two rounds, yet it is sent both times.
    ASSERT_EQ(updates.size(), 2u) << "once per turn";
    for (const auto& line : updates) {
      EXPECT_NE(line.find(params), std::string::npos) << line;
      EXPECT_EQ(line.find("sessionId"), std::string::npos) << line;
      // In JSON-RPC a message without an id is a notification, so no answer is awaited before the
      // prompt follows.
      EXPECT_EQ(line.find("\"id\""), std::string::npos) << "a notification: " << line;
    }
    // Each update comes just before its prompt.
    const auto lines = written();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("session/prompt") == std::string::npos) continue;
      // Guards lines[i - 1] below: with i at 0 the index would wrap around.
      ASSERT_GT(i, 0u);
      EXPECT_NE(lines[i - 1].find("_x.ai/yolo_mode_changed"), std::string::npos);
    }
    // The second pass needs an empty log, or it would count 4 updates instead of 2, and a new
    // runtime, since the old one has been shut down.
    std::filesystem::remove(log_);
    runtime_ = std::make_shared<AcpRuntime>();
  }
}

TEST_F(RawAgentTurnTest, GrokWithoutItsPermissionOptionSendsNothing) {
  AgentProcess handle = raw("grok-bare", "grok", false);
  {
    // The session state is shared with the worker, so it is changed under its mutex. The inner
    // block releases the lock before the turn, which looks this option up.
    std::lock_guard lock(handle.route().session_state->mutex);
    std::erase_if(
        handle.route().session_state->state.config_options,
        [](const SessionConfigOption& option) { return option.id == "tarsk_grok_permission"; });
  }
  auto submitted = submit(handle);
  EXPECT_EQ(result_of(submitted).error(), "Grok permission mode is unavailable");
  // The turn fails before anything goes out. Without a known permission mode the prompt must not
  // reach the agent either.
  EXPECT_TRUE(lines_of("session/prompt").empty());
  EXPECT_TRUE(lines_of("_x.ai/yolo_mode_changed").empty());
}

TEST_F(RawAgentTurnTest, AgentsWithPermissionControlsOfTheirOwnTurnAutoApproveOff) {
  struct Case {
    std::string flags;
    // The expected value of the route's auto_approve flag after one turn; each case starts with it
    // on.
    bool stays_on;
  };
  // A permission-like mode in the list does not settle it alone: "yolo+plan" leaves the flag on,
  // and adding "default" turns it off. "code+review" offers no such mode and keeps it on, while a
  // permission option turns it off without any mode flag.
  const std::vector<Case> cases = {
      {"modes=yolo+plan", true},
      {"modes=default+yolo+plan", false},
      {"modes=code+session#Accept-Edits", false},
      {"modes=code+review", true},
      {"permissionOption", false},
      {"", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter makes each key new, so no case inherits a flag that an earlier one turned off.
    AgentProcess handle = raw("policy-" + std::to_string(n++), c.flags, true);
    auto submitted = submit(handle);
    // The turn has to finish first, as the flag is read right after it.
    ASSERT_TRUE(result_of(submitted));
    EXPECT_EQ(handle.route().auto_approve->load(), c.stays_on) << c.flags;
    EXPECT_TRUE(lines_of("_x.ai/yolo_mode_changed").empty()) << "not a Grok agent";
  }
  // The prompt as the agent got it: only the session and the blocks.
  const auto prompts = lines_of("session/prompt");
  ASSERT_FALSE(prompts.empty());
  const Json sent = Json::parse(prompts.front());
  ASSERT_TRUE(sent["params"].is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : sent["params"].items()) keys.push_back(key);
  // Compared as a list, so an extra key or a different order in the sent line fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "prompt"}));
}

using SessionModeTest = PromptTurnTest;

// The reference points into `options`, so the vector must outlive it. An unknown id gives an empty
// option whose id is "", which lets a test check for absence.
const SessionConfigOption& option_named(const std::vector<SessionConfigOption>& options,
                                        const std::string& id) {
  for (const auto& option : options) {
    if (option.id == id) return option;
  }
  // Static, because a reference to a local object would dangle after the return.
  static const SessionConfigOption none;
  return none;
}
// Gives "(none)" for an option that is not a select, so a comparison fails with readable text
// instead of reading through a null pointer.
std::string select_value(const std::vector<SessionConfigOption>& options, const std::string& id) {
  const auto* select = option_named(options, id).select();
  return select ? select->current_value : "(none)";
}

TEST_F(SessionModeTest, AModeChangeReachesTheAgentAndTheModeOptionsFollow) {
  AgentProcess handle = live("thread-mode", "modeOption");
  auto changed = set_session_mode(*runtime_, "thread-mode", "plan");
  ASSERT_TRUE(changed) << changed.error().text;
  EXPECT_EQ(changed->modes->current_mode_id, "plan");
  // The agent offers its mode as a config option as well. Both views must agree after a change,
  // but only in options that have the new mode among their choices.
  EXPECT_EQ(select_value(changed->config_options, "mode"), "plan");
  EXPECT_EQ(select_value(changed->config_options, "style"), "terse") << "offers no plan choice";
  // The returned snapshot is not enough: the stored state of the live session must have changed
  // too.
  EXPECT_EQ(handle.route().session_state->state.modes->current_mode_id, "plan");
  const Json response = Json::parse(session_state_response(*changed));
  std::vector<std::string> keys;
  for (const auto& [key, value] : response.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"sessionId", "modes", "configOptions", "agentCapabilities"}));
  EXPECT_EQ(response["modes"]["currentModeId"], "plan");

  // Mode ids are compared with case.
  EXPECT_EQ(set_session_mode(*runtime_, "thread-mode", "Plan").error().text,
            "unknown ACP session mode `Plan`");
  EXPECT_EQ(set_session_mode(*runtime_, "thread-none", "plan").error().text,
            "ACP session process is not running");
  // Stands for a running prompt without starting one. It is put back to Idle below so that the
  // route is not left looking busy.
  handle.route().set_prompt(PromptState::Prompting);
  EXPECT_EQ(set_session_mode(*runtime_, "thread-mode", "code").error().text,
            "cannot change ACP session mode while a prompt is running");
  handle.route().set_prompt(PromptState::Idle);
}

TEST_F(SessionModeTest, AgentsWithoutModesOrAnswersKeepTheirMode) {
  // The handle is not kept: the runtime holds the session under its key, and the calls below find
  // it there.
  live("thread-no-modes", "noModes,close");
  EXPECT_EQ(set_session_mode(*runtime_, "thread-no-modes", "plan").error().text,
            "agent does not advertise session modes");
  auto state = await_process_ready(*runtime_, "thread-no-modes");
  // Two layers: the outer one tells whether the call succeeded, the inner one whether there is a
  // state.
  ASSERT_TRUE(state && *state);
  const Json response = Json::parse(session_state_response(**state));
  EXPECT_TRUE(response["modes"].is_null());
  EXPECT_EQ(response["agentCapabilities"]["sessionCapabilities"].dump(), R"({"close":{}})");

  AgentProcess refusing = live("thread-mode-error", "setMode=error");
  auto failed = set_session_mode(*runtime_, "thread-mode-error", "plan");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("session/set_mode failed: ")) << failed.error().text;
  // A refusal by the agent leaves the stored mode as it was, so the state does not run ahead of
  // what the agent accepted.
  EXPECT_EQ(refusing.route().session_state->state.modes->current_mode_id, "code");

  AcpRuntimeLimits limits;
  // Shortened so that the silent agent is given up quickly. The same number appears in the error
  // text.
  limits.control_request_timeout = 300ms;
  live("thread-mode-silent", "setMode=silent", limits);
  EXPECT_EQ(set_session_mode(*runtime_, "thread-mode-silent", "plan").error().text,
            "session/set_mode timed out after 300 ms");
  EXPECT_FALSE(has_logical_session(*runtime_, "thread-mode-silent")) << "the process was shut down";
}

using SessionOptionTest = PromptTurnTest;

TEST_F(SessionOptionTest, OptionChangesGoOutAsSetConfigOptionAndModesFollow) {
  AgentProcess handle = live("thread-options", "modeOption");
  auto brave = set_session_config_option(*runtime_, "thread-options", "brave", Json(true));
  ASSERT_TRUE(brave) << brave.error().text;
  // std::get throws if the option is not of the boolean kind, so this checks the kind along with
  // the value.
  EXPECT_TRUE(
      std::get<schema::SessionConfigBoolean>(option_named(brave->config_options, "brave").kind)
          .current_value);
  auto style = set_session_config_option(*runtime_, "thread-options", "style", Json("code"));
  ASSERT_TRUE(style) << style.error().text;
  EXPECT_EQ(select_value(style->config_options, "style"), "code");
  EXPECT_EQ(style->modes->current_mode_id, "code")
      << "an option without a plan choice leaves the mode";
  // The reverse of set_session_mode: changing an option that offers modes also moves the session's
  // current mode.
  auto plan = set_session_config_option(*runtime_, "thread-options", "mode", Json("plan"));
  ASSERT_TRUE(plan) << plan.error().text;
  EXPECT_EQ(select_value(plan->config_options, "mode"), "plan");
  EXPECT_EQ(plan->modes->current_mode_id, "plan");

  struct Case {
    std::string id;
    Json value;
    std::string error;
  };
  // Values are not converted: the string "true" is refused for a boolean and the boolean true for
  // a select. A string for a select must also be one of its choices, and option ids are compared
  // with case.
  const std::vector<Case> refused = {
      {"Brave", Json(true), "unknown ACP config option `Brave`"},
      {"brave", Json("true"), "config option `brave` requires a boolean"},
      {"mode", Json(true), "config option `mode` requires a string"},
      {"mode", Json("fast"), "unknown value `fast` for config option `mode`"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(set_session_config_option(*runtime_, "thread-options", c.id, c.value).error().text,
              c.error);
  }
  handle.route().set_prompt(PromptState::Prompting);
  EXPECT_EQ(
      set_session_config_option(*runtime_, "thread-options", "brave", Json(false)).error().text,
      "cannot change ACP session configuration while a prompt is running");
  handle.route().set_prompt(PromptState::Idle);

  AgentProcess locked = live("thread-options-locked", "modeOption,setOption=error");
  auto failed = set_session_config_option(*runtime_, "thread-options-locked", "brave", Json(true));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("session/set_config_option failed: "))
      << failed.error().text;
  // Read from the stored state and not from the failed result: the option must still be false
  // after the agent's refusal.
  EXPECT_FALSE(std::get<schema::SessionConfigBoolean>(
                   option_named(locked.route().session_state->state.config_options, "brave").kind)
                   .current_value);
}

TEST_F(SessionOptionTest, PersistedModesComeBack) {
  // Key order and surrounding spaces do not matter, and an unknown key such as "x" is passed over.
  EXPECT_EQ(
      read_persisted_config_mode(R"( {"value":"plan", "x":1, "configId":"mode"} )")->config_id,
      "mode");
  // The short form is an array with the config id first and the value second.
  EXPECT_EQ(read_persisted_config_mode(R"(["mode","plan"])")->value, "plan");
  // In turn: nothing at all, a missing value, a repeated key, an id that is not a string, text
  // after the object, and an array that is too short.
  for (auto bad :
       {"", R"({"configId":"mode"})", R"({"configId":"a","configId":"b","value":"v"})",
        R"({"configId":1,"value":"v"})", R"({"configId":"a","value":"v"} x)", R"(["a"])"}) {
    EXPECT_FALSE(read_persisted_config_mode(bad)) << bad;
  }

  live("thread-persisted", "modeOption");
  // Already current: the snapshot, nothing sent.
  auto current = restore_persisted_config_mode(*runtime_, "thread-persisted", "code");
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->modes->current_mode_id, "code");
  // Success with an empty inner value means that nothing was restored. Here the prefix is present
  // but no stored option follows it.
  EXPECT_FALSE(*restore_persisted_config_mode(*runtime_, "thread-persisted", "tarsk-config-mode:"));
  EXPECT_FALSE(
      *restore_persisted_config_mode(*runtime_, "thread-persisted", "TARSK-CONFIG-MODE:{}"));
  EXPECT_FALSE(*restore_persisted_config_mode(
      *runtime_, "thread-persisted", R"(tarsk-config-mode:{"configId":"style","value":"code"})"))
      << "an option without a plan choice is never set from a stored mode";
  // A stored value with the "tarsk-config-mode:" prefix names a config option to set; one without
  // it, such as "code", is a plain mode id.
  auto option = restore_persisted_config_mode(
      *runtime_, "thread-persisted", R"(tarsk-config-mode:{"value":"plan","configId":"mode"})");
  ASSERT_TRUE(option && *option) << (option ? "none" : option.error().text);
  EXPECT_EQ(select_value((*option)->config_options, "mode"), "plan");
  // The step before moved the session to plan, so this time "code" is a real change and not the
  // shortcut for a mode that is already current.
  auto mode = restore_persisted_config_mode(*runtime_, "thread-persisted", "code");
  ASSERT_TRUE(mode && *mode);
  EXPECT_EQ((*mode)->modes->current_mode_id, "code");
  EXPECT_EQ(restore_persisted_config_mode(*runtime_, "thread-gone", "code").error().text,
            "ACP session process is not running");
}

TEST_F(RawAgentTurnTest, ModelAndGrokOptionsGoOutWithTheirOwnMethods) {
  AgentProcess handle = raw("grok-models", "grok,modelState", false);
  // Tarsk's own option: the returned snapshot changes at once, but the agent hears of it with the
  // next prompt.
  auto local =
      set_session_config_option(*runtime_, "grok-models", "tarsk_grok_permission", Json("auto"));
  ASSERT_TRUE(local) << local.error().text;
  EXPECT_EQ(select_value(local->config_options, "tarsk_grok_permission"), "auto");
  EXPECT_TRUE(lines_of("_x.ai/yolo_mode_changed").empty()) << "kept locally until the next prompt";

  auto effort =
      set_session_config_option(*runtime_, "grok-models", "reasoning_effort", Json("high"));
  ASSERT_TRUE(effort) << effort.error().text;
  EXPECT_EQ(select_value(effort->config_options, "reasoning_effort"), "high");
  auto without = set_session_config_option(*runtime_, "grok-models", "model", Json("m2"));
  ASSERT_TRUE(without) << without.error().text;
  // option_named returns its empty option here, so the "" shows that the entry has been removed
  // and not merely cleared.
  EXPECT_EQ(option_named(without->config_options, "reasoning_effort").id, "")
      << "m2 has no reasoning efforts";
  auto back = set_session_config_option(*runtime_, "grok-models", "model", Json("m1"));
  ASSERT_TRUE(back) << back.error().text;
  // back() checks the position too: the option returns behind the others and not at its former
  // place.
  EXPECT_EQ(back->config_options.back().id, "reasoning_effort") << "appended at the end";

  // This turn is needed for the permission update checked at the end, because the mode goes out
  // just before a prompt.
  auto submitted = submit(handle);
  ASSERT_TRUE(result_of(submitted));
  runtime_->shutdown();
  const auto reasoning = lines_of("session/set_model_reasoning");
  // Only the change of effort uses this method. Going to m2 and back to m1 uses session/set_model,
  // hence the two lines below.
  ASSERT_EQ(reasoning.size(), 1u);
  EXPECT_EQ(Json::parse(reasoning[0])["params"].dump(),
            R"({"sessionId":"raw-1","modelId":"m1","_meta":{"reasoningEffort":"high"}})");
  const auto models = lines_of("session/set_model");
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(Json::parse(models[0])["params"].dump(), R"({"sessionId":"raw-1","modelId":"m2"})");
  const auto updates = lines_of("_x.ai/yolo_mode_changed");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_NE(updates[0].find(R"({"permission_mode":"auto","yolo_mode":false,"auto_mode":true})"),
            std::string::npos);
}

TEST_F(RawAgentTurnTest, ALaunchOptionRestartsTheAgentIntoTheSameSession) {
  // A program named "copilot" taking --acp: its launch options are found by
  // the discovery and the reasoning effort is a command-line argument.
  const auto folder = std::filesystem::temp_directory_path() / ("copilot-" + core::new_uuid());
  // A folder of its own is needed because the program must be named exactly "copilot", so the file
  // name cannot carry the uuid.
  std::filesystem::create_directories(folder);
  const auto program = folder / "copilot";
  {
    std::ofstream script(program);
    // "$@" passes on the launch arguments after the fixed ones, so the agent can log them. exec
    // replaces the shell, leaving the agent itself as the started process.
    script << "#!/bin/sh\nexec " << python() << " " << tarsk::testing::source_dir()
           << "/tests/acp/raw_agent.py " << log_ << " copilot,load,modes=code+plan \"$@\"\n";
  }
  // A newly written file is not executable; the stream was closed by the block above, so the
  // script is complete on disk before it is run.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ConfiguredAgent spec;
  spec.id = "copilot-like";
  spec.name = "Copilot-like";
  spec.command = program.string();
  spec.args = {"--acp"};
  // The flags are empty because the spec is given; the wrapper script already holds them.
  AgentProcess first = raw("thread-copilot", "", false, spec);
  ASSERT_TRUE(first);
  // The launch options come from the discovery, so reasoning_effort can be set only once it has
  // finished.
  auto discovered = await_capability_discovery(*runtime_, first);
  ASSERT_TRUE(discovered && *discovered) << (discovered ? "moved on" : discovered.error().text);
  const std::string session = (*discovered)->second.session_id;
  // The model and the mode are changed from the running session first, so that the test can see
  // them carried over the restart.
  ASSERT_TRUE(set_session_config_option(*runtime_, "thread-copilot", "model", Json("claude-y")));
  ASSERT_TRUE(set_session_mode(*runtime_, "thread-copilot", "plan"));

  // This option exists only as a command-line argument, so setting it means ending the process and
  // starting another.
  auto restarted =
      set_session_config_option(*runtime_, "thread-copilot", "reasoning_effort", Json("high"));
  ASSERT_TRUE(restarted) << restarted.error().text;
  EXPECT_EQ(restarted->session_id, session) << "the same agent session, loaded";
  EXPECT_EQ(select_value(restarted->config_options, "reasoning_effort"), "high");
  EXPECT_EQ(select_value(restarted->config_options, "model"), "claude-y");
  EXPECT_EQ(restarted->modes->current_mode_id, "plan");
  auto now = lookup_bound_process(*runtime_, "thread-copilot");
  ASSERT_TRUE(now);
  // The thread's key now leads to a different process, while `first` still refers to the old one.
  EXPECT_NE(now->process_id(), first.process_id());
  first = AgentProcess();
  runtime_->shutdown();

  std::vector<std::string> starts;
  for (const auto& line : written()) {
    // The agent logs its arguments at each start behind the 5 characters of "ARGS ", which
    // substr(5) cuts off.
    if (line.starts_with("ARGS ")) starts.push_back(line.substr(5));
  }
  // The launch option is put in front of the configured arguments, and the first start shows that
  // nothing is added before a choice is made.
  EXPECT_EQ(starts, (std::vector<std::string>{R"(["--acp"])",
                                              R"(["--reasoning-effort", "high", "--acp"])"}));
  const auto loads = lines_of("session/load");
  // Only the second start loads a session; the first one opened it.
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(Json::parse(loads[0])["params"]["sessionId"], session);
  const auto models = lines_of("session/set_model");
  // Index 0 is the choice made before the restart, index 1 the one sent to the new process, which
  // would otherwise begin with its own default. The mode lines below are read the same way.
  ASSERT_EQ(models.size(), 2u) << "chosen before, sent again after the restart";
  EXPECT_EQ(Json::parse(models[1])["params"]["modelId"], "claude-y");
  const auto modes = lines_of("session/set_mode");
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(Json::parse(modes[1])["params"]["modeId"], "plan");
  // Removed after the shutdown, when no process needs the script any longer. TearDown removes the
  // log.
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarsk::acp
