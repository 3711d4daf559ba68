/*
 * Fills a command table with small handlers, sends invocations through a Dispatcher and compares
 * the kind and exact text of each answer. The answers come back through a responder that fulfils a
 * promise, so a test can wait for one that a worker thread gives. Most tests use the fixture's
 * one-shot helper. Those about threads build their own pools, loop and dispatcher and hold
 * handlers at a gate, so that the order of events is forced and not left to timing. The last test
 * checks the table alone.
 */
#include "app/dispatch/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "app/state/managed_state.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "platform/event_sink.hpp"
#include "platform/main_loop.hpp"
#include "platform/task_threads.hpp"
#include "platform/worker_pool.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;
using platform::InvokeAnswer;

// Collects the one answer of an invocation.
struct Answer {
  // The promise has to stay declared before the future, since members are initialised in that
  // order and the future is taken from the promise.
  std::promise<InvokeAnswer> promise;
  std::future<InvokeAnswer> future = promise.get_future();

  // The responder captures this object's address, so an Answer must stay where it is, and alive,
  // until the answer has come. It serves one invocation: a second set_value on the same promise
  // would throw.
  platform::Invocation invocation(std::string command, std::string payload = "{}",
                                  bool bytes = false) {
    platform::Invocation out;
    out.command = std::move(command);
    out.payload = std::move(payload);
    out.bytes_payload = bytes;
    out.responder = std::make_shared<platform::Responder>(
        [this](InvokeAnswer answer) { promise.set_value(std::move(answer)); });
    return out;
  }
  // Polls without blocking. Ask before get(), which uses the future up.
  bool ready() const { return future.wait_for(0s) == std::future_status::ready; }
  // May be called once per Answer, because future.get() leaves the future without a state. The
  // five-second wait comes first so that a missing answer is reported as a test failure.
  InvokeAnswer get() {
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready) << "no answer";
    return future.get();
  }
};

// A small record registered with the shell, standing in for AppState.
struct CounterState {
  // Atomic because handlers may run on worker threads.
  std::atomic<int> calls{0};
};

// AppHandle holds plain pointers to the members below and to whatever pool, thread set or loop a
// test puts in, so those must outlive every dispatch that uses them.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.events = &events_;
    app_.states = &states_;
    // Echoes its arguments, so tests can see how each was read. TRY leaves the handler at the
    // first argument that fails, which makes the order of reads the order in which errors are
    // reported.
    add(task_command("send_message", [this](CommandContext& ctx) -> CommandResult {
      auto id = TRY(ctx.string("conversationId"));
      auto stream = TRY(ctx.optional_string("streamId"));
      auto budget = TRY(ctx.optional_u32("thinkingBudget"));
      auto ids = TRY(ctx.optional_string_list("enabledMcpServerIds"));
      // Counted only after all four reads have succeeded, so a refused argument leaves the count
      // unchanged.
      ++handler_runs_;
      Json out;
      out["conversationId"] = id;
      out["streamId"] = stream ? Json(*stream) : Json(nullptr);
      out["thinkingBudget"] = budget ? Json(*budget) : Json(nullptr);
      out["servers"] = ids ? Json(*ids) : Json(nullptr);
      return out;
    }));
    add(task_command("list_messages",
                     [](CommandContext&) -> CommandResult { return Json("list"); }));
    add(task_command("list_messages_page",
                     [](CommandContext&) -> CommandResult { return Json("page"); }));
    // An empty result is a success, and the caller sees it as JSON null.
    add(task_command("delete_conversation", [](CommandContext&) -> CommandResult { return {}; }));
    add(task_command("counted_command", [](CommandContext& ctx) -> CommandResult {
      auto state = TRY(ctx.state<CounterState>());
      return Json(++state->calls);
    }));
    // Reads the raw body instead of named arguments; the pointer is null when there is none, which
    // gives "none".
    add(task_command("upload_raw_bytes", [](CommandContext& ctx) -> CommandResult {
      const std::string* body = ctx.bytes_body();
      return CommandOutput::bytes(body ? "got:" + *body : "none");
    }));
    // Fails through the returned value, in contrast to the next command, which throws.
    add(task_command("failing_command", [](CommandContext&) -> CommandResult {
      return std::unexpected(CommandError(core::CoreError::not_found("Conversation x")));
    }));
    add(task_command("throwing_command",
                     [](CommandContext&) -> CommandResult { throw std::runtime_error("boom"); }));
    // Sends two messages before returning, so both are recorded by the time the answer can be
    // read.
    add(task_command("test_model_channel", [](CommandContext& ctx) -> CommandResult {
      auto channel = TRY(ctx.channel("onEvent"));
      channel.send(Json{{"step", 1}});
      channel.send(Json{{"step", 2}});
      return Json(channel.id());
    }));
    add(sync_command("take_pending_tray_action",
                     [](CommandContext&) -> CommandResult { return Json(nullptr); }));
  }

  // The ASSERT leaves only this helper. A refusal during SetUp keeps the test body from running,
  // but one inside a test body is recorded and the test goes on.
  void add(CommandSpec spec) { ASSERT_TRUE(table_.add(std::move(spec))); }

  // Blocks until the answer has come, which keeps the local Answer alive for its responder. The
  // dispatcher is made anew on each call, so commands added and handles set earlier in a test are
  // taken into account.
  InvokeAnswer invoke(std::string command, std::string payload = "{}", bool bytes = false) {
    Answer answer;
    Dispatcher dispatcher(table_, app_);
    dispatcher.dispatch(answer.invocation(std::move(command), std::move(payload), bytes));
    return answer.get();
  }

  platform::RecordingEventSink events_;
  ManagedState states_;
  AppHandle app_;
  CommandTable table_;
  // Compared before and after refused calls to show that the handler of send_message was not
  // reached.
  std::atomic<int> handler_runs_{0};
};

TEST_F(DispatcherTest, NameMustMatchExactly) {
  EXPECT_EQ(invoke("send_message", R"({"conversationId":"c1"})").kind, InvokeAnswer::Kind::Json);
  EXPECT_EQ(handler_runs_, 1);
  // Each is answered with the name as sent; the near one is only offered.
  for (std::string name : {"Send_message", "send_message ", "send", " send_message", "SEND_MESSAGE",
                           "send_messages"}) {
    // Even a stray space or a different case is not corrected: the name goes back as sent, spaces
    // included.
    auto answer = invoke(name, R"({"conversationId":"c1"})");
    EXPECT_EQ(answer.kind, InvokeAnswer::Kind::NotFound) << name;
    EXPECT_EQ(answer.body, "Command " + name + " not found; did you mean send_message?");
  }
  // A plugin's name is offered only plugin commands.
  EXPECT_EQ(invoke("plugin:send_message").body, "Command plugin:send_message not found");
  // The two spaces are right: the empty name stands between them.
  EXPECT_EQ(invoke("").body, "Command  not found");
  EXPECT_EQ(handler_runs_, 1);
  // One of these names is the beginning of the other, so a lookup by prefix could pick the wrong
  // handler.
  EXPECT_EQ(invoke("list_messages").body, R"("list")");
  EXPECT_EQ(invoke("list_messages_page").body, R"("page")");
}

TEST_F(DispatcherTest, UnknownNameReportsNotHandled) {
  Answer answer;
  Dispatcher dispatcher(table_, app_);
  // False means that no command was started, yet the invocation has been answered. A caller must
  // not answer it again.
  EXPECT_FALSE(dispatcher.dispatch(answer.invocation("no_such_command")));
  EXPECT_EQ(answer.get().body, "Command no_such_command not found");
}

TEST_F(DispatcherTest, UnknownNameIsOfferedTheNearestTableAndShellNames) {
  // The third argument lists names that are not in the table but may still be suggested.
  Dispatcher dispatcher(table_, app_, {"plugin:opener|open_url"});
  // One suggestion can name two commands, and a plugin command is found by the part after its bar:
  // open_url leads to plugin:opener|open_url. A name near to nothing, such as help, gets no
  // suggestion.
  static const struct {
    std::string name;
    std::string body;
  } cases[] = {
      {"list_message",
       "Command list_message not found; did you mean list_messages or "
       "list_messages_page?"},
      {"open_url", "Command open_url not found; did you mean plugin:opener|open_url?"},
      {"delete_conversations",
       "Command delete_conversations not found; did you mean delete_conversation?"},
      {"help", "Command help not found"},
  };
  for (const auto& c : cases) {
    Answer answer;
    EXPECT_FALSE(dispatcher.dispatch(answer.invocation(c.name)));
    auto got = answer.get();
    EXPECT_EQ(got.kind, InvokeAnswer::Kind::NotFound) << c.name;
    EXPECT_EQ(got.body, c.body);
  }
}

TEST_F(DispatcherTest, ArgumentTexts) {
  // Texts are compared whole, since callers see them as they are. Keys must match exactly, so
  // conversation_id counts as a missing conversationId. With -1 the type is right but the value
  // lies outside u32, hence "invalid value" and not "invalid type".
  static const struct {
    const char* payload;
    InvokeAnswer::Kind kind;
    const char* body;
  } cases[] = {
      {R"({})", InvokeAnswer::Kind::Error,
       "invalid args `conversationId` for command `send_message`: command send_message missing "
       "required key conversationId"},
      {R"({"conversation_id":"c1"})", InvokeAnswer::Kind::Error,
       "invalid args `conversationId` for command `send_message`: command send_message missing "
       "required key conversationId"},
      {R"({"conversationId":5})", InvokeAnswer::Kind::Error,
       "invalid args `conversationId` for command `send_message`: invalid type: integer `5`, "
       "expected a string"},
      {R"({"conversationId":null})", InvokeAnswer::Kind::Error,
       "invalid args `conversationId` for command `send_message`: invalid type: null, expected a "
       "string"},
      {R"({"conversationId":"c1","thinkingBudget":-1})", InvokeAnswer::Kind::Error,
       "invalid args `thinkingBudget` for command `send_message`: invalid value: integer `-1`, "
       "expected u32"},
      {R"({"conversationId":"c1","enabledMcpServerIds":"a"})", InvokeAnswer::Kind::Error,
       "invalid args `enabledMcpServerIds` for command `send_message`: invalid type: string "
       "\"a\", expected a sequence"},
      // Null and absence are the same for optional arguments; extra members
      // are ignored.
      {R"({"conversationId":"c1","streamId":null,"thinkingBudget":null,"extra":[1,2]})",
       InvokeAnswer::Kind::Json,
       R"({"conversationId":"c1","streamId":null,"thinkingBudget":null,"servers":null})"},
      {R"({"conversationId":"c1","streamId":"s","thinkingBudget":7,"enabledMcpServerIds":["m"]})",
       InvokeAnswer::Kind::Json,
       R"({"conversationId":"c1","streamId":"s","thinkingBudget":7,"servers":["m"]})"},
      // A payload that is not an object is refused as a whole.
      {R"([1])", InvokeAnswer::Kind::Error,
       "invalid args for command `send_message`: invalid type: sequence, expected a JSON object "
       "of arguments"},
      {R"("conversationId")", InvokeAnswer::Kind::Error,
       "invalid args for command `send_message`: invalid type: string \"conversationId\", "
       "expected a JSON object of arguments"},
      {"null", InvokeAnswer::Kind::Error,
       "invalid args for command `send_message`: invalid type: null, expected a JSON object of "
       "arguments"},
  };
  for (const auto& c : cases) {
    auto answer = invoke("send_message", c.payload);
    EXPECT_EQ(answer.kind, c.kind) << c.payload;
    EXPECT_EQ(answer.body, c.body) << c.payload;
  }
}

TEST_F(DispatcherTest, BytesPayload) {
  // A bytes payload is not parsed as JSON, so the refusal comes only when the handler asks for its
  // first argument.
  auto answer = invoke("send_message", "raw bytes", /*bytes=*/true);
  EXPECT_EQ(answer.kind, InvokeAnswer::Kind::Error);
  EXPECT_EQ(answer.body,
            "invalid args `conversationId` for command `send_message`: command send_message "
            "expected a value for key conversationId but the IPC call used a bytes payload");
  EXPECT_EQ(handler_runs_, 0);

  // A command that reads no argument runs whatever the payload holds, and
  // its byte result is passed on unchanged.
  auto raw = invoke("upload_raw_bytes", std::string("\x00\xff", 2), true);
  EXPECT_EQ(raw.kind, InvokeAnswer::Kind::Bytes);
  // Both strings are built with a length, because a plain literal would end at the zero byte. Four
  // bytes of "got:" and two of payload make 6.
  EXPECT_EQ(raw.body, std::string("got:\x00\xff", 6));
  EXPECT_EQ(invoke("delete_conversation", "\x01\x02", true).body, "null");
}

TEST_F(DispatcherTest, ResultsAndFailures) {
  EXPECT_EQ(invoke("delete_conversation").body, "null");
  auto failed = invoke("failing_command");
  EXPECT_EQ(failed.kind, InvokeAnswer::Kind::Error);
  EXPECT_EQ(failed.body, "Not found: Conversation x");
  // A payload that is not JSON or not an object is refused before any
  // handler runs, whether or not the command reads arguments.
  for (std::string command : {"send_message", "delete_conversation"}) {
    // The brace is column 1 and the "o", where a quoted key or a closing brace was due, is column
    // 2. Only the start is compared, since the parser's own wording follows.
    auto bad_json = invoke(command, "{oops");
    EXPECT_EQ(bad_json.kind, InvokeAnswer::Kind::Error);
    EXPECT_THAT(bad_json.body, ::testing::StartsWith("invalid args for command `" + command +
                                                     "`: parse error at line 1, column 2"));
    // Valid JSON, but a number cannot hold named arguments.
    auto not_object = invoke(command, "7");
    EXPECT_EQ(not_object.body, "invalid args for command `" + command +
                                   "`: invalid type: integer `7`, expected a JSON object of "
                                   "arguments");
  }
  // Only send_message adds to this count; for delete_conversation the error texts above show the
  // refusal.
  EXPECT_EQ(handler_runs_, 0);
  // Blank payloads stand for {}.
  EXPECT_EQ(invoke("delete_conversation", "").kind, InvokeAnswer::Kind::Json);
  // Whitespace alone counts as blank too, and does not end in a parse error.
  EXPECT_EQ(invoke("delete_conversation", " \n").kind, InvokeAnswer::Kind::Json);
}

TEST_F(DispatcherTest, AnErrorThatQuotesALargeArgumentIsCut) {
  // Puts the argument into its own error, so the limit is tested on a handler's text as well as on
  // the text made for a bad argument.
  add(task_command("get_thing", [](CommandContext& ctx) -> CommandResult {
    auto id = TRY(ctx.string("id"));
    return std::unexpected(CommandError(core::CoreError::not_found("Thing " + id)));
  }));
  // Three-byte characters, so that the cut falls inside one unless it is
  // moved to a boundary.
  std::string big;
  while (big.size() < 3 * kMaxErrorTextBytes) big += "步";
  // The second payload has a valid conversationId, so reading gets as far as thinkingBudget, where
  // the long string has the wrong type.
  const struct {
    std::string payload;
    std::string starts;
  } cases[] = {
      {base::json::compact(Json{{"id", big}}), "Not found: Thing 步步"},
      {base::json::compact(Json{{"conversationId", "c"}, {"thinkingBudget", big}}),
       "invalid args `thinkingBudget` for command `send_message`: invalid type: string \"步步"},
  };
  for (const auto& c : cases) {
    const auto answer =
        invoke(c.payload.starts_with(R"({"id")") ? "get_thing" : "send_message", c.payload);
    EXPECT_EQ(answer.kind, InvokeAnswer::Kind::Error);
    EXPECT_THAT(answer.body, ::testing::StartsWith(c.starts));
    // The 64 bytes leave room for the closing note that gives the full size.
    EXPECT_LE(answer.body.size(), kMaxErrorTextBytes + 64);
    EXPECT_THAT(answer.body, ::testing::EndsWith(" bytes in all)"));
    // A cut inside a three-byte character would leave a broken sequence at the end of the kept
    // text and fail here.
    EXPECT_TRUE(base::unicode::validate_utf8(answer.body).has_value());
  }
  // A short one is left whole.
  EXPECT_EQ(invoke("get_thing", R"({"id":"x"})").body, "Not found: Thing x");
}

TEST_F(DispatcherTest, ThrowingHandlerIsAnsweredAndLogged) {
  std::vector<std::string> logged;
  // The sink refers to the local vector, so it has to be removed before the test ends.
  base::log::set_sink_for_testing(
      [&](base::log::Level level, std::string_view, std::string_view m) {
        if (level == base::log::Level::Error) logged.emplace_back(m);
      });
  // With a pool the handler throws on a worker thread, where an exception that nobody caught would
  // end the whole process.
  platform::WorkerPool pool(2);
  app_.workers = &pool;
  auto answer = invoke("throwing_command");
  // Taken off as soon as the answer is in, so the error must have been logged before the answer
  // was given.
  base::log::set_sink_for_testing({});
  EXPECT_EQ(answer.kind, InvokeAnswer::Kind::Error);
  EXPECT_EQ(answer.body, "Command throwing_command failed with an internal error: boom");
  EXPECT_THAT(logged, ::testing::Contains("command throwing_command threw: boom"));
}

TEST_F(DispatcherTest, StateRecordMustBeRegistered) {
  // An unregistered record is an error answer, not a null handed to the handler.
  auto missing = invoke("counted_command");
  EXPECT_EQ(missing.body,
            "state `state` of command `counted_command` is not registered with the shell");
  auto state = std::make_shared<CounterState>();
  ASSERT_TRUE(states_.manage(state));
  // There is one record per type. The second is refused and does not replace the first, whose
  // count then runs on from 1 to 2.
  EXPECT_FALSE(states_.manage(std::make_shared<CounterState>()));
  EXPECT_EQ(invoke("counted_command").body, "1");
  EXPECT_EQ(invoke("counted_command").body, "2");
}

TEST_F(DispatcherTest, ChannelMessagesBecomeEvents) {
  auto answer = invoke("test_model_channel", R"({"onEvent":"channel:run-7"})");
  // The channel's id is the argument without its "channel:" prefix, while the events below carry
  // the full name.
  EXPECT_EQ(answer.body, R"("run-7")");
  EXPECT_EQ(events_.events(),
            (std::vector<platform::RecordedEvent>{{"channel:run-7", R"({"step":1})"},
                                                  {"channel:run-7", R"({"step":2})"}}));
  // In turn: no prefix, an empty id, a line break in the id (the JSON parser turns the escape into
  // one) and a value that is not a string.
  for (std::string bad : {R"("run-7")", R"("channel:")", R"("channel:a\nb")", "7"}) {
    auto refused = invoke("test_model_channel", R"({"onEvent":)" + bad + "}");
    EXPECT_EQ(refused.kind, InvokeAnswer::Kind::Error) << bad;
    EXPECT_THAT(refused.body,
                ::testing::StartsWith("invalid args `onEvent` for command `test_model_channel`: "))
        << bad;
  }
}

TEST_F(DispatcherTest, SyncCommandAnswersBeforeDispatchReturnsTaskCommandAfter) {
  platform::WorkerPool pool(2);
  app_.workers = &pool;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Held at the gate until the test opens it, so the check that no answer is ready yet cannot lose
  // a race.
  add(task_command("list_conversations", [released](CommandContext&) -> CommandResult {
    released.wait();
    return Json::array();
  }));
  Dispatcher dispatcher(table_, app_);

  Answer sync;
  EXPECT_TRUE(dispatcher.dispatch(sync.invocation("take_pending_tray_action")));
  // Checked without waiting: a sync command has been answered by the time dispatch returns.
  EXPECT_TRUE(sync.ready());
  EXPECT_EQ(sync.get().body, "null");

  Answer task;
  EXPECT_TRUE(dispatcher.dispatch(task.invocation("list_conversations")));
  EXPECT_FALSE(task.ready());
  release.set_value();
  EXPECT_EQ(task.get().body, "[]");
}

// Thread commands that wait (here: more of them than the pool has workers)
// leave the pool free: a task command still runs and can end their wait.
TEST_F(DispatcherTest, WaitingThreadCommandsLeaveTheWorkersFree) {
  // Two workers against six waiters: if the waiters took pool workers, release_waiters would find
  // none free.
  platform::WorkerPool pool(2);
  platform::TaskThreads threads;
  app_.workers = &pool;
  app_.threads = &threads;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Answers false when the wait times out, so a blocked release shows up as a wrong body and not
  // as an endless wait.
  add(thread_command("wait_for_release", [released](CommandContext&) -> CommandResult {
    return Json(released.wait_for(10s) == std::future_status::ready);
  }));
  add(task_command("release_waiters", [&release](CommandContext&) -> CommandResult {
    release.set_value();
    return Json(true);
  }));
  Dispatcher dispatcher(table_, app_);
  EXPECT_NE(dispatcher.find_task("wait_for_release"), nullptr);
  // Held by pointer because the vector moves its elements as it grows, and each responder keeps
  // the address of its Answer.
  std::vector<std::unique_ptr<Answer>> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(std::make_unique<Answer>());
    dispatcher.dispatch(waiting.back()->invocation("wait_for_release"));
  }
  Answer releasing;
  dispatcher.dispatch(releasing.invocation("release_waiters"));
  EXPECT_EQ(releasing.get().body, "true");
  for (auto& answer : waiting) EXPECT_EQ(answer->get().body, "true");
  // Called after all six answers are in, so no handler is still waiting at the gate.
  threads.shutdown();
  EXPECT_EQ(threads.running(), 0U);

  // Without a thread set they run on the pool.
  app_.threads = nullptr;
  // The gate is already open, so this run ends at once and occupies a worker only briefly.
  Dispatcher pooled(table_, app_);
  Answer on_pool;
  pooled.dispatch(on_pool.invocation("wait_for_release"));
  EXPECT_EQ(on_pool.get().body, "true");
}

TEST_F(DispatcherTest, TwoInvocationsOfOneCommandRunTogether) {
  platform::WorkerPool pool(2);
  app_.workers = &pool;
  std::atomic<int> inside{0};
  std::promise<void> both;
  auto both_inside = both.get_future().share();
  // The atomic increment gives 2 to just one of the two handlers, so the promise is set once. Run
  // one after the other, the first would time out and answer false.
  add(task_command("wait_for_twin", [&](CommandContext&) -> CommandResult {
    if (++inside == 2) both.set_value();
    // Each waits until the other is running too.
    return Json(both_inside.wait_for(5s) == std::future_status::ready);
  }));
  Dispatcher dispatcher(table_, app_);
  Answer first, second;
  dispatcher.dispatch(first.invocation("wait_for_twin"));
  dispatcher.dispatch(second.invocation("wait_for_twin"));
  EXPECT_EQ(first.get().body, "true");
  EXPECT_EQ(second.get().body, "true");
  EXPECT_EQ(inside, 2);
}

TEST_F(DispatcherTest, InvokeHandlerSendsTaskCommandsStraightToTheWorkers) {
  platform::MainLoop loop;
  platform::WorkerPool pool(2);
  app_.workers = &pool;
  app_.loop = &loop;
  // Both flags start at the opposite of what is expected, so a handler that never ran fails the
  // test too.
  std::atomic<bool> sync_on_loop{false};
  std::atomic<bool> task_on_loop{true};
  add(sync_command("sync_where_am_i", [&](CommandContext&) -> CommandResult {
    sync_on_loop = loop.is_loop_thread();
    return {};
  }));
  add(task_command("task_where_am_i", [&](CommandContext&) -> CommandResult {
    task_on_loop = loop.is_loop_thread();
    return {};
  }));
  Dispatcher dispatcher(table_, app_);
  std::vector<std::string> filtered;  // main loop only
  std::vector<std::string> watched;   // this thread, the bridge's here
  auto handler = make_invoke_handler(
      loop, dispatcher,
      [&](platform::Invocation& invocation, const AppHandle&) {
        EXPECT_TRUE(loop.is_loop_thread());
        filtered.push_back(invocation.command);
        // False lets the invocation go on to the dispatcher.
        return false;
      },
      nullptr, [&](platform::Invocation& invocation) { watched.push_back(invocation.command); });

  // A task command does not wait for the main loop: it is answered before
  // the loop even runs, and the filter never sees it; the watch does.
  Answer early;
  // The loop is not running yet, so a task command queued on it would get no answer and get()
  // would report that.
  handler(early.invocation("task_where_am_i"));
  EXPECT_EQ(early.get().kind, platform::InvokeAnswer::Kind::Json);

  std::thread runner([&] { loop.run(); });
  Answer sync, plugin;
  handler(sync.invocation("sync_where_am_i"));
  // Unknown to the dispatcher, but it still passes the filter on the main loop before it is
  // refused.
  handler(plugin.invocation("plugin:own|command"));
  EXPECT_EQ(sync.get().kind, platform::InvokeAnswer::Kind::Json);
  EXPECT_EQ(plugin.get().body, "Command plugin:own|command not found");
  loop.exit_now(0);
  // The join must come before the filtered list is read, since the loop thread writes that vector
  // without a lock.
  runner.join();
  EXPECT_TRUE(sync_on_loop);
  EXPECT_FALSE(task_on_loop);
  EXPECT_EQ(filtered, (std::vector<std::string>{"sync_where_am_i", "plugin:own|command"}));
  EXPECT_EQ(watched,
            (std::vector<std::string>{"task_where_am_i", "sync_where_am_i", "plugin:own|command"}));

  // After the loop stopped, invocations of both kinds are still answered.
  for (const char* name : {"sync_where_am_i", "task_where_am_i"}) {
    Answer late;
    handler(late.invocation(name));
    EXPECT_EQ(late.get().body, "the program is shutting down") << name;
  }
}

TEST(CommandTable, RefusesMalformedAndDuplicateNames) {
  CommandTable table;
  auto ok = [](CommandContext&) -> CommandResult { return Json(1); };
  auto other = [](CommandContext&) -> CommandResult { return Json(2); };
  EXPECT_TRUE(table.add(task_command("get_settings", ok)));
  // Differs in both mode and handler, so the lookup below can tell that the first registration was
  // kept.
  auto twice = table.add(sync_command("get_settings", other));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "command `get_settings` is registered twice");
  EXPECT_EQ(table.find("get_settings")->mode, CommandMode::Task);
  // The name of 47 letters is refused and the one of 46 below is accepted, which fixes the upper
  // limit from both sides.
  for (std::string name :
       std::vector<std::string>{"short", "Get_settings", "get-settings", "get settings",
                                std::string(47, 'a'), "plugin:get_settings"}) {
    EXPECT_FALSE(table.add(task_command(name, ok))) << name;
  }
  // The name is well formed, so only the missing handler can be the reason.
  EXPECT_FALSE(table.add(task_command("no_handler_here", nullptr)));
  EXPECT_TRUE(table.add(task_command(std::string(46, 'a'), ok)));
  // get_settings and the 46-letter name; no refused entry was stored.
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find("get_setting"), nullptr);
}

}  // namespace
}  // namespace tarsk::app
