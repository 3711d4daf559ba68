// Notification routing fed with synthetic notifications: held while a
// session opens, replayed at the drain, dropped for unknown sessions; and
// the application of each kind of session update.

#include "acp-client/runtime/notification_router.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp-client/runtime/launch_options.hpp"
#include "acp-client/runtime/session_updates.hpp"
#include "tests/support/json_values.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::acp {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using tarsk::testing::LogCapture;
using tarsk::testing::parsed;

// Both arguments are pasted into the JSON text as they are: the session must need no escaping and
// the update must be a complete JSON object. The result is dereferenced without a fallback, so
// this helper is for updates that parse, not for testing malformed ones.
schema::SessionNotification notification(std::string_view session, std::string_view update) {
  auto read = schema::read_session_notification(parsed(std::string(R"({"sessionId":")") +
                                                       std::string(session) + R"(","update":)" +
                                                       std::string(update) + "}"));
  EXPECT_TRUE(read) << (read ? "" : read.error().message);
  return *read;
}

// The text sits inside an open JSON string, and the suffix closes the string, the content object
// and the update object. chunk("s-a", "one") thus becomes
// {"sessionId":"s-a","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"one"}}}.
schema::SessionNotification chunk(std::string_view session, std::string_view text) {
  return notification(
      session,
      std::string(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")") +
          std::string(text) + "\"}}");
}

// A route whose events the test reads.
struct Listened {
  explicit Listened(std::string binding) : route(SessionRoute::fresh(std::move(binding))) {
    // The sender goes into the route's sink and the receiver stays here, so what is sent through
    // the copy of the route that the router keeps can be read from `events`.
    auto [tx, rx] = base::sync::fifo<RuntimeEvent>();
    route.event_sink->install(std::move(tx));
    events.emplace(std::move(rx));
  }
  // The texts of the AgentText events received so far.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    // Reading does not wait, so a test drains the worker first to be sure that everything sent has
    // arrived. It also consumes: a second call returns only newer texts, and events of other kinds
    // are thrown away.
    while (auto event = events->try_recv()) {
      if (auto* text = std::get_if<events::AgentText>(&*event)) out.push_back(text->text);
    }
    return out;
  }
  SessionRoute route;
  std::optional<EventReceiver> events;
};

// A real worker thread with its own router and queue. `worker` is the last member and so is
// destroyed first: its thread is stopped and joined while the sender, the router and the metadata
// slot still exist.
struct Worker {
  Worker() {
    auto [tx, rx] = base::sync::fifo<NotificationWork>();
    queue = std::move(tx);
    worker.emplace(std::move(rx), router, metadata);
  }
  void send(schema::SessionNotification n) { ASSERT_TRUE(queue.send(std::move(n))); }
  // The time limit turns a worker that never answers into a failed test instead of a hanging one.
  // After a successful return, everything sent before has been placed, and applied or dropped
  // where that was due.
  void drain() { ASSERT_TRUE(drain_notifications(queue, base::sync::Wait::within(10s))); }

  std::shared_ptr<NotificationRouter> router = std::make_shared<NotificationRouter>();
  std::shared_ptr<MetadataSlot> metadata = std::make_shared<MetadataSlot>();
  NotificationSender queue;
  std::optional<NotificationWorker> worker;
};

// Follows one router through a whole series of openings, so each step builds on the routes and
// captures left by the steps before. Updates are placed on the worker's thread, which is why a
// drain comes before the checks that depend on them.
TEST(NotificationRouting, UpdatesHeldWhileASessionOpensArriveInOrderAtTheDrain) {
  LogCapture logs;
  Worker w;
  Listened a("binding-a");
  w.router->begin_capture(a.route);
  w.send(chunk("s-a", "one"));
  w.send(chunk("s-a", "two"));
  w.send(chunk("s-other", "lost"));
  // This drain empties the replay queue, not the held updates: those move there only at
  // registration. Both "s-a" updates are therefore still counted afterwards and no text has
  // reached the listener.
  w.drain();
  EXPECT_EQ(w.router->held_for_testing("s-a"), 2u);
  EXPECT_TRUE(a.texts().empty());

  // The answer came: registered; the held ones wait for the drain, or go
  // ahead of a new update for the id that comes first.
  w.router->flush_session_notifications("s-a", a.route);
  EXPECT_FALSE(w.router->capturing_for_testing());
  // Registering "s-a" ends the capture and discards what was held for every other id, so "lost"
  // can never be replayed.
  EXPECT_EQ(w.router->held_for_testing("s-other"), 0u);
  w.send(chunk("s-a", "three"));
  w.drain();
  // "three" finds a route, so the worker first takes "one" and "two" from the replay queue and
  // applies them, then "three". The drain behind it finds the replay queue empty.
  EXPECT_EQ(a.texts(), (std::vector<std::string>{"one", "two", "three"}));

  // Without a capture an unknown id is dropped, and registering it later
  // does not bring it back.
  w.send(chunk("s-b", "gone"));
  // Without this drain the registration below could overtake the worker, which would then find a
  // route for "s-b" and deliver "gone".
  w.drain();
  Listened b("binding-b");
  w.router->flush_session_notifications("s-b", b.route);
  w.drain();
  EXPECT_TRUE(b.texts().empty());
  const auto warnings = logs.starting_with("ignoring ACP update for an unknown logical session");
  // Just one warning for the whole run so far: holding an update and discarding a held one at
  // registration are both silent, so "s-other" does not show up here.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("s-b"), std::string::npos);

  // A second id of the same binding replaces the first.
  w.router->flush_session_notifications("s-a2", a.route);
  // The route of "s-a" went because it had the same binding, although the call named only "s-a2".
  EXPECT_FALSE(w.router->find_session_route("s-a"));
  EXPECT_EQ(w.router->find_session_route("s-a2")->binding_id, "binding-a");
  // The route of another binding does not end a capture.
  w.router->begin_capture(a.route);
  // "binding-a" has a route under "s-a2", but the lookup goes by session id: "s-a3" has none, so
  // the update is held under the new capture.
  w.send(chunk("s-a3", "held"));
  // The capture belongs to "binding-a", so registering "binding-c" adds a route and touches
  // neither the capture nor the held updates. The listener is a temporary that ends with this
  // statement; the router keeps its copy of the route.
  w.router->flush_session_notifications("s-c", Listened("binding-c").route);
  w.drain();
  EXPECT_TRUE(w.router->capturing_for_testing());
  EXPECT_EQ(w.router->held_for_testing("s-a3"), 1u);
  // A failed opening drops its routes, its capture and what was held.
  w.router->cancel_capture("binding-a");
  EXPECT_FALSE(w.router->capturing_for_testing());
  EXPECT_EQ(w.router->held_for_testing("s-a3"), 0u);
  // "s-a2" was registered before the failed opening began, yet it goes as well: cancelling removes
  // routes by binding, not by the time they were made.
  EXPECT_FALSE(w.router->find_session_route("s-a2"));
  // Forgetting a binding leaves other bindings' routes.
  w.router->forget("s-b", "binding-x");
  EXPECT_TRUE(w.router->find_session_route("s-b"));
  w.router->forget("s-b", "binding-b");
  EXPECT_FALSE(w.router->find_session_route("s-b"));
}

TEST(NotificationRouting, ADrainAfterTheWorkerEndedFails) {
  Worker w;
  // Destroying the worker joins its thread, and the receiver goes with it. The queue then hands
  // the request back at once, so the error is the one for a failed send and not the one for a
  // missing answer.
  w.worker.reset();
  EXPECT_EQ(drain_notifications(w.queue).error(), "ACP notification worker exited");
}

// The first four rows are retry notifications, with either spelling of the keys and with the state
// nested in "update" or at the top. An attempt of -1 or 1.5 is left out, and so is an empty
// reason. "status" supplies the detail when "reason" is absent, as with "busy", but not when a
// reason of the wrong type is there: 7 beside "x" gives no detail. The last five rows fail by
// another update kind, a numeric session id, an array as update, another method and params that
// are no object.
TEST(NotificationRouting, GrokRetryStatus) {
  const struct {
    const char* method;
    const char* params;
    const char* text;  // null: not a retry notification
  } cases[] = {
      {"x.ai/session/update",
       R"({"sessionId":"s","update":{"sessionUpdate":"retry_state","attempt":2,"maxRetries":5,"reason":"rate limited"}})",
       R"(tarsk:grok-retry:{"attempt":2,"maximum":5,"detail":"rate limited"})"},
      {"x.ai/session_notification",
       R"({"session_id":"s","sessionUpdate":"retry_state","max_retries":3,"status":"busy"})",
       R"(tarsk:grok-retry:{"maximum":3,"detail":"busy"})"},
      {"x.ai/session/update",
       R"({"sessionId":"s","update":{"session_update":"retry_state","attempt":-1,"reason":""}})",
       "tarsk:grok-retry:{}"},
      {"x.ai/session/update",
       R"({"sessionId":"s","update":{"sessionUpdate":"retry_state","attempt":1.5,"reason":7,"status":"x"}})",
       "tarsk:grok-retry:{}"},
      {"x.ai/session/update",
       R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk"}})", nullptr},
      {"x.ai/session/update", R"({"sessionId":5,"update":{"sessionUpdate":"retry_state"}})",
       nullptr},
      {"x.ai/session/update", R"({"sessionId":"s","update":[1]})", nullptr},
      {"x.ai/other", R"({"sessionId":"s","update":{"sessionUpdate":"retry_state"}})", nullptr},
      {"x.ai/session/update", "[]", nullptr},
  };
  for (const auto& c : cases) {
    auto status = grok_retry_status(c.method, parsed(c.params));
    if (c.text == nullptr) {
      EXPECT_FALSE(status) << c.params;
    } else {
      ASSERT_TRUE(status) << c.params;
      EXPECT_EQ(status->session_id, "s");
      EXPECT_EQ(status->text, c.text);
    }
  }

  // Through the worker: a status on the session's sender; unknown sessions
  // and other notifications are logged.
  LogCapture logs(base::log::Level::Debug);
  // Declared after the log capture, so the worker's thread is joined before the capture is
  // destroyed.
  Worker w;
  Listened a("binding-a");
  // No capture is needed to register a route: with none set, the call only fills the table, and
  // the status below is delivered directly.
  w.router->flush_session_notifications("s", a.route);
  ASSERT_TRUE(w.queue.send(ExtensionNotification{"x.ai/session/update", parsed(cases[0].params)}));
  ASSERT_TRUE(w.queue.send(ExtensionNotification{
      "x.ai/session/update",
      parsed(R"({"sessionId":"nobody","update":{"sessionUpdate":"retry_state"}})")}));
  ASSERT_TRUE(w.queue.send(ExtensionNotification{"vendor/thing", parsed("{}")}));
  w.drain();
  // Three notifications went in, and the one for "s" is the first event on its sender; the other
  // two are seen through their log lines.
  auto event = a.events->try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<events::StatusMessage>(*event).text, cases[0].text);
  EXPECT_EQ(logs.starting_with("ignoring Grok retry update for an unknown logical session").size(),
            1u);
  // This line is logged at debug level, which is why the capture above asks for that level.
  EXPECT_EQ(logs.starting_with("ignoring unsupported ACP extension notification").size(), 1u);
}

// Agent metadata with a single launch option, "reasoning_effort", offering "low" and "high".
// Refreshing a session's options against it adds that option to those the agent reports.
AgentMetadata metadata_with_launch_option() {
  AgentMetadata agent;
  agent.launch_options.push_back(launch_option_config_options(
      "reasoning_effort", "Reasoning", "__agent_default",
      schema::ConfigCategory::from_text("thought_level"), "--reasoning-effort", {"low", "high"}));
  return agent;
}

// Nine updates go in and five events come out, in the order of the updates. The image chunk, the
// user's echoed message, the command list and the usage count give no event. There is no worker
// here: updates are applied on the test's own thread, so no drain is needed before reading.
TEST(SessionUpdates, EachKindBecomesItsEvent) {
  LogCapture logs(base::log::Level::Debug);
  Listened a("binding-a");
  MetadataSlot metadata;
  const auto apply = [&](std::string_view update) {
    apply_session_update(notification("s", update), a.route, metadata);
  };
  apply(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hello"}})");
  apply(
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA==","mimeType":"image/png"}})");
  apply(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})");
  apply(
      R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"my own prompt"}})");
  apply(
      R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Edit","kind":"edit","status":7})");
  apply(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t9","status":"completed","rawOutput":{"ok":true}})");
  apply(
      R"({"sessionUpdate":"plan","entries":[{"content":"a","priority":"high","status":"pending"}]})");
  apply(R"({"sessionUpdate":"available_commands_update","availableCommands":[]})");
  apply(R"({"sessionUpdate":"usage_update","used":1,"size":2})");

  std::vector<RuntimeEvent> got;
  while (auto event = a.events->try_recv()) got.push_back(std::move(*event));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(std::get<events::AgentText>(got[0]).text, "hello");
  EXPECT_EQ(std::get<events::AgentThought>(got[1]).text, "hmm");
  const auto& started = std::get<events::ToolCallStarted>(got[2]);
  EXPECT_EQ(started.tool_call_id, "t1");
  EXPECT_EQ(started.title, "Edit");
  EXPECT_EQ(started.kind, "edit");
  // The agent sent the number 7 as status. The typed field stays empty because it takes text,
  // while the raw call keeps the value as it came.
  EXPECT_FALSE(started.status);
  EXPECT_EQ(started.raw.get()["status"], 7);
  const auto& updated = std::get<events::ToolCallUpdated>(got[3]);
  // No "tool_call" for "t9" came before: an update is passed on without a check that its call was
  // started.
  EXPECT_EQ(updated.tool_call_id, "t9");
  EXPECT_EQ(updated.status, "completed");
  EXPECT_EQ(std::get<events::PlanUpdated>(got[4]).raw.get()["entries"].size(), 1u);
  EXPECT_EQ(logs.starting_with("ignoring ACP user-message echo in assistant stream").size(), 1u);
  EXPECT_EQ(logs.starting_with("acp session update").size(), 2u);
}

// The id of a tool call: "toolCallId" when it is a string, else
// "tool_call_id" when that is one, else empty; a call without an id or a
// title still goes on.
TEST(SessionUpdates, AToolCallIsReadWhateverItsIdIsCalled) {
  Listened a("binding-a");
  MetadataSlot metadata;
  const struct {
    const char* members;
    const char* id;
  } cases[] = {
      {R"("toolCallId":"t1","tool_call_id":"other")", "t1"},
      {R"("tool_call_id":"t2")", "t2"},
      {R"("toolCallId":7,"tool_call_id":"other")", "other"},
      {R"("toolCallId":null,"tool_call_id":"t3")", "t3"},
      {R"("toolCallId":{"id":"x"})", ""},
      {R"("tool_call_id":null)", ""},
      {R"("title":"Read")", ""},
  };
  for (const auto& c : cases) {
    // Both kinds run over the same rows, since the id is read alike for them. The row's members
    // are spliced in behind "sessionUpdate", so each must be a list of JSON members without outer
    // braces or a trailing comma.
    for (const std::string kind : {"tool_call", "tool_call_update"}) {
      SCOPED_TRACE(kind + " " + c.members);
      apply_session_update(
          notification("s", R"({"sessionUpdate":")" + kind + R"(",)" + c.members + "}"), a.route,
          metadata);
      // One event is taken per update, so an event seen here belongs to the row and kind named in
      // the trace.
      auto event = a.events->try_recv();
      ASSERT_TRUE(event);
      if (kind == "tool_call") {
        const auto& started = std::get<events::ToolCallStarted>(*event);
        EXPECT_EQ(started.tool_call_id, c.id);
        // The expectation comes from the row itself: only the last one has a title, and in the
        // others the field must be absent, not empty.
        EXPECT_EQ(started.title.has_value(),
                  std::string(c.members).find("title") != std::string::npos);
      } else {
        EXPECT_EQ(std::get<events::ToolCallUpdated>(*event).tool_call_id, c.id);
      }
    }
  }
}

TEST(SessionUpdates, ModesAndOptionsFollowTheAgentOnceMetadataExists) {
  Listened a("binding-a");
  MetadataSlot metadata;
  {
    // The block ends the lock before any update is applied; the mutex guards the state, and the
    // later checks take it again in the same way.
    std::lock_guard lock(a.route.session_state->mutex);
    SessionMetadata& state = a.route.session_state->state;
    state.acp_session_id = "s";
    state.modes = *schema::read_session_mode_state(parsed(
        R"({"currentModeId":"code","availableModes":[{"id":"code","name":"Code"},{"id":"plan","name":"Plan"}]})"));
    // Two options share the category "mode", but only the first lists "plan" as a choice. That
    // tells following the mode by category alone apart from following it by category and choice.
    state.config_options = *schema::read_session_config_options(parsed(
        R"([{"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"code",)"
        R"("options":[{"value":"code","name":"Code"},{"value":"plan","name":"Plan"}]},)"
        R"({"id":"style","name":"Style","category":"mode","type":"select","currentValue":"terse",)"
        R"("options":[{"value":"terse","name":"T"},{"value":"chatty","name":"C"}]}])"));
  }
  const auto apply = [&](std::string_view update) {
    apply_session_update(notification("s", update), a.route, metadata);
  };
  // Before initialize has answered: the mode changes, nothing is sent, an
  // option update is lost.
  apply(R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})");
  apply(R"({"sessionUpdate":"config_option_update","configOptions":[]})");
  // The metadata slot is still empty, so neither update sends an event, even though the first one
  // changed the state.
  EXPECT_FALSE(a.events->try_recv());
  {
    std::lock_guard lock(a.route.session_state->mutex);
    const SessionMetadata& state = a.route.session_state->state;
    EXPECT_EQ(state.modes->current_mode_id, "plan");
    EXPECT_EQ(state.config_options[0].select()->current_value, "plan");
    EXPECT_EQ(state.config_options[1].select()->current_value, "terse")
        << "no plan choice: untouched";
    // The lost update carried an empty list; had it been taken over, the two options would be
    // gone.
    EXPECT_EQ(state.config_options.size(), 2u);
  }

  metadata.replace(metadata_with_launch_option());
  // An id the mode option does not list changes the mode only.
  apply(R"({"sessionUpdate":"current_mode_update","currentModeId":"review"})");
  auto event = a.events->try_recv();
  ASSERT_TRUE(event);
  const auto& changed = std::get<events::SessionStateChanged>(*event).state;
  EXPECT_EQ(changed.session_id, "s");
  EXPECT_EQ(changed.modes->current_mode_id, "review");
  // The option keeps "plan" from the earlier step, because "review" is not among its choices,
  // while the mode state takes the new id without such a check.
  EXPECT_EQ(changed.config_options[0].select()->current_value, "plan");

  // An option update is refreshed with the launch options, the user's
  // launch choice carried over.
  {
    // With no options from the agent, the refreshed list holds only the launch option, so index 0
    // is "reasoning_effort". Setting it to "high" plays the user's choice that the next update
    // must preserve.
    std::lock_guard lock(a.route.session_state->mutex);
    a.route.session_state->state.config_options =
        refresh_session_config_options({}, *metadata.copy(), {});
    a.route.session_state->state.config_options[0].select()->current_value = "high";
  }
  apply(
      R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"fast","name":"Fast","type":"boolean","currentValue":true}]})");
  event = a.events->try_recv();
  ASSERT_TRUE(event);
  const auto& refreshed = std::get<events::SessionStateChanged>(*event).state.config_options;
  // The agent sent only "fast". The refresh puts the launch option behind it and finds "high" in
  // the previous state, so the agent's list does not wipe out a choice it knows nothing about.
  ASSERT_EQ(refreshed.size(), 2u);
  EXPECT_EQ(refreshed[0].id, "fast");
  EXPECT_EQ(refreshed[1].id, "reasoning_effort");
  EXPECT_EQ(refreshed[1].select()->current_value, "high");

  // Without a listener the state still changes.
  a.route.event_sink->install(std::nullopt);
  apply(R"({"sessionUpdate":"current_mode_update","currentModeId":"code"})");
  std::lock_guard lock(a.route.session_state->mutex);
  EXPECT_EQ(a.route.session_state->state.modes->current_mode_id, "code");
}

}  // namespace
}  // namespace tarsk::acp
