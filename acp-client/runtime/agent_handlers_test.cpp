// The handler set of an agent connection, driven line by line from the
// agent's side: notifications onto the queue in arrival order, requests into
// tasks that find their route, the cancelled replies, and the protocol's
// answers to what does not fit.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <thread>

#include "acp-client/jsonrpc/connection.hpp"
#include "acp-client/runtime/agent_handlers.hpp"
#include "acp-client/testing/pipe_peer.hpp"
#include "base/sync/oneshot.hpp"
#include "tests/support/json_values.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::acp {
namespace {

using namespace std::chrono_literals;
using tarsk::testing::parsed;
using testing::PipePeer;

// With `cancelling` set, the route reports a turn being cancelled, which the request task must
// answer without asking the user.
SessionRoute test_route(bool cancelling) {
  SessionRoute route = SessionRoute::fresh("binding");
  if (cancelling) route.set_prompt(PromptState::Cancelling);
  return route;
}

struct TestRoutes : RouteLookup {
  // The transparent comparator lets `find` take a string_view without building a string. The tests
  // fill the map before the connection starts, so the request tasks read it without a lock.
  std::map<std::string, SessionRoute, std::less<>> routes;
  std::optional<SessionRoute> find_session_route(std::string_view id) override {
    auto found = routes.find(id);
    if (found == routes.end()) return std::nullopt;
    return found->second;
  }
};

// Answers every request after `release` is given, recording what it got.
struct TestInteractions : InteractionHandlers {
  // Guards `seen`, which request tasks write and the test thread reads.
  std::mutex mutex;
  std::vector<std::string> seen;
  // Holds a request open until the test sends a value: true makes the handler fail, false lets it
  // reply. Null means reply at once. It is a one-shot, so it can release one request.
  std::shared_ptr<base::sync::OneShotReceiver<bool>> gate;

  RequestResult answer(std::string what, jsonrpc::Responder& responder, Json reply,
                       std::stop_token stop) {
    {
      // The lock ends with this block, before the wait on the gate; otherwise `calls()` would
      // block for as long as a request is held open.
      std::lock_guard lock(mutex);
      seen.push_back(std::move(what));
    }
    if (gate) {
      // Requesting stop also ends the wait. When no value came, the code falls through and
      // replies.
      auto fail = gate->recv(base::sync::Wait::until_stopped(stop));
      // Returns with the responder unanswered, which is the case that must end the connection.
      if (fail && *fail) return std::unexpected(jsonrpc::RpcError::internal("the handler failed"));
    }
    responder.respond(reply);
    return {};
  }
  RequestResult handle_permission_request(ExtendedRequestPermissionRequest r,
                                          jsonrpc::Responder& responder, SessionRoute,
                                          std::stop_token stop) override {
    // Selects the first option. `at(0)` throws on an empty list, so a permission request that is
    // meant to reach this handler must offer at least one option.
    return answer("permission:" + base::json::compact(permission_request_json(r)), responder,
                  permission_response_json(
                      ExtendedRequestPermissionResponse::selected(r.options.at(0).option_id)),
                  stop);
  }
  RequestResult handle_elicitation_request(schema::CreateElicitationRequest r,
                                           jsonrpc::Responder& responder, SessionRoute,
                                           std::stop_token stop) override {
    return answer("elicitation:" + r.message, responder, parsed(R"({"action":"decline"})"), stop);
  }
  RequestResult handle_grok_plan_review(GrokExitPlanModeRequest r, jsonrpc::Responder& responder,
                                        SessionRoute, std::stop_token stop) override {
    return answer("plan:" + base::json::compact(grok_exit_plan_mode_echo(r)), responder,
                  grok_exit_plan_mode_response_json(
                      {GrokExitPlanModeResponse::Outcome::Approved, std::nullopt}),
                  stop);
  }
  RequestResult handle_grok_ask_user(GrokAskUserRequest r, jsonrpc::Responder& responder,
                                     SessionRoute, std::stop_token stop) override {
    // Records just the number of questions, which is enough to tell that the request was read and
    // delivered.
    return answer("ask:" + std::to_string(r.questions.size()), responder,
                  grok_ask_user_response_json(GrokAskUserCancelled{}), stop);
  }
  std::vector<std::string> calls() {
    // Returns a copy, so the caller can inspect it without holding the lock.
    std::lock_guard lock(mutex);
    return seen;
  }
};

// A started connection with the real handler set, a peer that plays the agent, and the receiving
// end of the notification queue in the test's hands.
struct AgentWire {
  explicit AgentWire(std::shared_ptr<RouteLookup> routes = nullptr,
                     std::shared_ptr<InteractionHandlers> interactions = nullptr,
                     std::size_t max_tasks = 64) {
    // The sender goes into the handler set and the receiver stays here, so a test can drain the
    // queue or drop the receiver to imitate a worker that has exited.
    auto [tx, rx] = base::sync::fifo<NotificationWork>();
    queue.emplace(std::move(rx));
    jsonrpc::RpcConnection::Options options;
    options.handlers =
        agent_handler_set({std::move(tx), std::move(routes), std::move(interactions)});
    options.on_close = on_agent_transport_closed;
    options.max_tasks = max_tasks;
    connection = std::make_unique<jsonrpc::RpcConnection>(
        peer.take_connection_input(), peer.take_connection_output(), std::move(options));
    connection->start();
  }
  // A round trip through the agent's side: every line sent before it has
  // been routed once its answer comes back.
  void sync() {
    // No handler takes this method, so the answer is an error. That is enough for a marker, and
    // therefore just the id is checked.
    peer.send(R"({"jsonrpc":"2.0","id":"sync","method":"sync/ping"})");
    auto answer = peer.next();
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)["id"], "sync");
  }
  // Members are destroyed in reverse order: the connection goes first, then the queue, and the
  // peer with its pipes last.
  PipePeer peer;
  std::optional<NotificationReceiver> queue;
  std::unique_ptr<jsonrpc::RpcConnection> connection;
};

// Builds a message chunk whose text is the number, so that `update(3)` can be recognised in the
// queue as "3". The four closing braces end content, update, params and the message.
std::string update(int n) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)"
         R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
         std::to_string(n) + R"("}}}})";
}

// Sends ten chunks, one extension notification and three messages that must not be queued, then
// the answer to an open prompt. Eleven items and two logged failures are expected.
TEST(AgentNotifications, QueueUpdatesAndExtensionsInArrivalOrderAheadOfTheAnswer) {
  tarsk::testing::LogCapture logs;
  AgentWire wire;
  // The open request has id 0, which the answer sent below refers to. Its outgoing line is read
  // off the pipe before the agent's side starts writing.
  auto prompt =
      wire.connection->context().request("session/prompt", parsed(R"({"sessionId":"s1"})"));
  ASSERT_TRUE(wire.peer.next());
  for (int n = 0; n < 10; ++n) wire.peer.send(update(n));
  wire.peer.send(
      R"({"jsonrpc":"2.0","method":"_x.ai/session/update","params":{"sessionId":"s1","k":[1]}})");
  // Without the leading underscore this is not an extension notification, so it fails as an
  // unknown method.
  wire.peer.send(R"({"jsonrpc":"2.0","method":"x.ai/session/update","params":{}})");
  wire.peer.send(
      R"({"jsonrpc":"2.0","method":"elicitation/complete","params":{"elicitationId":"e"}})");
  // Lacks `sessionId`, so it fails to read and is not queued.
  wire.peer.send(
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"plan","entries":[]}}})");
  wire.peer.send(R"({"jsonrpc":"2.0","id":0,"result":{"stopReason":"end_turn"}})");
  // Serves as the barrier: the answer was written last, so once it has been delivered the lines
  // before it have been handled, and the queue can be drained without waiting.
  ASSERT_TRUE(prompt.wait(base::sync::Wait::within(10s)));

  // Everything the agent wrote before its answer is queued by now.
  std::vector<std::string> queued;
  while (auto item = wire.queue->try_recv()) {
    if (auto* n = std::get_if<schema::SessionNotification>(&*item)) {
      // Throws if the content is not text, which `update` guarantees for the chunks sent here.
      queued.push_back(std::get<schema::TextContent>(*n->update.content).text);
    } else if (auto* e = std::get_if<ExtensionNotification>(&*item)) {
      queued.push_back(e->method + base::json::compact(e->params.get()));
    }
  }
  // The extension comes last, as it was sent, with its underscore removed and its params
  // unchanged.
  EXPECT_EQ(queued, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                              R"(x.ai/session/update{"sessionId":"s1","k":[1]})"}));
  auto failures =
      logs.starting_with("Ignoring message-processing error because there is no request to answer");
  // One failure is the unknown method and the other the missing session id, in sending order. The
  // completed elicitation adds neither a failure nor a queue item.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_NE(failures[0].find("Method not found"), std::string::npos) << failures[0];
  EXPECT_NE(failures[1].find("Invalid params"), std::string::npos) << failures[1];
  EXPECT_NE(failures[1].find("missing field `sessionId`"), std::string::npos) << failures[1];

  // The worker has gone: notifications are lost, the connection goes on.
  wire.queue.reset();
  wire.peer.send(update(10));
  // A notification has no answer to wait for, so a round trip is needed before the log is read.
  wire.sync();
  failures =
      logs.starting_with("Ignoring message-processing error because there is no request to answer");
  // The two earlier failures plus the lost update. The ping is a request and gets its error as an
  // answer, so it adds no such line.
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_NE(failures[2].find("ACP notification state worker exited"), std::string::npos)
      << failures[2];
  EXPECT_FALSE(wire.connection->context().is_closed());
}

// Runs four request kinds against two sessions, one unknown and one whose turn is being cancelled:
// eight requests with ids 1 to 8.
TEST(AgentRequests, AnswerCancelledForAnUnknownSessionOrACancelledTurn) {
  auto routes = std::make_shared<TestRoutes>();
  routes->routes["cancelling"] = test_route(true);
  auto interactions = std::make_shared<TestInteractions>();
  AgentWire wire(routes, interactions);
  struct Case {
    // `$` in the params marks the place of the session id.
    std::string method, params_for_session, reply;
  } kinds[] = {
      {"session/request_permission", R"({"sessionId":"$","options":[]})",
       R"({"outcome":{"outcome":"cancelled"}})"},
      {"elicitation/create",
       R"({"message":"m","mode":"form","sessionId":"$","requestedSchema":{}})",
       R"({"action":"cancel"})"},
      {"_x.ai/exit_plan_mode", R"({"sessionId":"$"})", R"({"outcome":"cancelled"})"},
      {"_x.ai/ask_user_question", R"({"sessionId":"$","questions":[]})",
       R"({"outcome":"cancelled"})"},
  };
  int id = 0;
  for (const auto& kind : kinds) {
    for (std::string session : {"never-opened", "cancelling"}) {
      std::string params = kind.params_for_session;
      // Turns {"sessionId":"$"} into {"sessionId":"cancelling"}, for instance. Just the first `$`
      // is replaced, so a template may hold one.
      params.replace(params.find('$'), 1, session);
      wire.peer.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" +
                     kind.method + R"(","params":)" + params + "}");
      // Reading the answer before sending the next request keeps ids and answers paired, although
      // the tasks run on threads of their own.
      auto answer = wire.peer.next();
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["id"], id);
      EXPECT_EQ((*answer)["result"], parsed(kind.reply)) << kind.method << " " << session;
    }
  }
  // An elicitation that names no session.
  wire.peer.send(
      R"({"jsonrpc":"2.0","id":99,"method":"elicitation/create","params":)"
      R"({"message":"m","mode":"url","elicitationId":"e","url":"https://x","requestId":1}})");
  // The elicitation carries a request id in place of a session id, so there is nothing to look up
  // and the reply is the cancelled one.
  EXPECT_EQ(wire.peer.next(), parsed(R"({"jsonrpc":"2.0","id":99,"result":{"action":"cancel"}})"));
  // Interaction handlers were available throughout, so an empty list shows that the replies were
  // given before any of them was called.
  EXPECT_TRUE(interactions->calls().empty());
}

// The first three cases name a known method with params that do not read and get -32602. The last
// four differ from a known method, by a trailing slash, a capital letter or a missing underscore,
// or are unknown altogether, and get -32601.
TEST(AgentRequests, ParamsThatDoNotReadAndNearMissMethodsGetTheProtocolsErrors) {
  // Needs neither routes nor interaction handlers, because the cases in the table are rejected
  // before a task is spawned.
  AgentWire wire;
  struct Case {
    std::string method, params, error;
  } cases[] = {
      {"session/request_permission", R"(["s",null,[]])",
       R"({"code":-32602,"message":"Invalid params","data":{"error":"invalid type: sequence, expected )"
       R"(struct ExtendedRequestPermissionRequest","json":["s",null,[]],"phase":"deserialization"}})"},
      {"session/request_permission", R"({"sessionId":"s"})",
       R"({"code":-32602,"message":"Invalid params","data":{"error":"missing field `options`",)"
       R"("json":{"sessionId":"s"},"phase":"deserialization"}})"},
      {"_x.ai/ask_user_question", R"("nope")",
       R"({"code":-32602,"message":"Invalid params","data":{"error":"invalid type: string \"nope\", )"
       R"(expected struct GrokAskUserRequest","json":"nope","phase":"deserialization"}})"},
      {"session/request_permission/", "{}",
       R"({"code":-32601,"message":"Method not found","data":"session/request_permission/"})"},
      {"Session/request_permission", "{}",
       R"({"code":-32601,"message":"Method not found","data":"Session/request_permission"})"},
      {"x.ai/exit_plan_mode", "{}",
       R"({"code":-32601,"message":"Method not found","data":"x.ai/exit_plan_mode"})"},
      {"terminal/create", "{}",
       R"({"code":-32601,"message":"Method not found","data":"terminal/create"})"},
  };
  int id = 0;
  for (const auto& c : cases) {
    wire.peer.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" +
                   c.method + R"(","params":)" + c.params + "}");
    auto answer = wire.peer.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["error"], parsed(c.error)) << c.method;
  }
  // The Grok requests also take the array form.
  wire.peer.send(R"({"jsonrpc":"2.0","id":50,"method":"_x.ai/exit_plan_mode","params":["s"]})");
  // There is no route lookup here, so a cancelled result instead of an error proves that the array
  // was read.
  EXPECT_EQ(wire.peer.next(),
            parsed(R"({"jsonrpc":"2.0","id":50,"result":{"outcome":"cancelled"}})"));
}

// With a limit of one task, a request held at the gate must block neither notifications nor the
// refusal of a second request.
TEST(AgentRequests, RoutedRequestsWaitForTheUserWithoutHoldingUpTheConnection) {
  tarsk::testing::LogCapture logs;
  auto routes = std::make_shared<TestRoutes>();
  routes->routes["s1"] = test_route(false);
  auto interactions = std::make_shared<TestInteractions>();
  auto [release, gate] = base::sync::oneshot<bool>();
  // Set before the connection starts, so the task cannot find the gate missing and reply early.
  interactions->gate = std::make_shared<base::sync::OneShotReceiver<bool>>(std::move(gate));
  AgentWire wire(routes, interactions, /*max_tasks=*/1);

  // Takes the single task slot and keeps it until the gate is released.
  wire.peer.send(R"({"jsonrpc":"2.0","id":1,"method":"session/request_permission","params":)"
                 R"({"sessionId":"s1","toolCall":{"toolCallId":"t"},"options":[{"optionId":"yes",)"
                 R"("name":"Yes","kind":"allow_once"}]}})");
  // While the user decides, updates still reach the queue, and a request
  // past the limit of one task is answered cancelled at once.
  wire.peer.send(update(1));
  wire.peer.send(
      R"({"jsonrpc":"2.0","id":2,"method":"_x.ai/exit_plan_mode","params":{"sessionId":"s1"}})");
  // The answer to id 2 arrives while id 1 is still open, so answers need not follow the order of
  // the requests.
  EXPECT_EQ(wire.peer.next(),
            parsed(R"({"jsonrpc":"2.0","id":2,"result":{"outcome":"cancelled"}})"));
  // Waits with a limit, so a stuck connection fails the test instead of hanging it.
  EXPECT_TRUE(wire.queue->recv(base::sync::Wait::within(10s)));
  EXPECT_EQ(logs.starting_with("too many ACP agent requests at once; answering cancelled").size(),
            1u);
  // False means go on and reply; true would make the handler fail.
  ASSERT_TRUE(release.send(false));
  // "yes" is the id of the first option offered, which the test handler selects.
  EXPECT_EQ(
      wire.peer.next(),
      parsed(
          R"({"jsonrpc":"2.0","id":1,"result":{"outcome":{"outcome":"selected","optionId":"yes"}}})"));
  // The plan review is absent: it was refused at the task limit and did not reach the interaction
  // handlers.
  EXPECT_EQ(
      interactions->calls(),
      (std::vector<std::string>{
          R"(permission:{"sessionId":"s1","toolCall":{"toolCallId":"t"},"options":[{"optionId":"yes",)"
          R"("name":"Yes","kind":"allow_once"}]})"}));
}

// The route exists and its turn is not being cancelled, so the null interaction object is the one
// reason left for the cancelled reply. The warning tells this case from an unknown session, which
// is answered without that message.
TEST(AgentRequests, WithoutInteractionHandlersARoutedRequestIsCancelledWithAWarning) {
  tarsk::testing::LogCapture logs;
  auto routes = std::make_shared<TestRoutes>();
  routes->routes["s1"] = test_route(false);
  AgentWire wire(routes, nullptr);
  wire.peer.send(
      R"({"jsonrpc":"2.0","id":1,"method":"_x.ai/ask_user_question","params":{"sessionId":"s1"}})");
  EXPECT_EQ(wire.peer.next(),
            parsed(R"({"jsonrpc":"2.0","id":1,"result":{"outcome":"cancelled"}})"));
  EXPECT_EQ(
      logs.starting_with("no interaction handler for an ACP agent request; answering cancelled")
          .size(),
      1u);
}

// Checks both halves of the rule: the handler's error becomes the connection's end, and the open
// request gets no reply.
TEST(AgentRequests, AHandlerThatFailsEndsTheConnectionWithoutAnAnswer) {
  auto routes = std::make_shared<TestRoutes>();
  routes->routes["s1"] = test_route(false);
  auto interactions = std::make_shared<TestInteractions>();
  auto [release, gate] = base::sync::oneshot<bool>();
  interactions->gate = std::make_shared<base::sync::OneShotReceiver<bool>>(std::move(gate));
  AgentWire wire(routes, interactions);
  wire.peer.send(R"({"jsonrpc":"2.0","id":7,"method":"elicitation/create","params":{"message":"m",)"
                 R"("mode":"form","sessionId":"s1","requestedSchema":{}}})");
  // Polls for up to 30000 rounds of one millisecond, at least 30 seconds, until the handler has
  // recorded the call. The error is then known to come from a handler that is already running.
  for (int i = 0; i < 30000 && interactions->calls().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(interactions->calls().empty());
  ASSERT_TRUE(release.send(true));
  auto end = wire.connection->wait_end();
  // `wait_end` must yield an error here; the next check reads it.
  ASSERT_FALSE(end);
  // "spawned_at" is the name the task was spawned under, which is the request's method, and "data"
  // is the handler's own message.
  EXPECT_EQ(end.error().data->get(),
            parsed(R"({"spawned_at":"elicitation/create","data":"the handler failed"})"));
  wire.connection->shutdown();
  // After shutdown nothing may come out for id 7, neither a result nor an error.
  EXPECT_EQ(wire.peer.next(1s), std::nullopt);
}

}  // namespace
}  // namespace tarsk::acp
