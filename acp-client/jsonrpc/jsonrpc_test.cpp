// Our JSON-RPC layer: what a line is, the lines we write, the splitter, and
// a connection over pipes driven line by line from the peer's side.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "acp-client/jsonrpc/connection.hpp"
#include "acp-client/jsonrpc/message.hpp"
#include "acp-client/testing/pipe_peer.hpp"
#include "base/json/value.hpp"
#include "base/sync/oneshot.hpp"
#include "tests/support/json_values.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::acp::jsonrpc {
namespace {

using namespace std::chrono_literals;
using tarsk::testing::parsed;
using testing::PipePeer;

// Each line runs through read_message and its fields are flattened into one string, so a single
// comparison checks kind, id, method and payload together. A failure then shows the whole reading
// at once.
TEST(RpcMessage, ReadsEveryKindOfLineAndNamesWhatIsWrong) {
  struct Case {
    std::string line;
    std::string expected;  // kind|id|method|params or result|error code
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"a":1}})",
       R"(request|7|session/request_permission|{"a":1})"},
      {R"(  {"id":"x","method":"m"}  )"
       "\r",
       R"(request|"x"|m|null)"},
      {R"({"jsonrpc":"2.0","method":"session/update","params":[]})",
       R"(notification|null|session/update|[])"},
      {R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})", R"(response|3||{"ok":true})"},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-1,"message":"no","data":[1]}})",
       "response|4||-1"},
      {R"({"id":null,"method":"m"})", "request|null|m|null"},
      // Faults: the answer's id and code.
      {"not json", "invalid|null||-32700"},
      {"[1,2]", "invalid|null||-32600"},
      {R"({"id":9})", "invalid|9||-32600"},
      {R"({"id":9,"method":5})", "invalid|9||-32600"},
      {R"({"id":1.5,"method":"m"})", "invalid|null||-32600"},
      {R"({"id":[1],"result":1})", "invalid|null||-32600"},
      {R"({"id":2,"error":{"code":"x","message":"m"}})", "invalid|2||-32600"},
  };
  for (const auto& c : cases) {
    IncomingMessage m = read_message(c.line);
    // Indexed by the enumerator's number, so the order here has to match the declaration of
    // IncomingMessage::Kind; a kind inserted in the middle would shift the names.
    static const char* kinds[] = {"request", "notification", "response", "invalid"};
    // The id is printed as compact JSON, which keeps the string "x" in its quotes and apart from a
    // bare integer, and shows a missing id as null. That makes an absent id and an explicit null
    // look alike in this field; only the kind tells them apart (notification against request).
    std::string got = std::string(kinds[static_cast<int>(m.kind)]) + "|" +
                      base::json::compact(m.id.get()) + "|" + m.method + "|";
    // The last field depends on the kind: params for what carries a method, otherwise the error
    // code when there is an error, otherwise the result. The error has to be looked at before the
    // result, because a response that holds an error leaves its result null.
    if (m.kind == IncomingMessage::Kind::Request || m.kind == IncomingMessage::Kind::Notification)
      got += base::json::compact(m.params.get());
    else if (m.error)
      got += std::to_string(m.error->code);
    else
      got += base::json::compact(m.result.get());
    EXPECT_EQ(got, c.expected) << c.line;
  }
  // A trailing "\r" counts as white space here, so the empty line of a peer that ends lines with
  // "\r\n" is blank too.
  EXPECT_TRUE(is_blank_line(" \t\r"));
}

// Covers the outgoing side: the exact bytes of a request and of an error answer, and the text that
// an error shows to a reader.
TEST(RpcMessage, WritesLinesAndShowsErrors) {
  // Compared as text and not as parsed JSON, so the member order and the absence of spaces are
  // checked too. Id 0 is an ordinary id and must be written out.
  EXPECT_EQ(request_line(0, "initialize", parsed(R"({"protocolVersion":1})")),
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1}})");
  // The id goes back in the form the peer used: the string "a" stays a quoted string. The method
  // that was not found travels in "data", while the message stays fixed.
  EXPECT_EQ(
      error_line(Json("a"), RpcError::method_not_found("fs/read_text_file")),
      R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found","data":"fs/read_text_file"}})");
  struct Case {
    RpcError error;
    std::string display;
  } cases[] = {
      {RpcError::internal("agent transport closed"), "Internal error: \"agent transport closed\""},
      {RpcError{-5, "", std::nullopt}, "-5"},
      {RpcError{-5, "boom", base::json::JsonBox(parsed(R"({"a":[1]})"))},
       "boom: {\n  \"a\": [\n    1\n  ]\n}"},
  };
  // The three cases are string data, shown in its JSON quotes; an empty message without data,
  // where the code -5 stands in for the text; and nested data, which is indented by two spaces per
  // level.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

// The first half shows that the lines do not depend on where the stream is cut; the second half
// shows the limit and that a failure sticks.
TEST(RpcLineSplitter, CutsAnywhereAndFailsForGoodPastTheLimit) {
  // Holds a plain line, an empty line, a line that ends in "\r\n" and a tail without "\n": 22
  // bytes in all.
  const std::string stream = "{\"a\":1}\n\n{\"b\":2}\r\nlast";
  // Step 1 cuts at each possible place, 2 and 5 cut inside lines and beside the newlines, and 100
  // is longer than the 22 bytes, so everything arrives in one call.
  for (std::size_t step : {1u, 2u, 5u, 100u}) {
    // The longest line is 8 bytes with its "\r", so a limit of 16 plays no part in this half.
    LineSplitter splitter(16);
    std::vector<std::string> lines;
    // substr clamps the last piece to what is left, so the step need not divide the length of the
    // stream.
    for (std::size_t at = 0; at < stream.size(); at += step)
      ASSERT_TRUE(splitter.append(std::string_view(stream).substr(at, step),
                                  [&](std::string_view l) { lines.emplace_back(l); }));
    // The splitter cuts and does nothing else: the empty line is handed over and the "\r" stays
    // on, as trimming is left to read_message. The tail is missing because no "\n" has ended it.
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "", "{\"b\":2}\r"})) << step;
    // These are the 4 bytes of "last", which stay buffered until more input comes.
    EXPECT_EQ(splitter.pending(), 4u);
  }
  LineSplitter splitter(8);
  std::vector<std::string> lines;
  auto add = [&](std::string_view l) { lines.emplace_back(l); };
  ASSERT_TRUE(splitter.append("12345678\n1234", add));  // exactly the limit passes
  // The 4 bytes kept from the call before and these 5 make 9, over the limit of 8. The call fails
  // although no "\n" has been seen, so an endless line is caught while it is still growing.
  auto over = splitter.append("56789", add);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "incoming line exceeds the 8-byte limit");
  // "ok" on its own would fit, yet it must not be delivered: after a dropped line the splitter no
  // longer knows where it stands in the stream.
  EXPECT_FALSE(splitter.append("\nok\n", add));  // failed for good
  // Neither the partial "1234" nor anything after the failure reached the callback.
  EXPECT_EQ(lines, (std::vector<std::string>{"12345678"}));
}

// A handler scripted by the test.
class ScriptedHandler : public MessageHandler {
 public:
  // The tests set these callbacks before they build a Wire, because the connection is already
  // running when its constructor returns and replacing a callback then could race with a call. One
  // left empty declines what it is offered.
  std::function<HandlerOutcome(IncomingRequest&, Responder&, const ConnectionContext&)> request;
  std::function<HandlerOutcome(IncomingNotification&)> notification;

  HandlerOutcome on_request(IncomingRequest& r, Responder& responder,
                            const ConnectionContext& cx) override {
    // Declining leaves the answer to the connection, which replies "Method not found" when no
    // handler takes the request.
    return request ? request(r, responder, cx) : HandlerOutcome::declined();
  }
  HandlerOutcome on_notification(IncomingNotification& n, const ConnectionContext&) override {
    return notification ? notification(n) : HandlerOutcome::declined();
  }
};

// Ties a scripted peer to a running connection over pipes: the test plays the agent through `peer`
// and looks at our side through `connection`. The defaults keep the limits out of the way, so a
// test names just the limit it is about.
struct Wire {
  explicit Wire(std::vector<std::shared_ptr<MessageHandler>> handlers, CloseCallback on_close = {},
                std::size_t max_tasks = 64, std::size_t max_line = kMaxLineBytes,
                std::chrono::milliseconds stall_limit = 30s) {
    RpcConnection::Options options;
    options.handlers = std::move(handlers);
    options.on_close = std::move(on_close);
    options.max_tasks = max_tasks;
    options.max_line_bytes = max_line;
    options.write_stall_limit = stall_limit;
    // The connection reads and writes the pipe ends that the peer gives up here, so what one side
    // writes is what the other reads.
    connection = std::make_unique<RpcConnection>(peer.take_connection_input(),
                                                 peer.take_connection_output(), std::move(options));
    // Started inside the constructor, so handlers, callbacks and whatever they refer to must be
    // ready before a Wire is built, and must outlive it.
    connection->start();
  }
  // Declared before `connection` on purpose: members are destroyed in reverse, so the connection
  // goes first, while the peer still exists.
  PipePeer peer;
  std::unique_ptr<RpcConnection> connection;
};

// Sends one line of each sort, good and bad, in a single run, then checks the replies, the order
// in which the handler saw the notifications, and one log line for each thing that could not be
// answered or delivered.
TEST(RpcConnection, RoutesInArrivalOrderAndAnswersWhatNobodyTakes) {
  // Created before the Wire, so it catches the connection's lines from the start and is still
  // there when the connection is destroyed.
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  auto handler = std::make_shared<ScriptedHandler>();
  // The handler fills `seen` while the connection runs and the test reads it from its own thread,
  // so both sides take this lock.
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  // Method and params are joined without a separator: "n1" with params 1 is recorded as "n11", and
  // a notification without params ends in "null". The record is made before the outcome is chosen,
  // so failed and declined ones are in the list as well.
  handler->notification = [&](IncomingNotification& n) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(n.method + base::json::compact(n.params.get()));
    // A notification has no id to answer under, so this failure can show up in the log and nowhere
    // else.
    if (n.method == "broken") return HandlerOutcome::failed(RpcError::internal("cannot"));
    if (n.method == "other") return HandlerOutcome::declined();
    return HandlerOutcome::taken();
  };
  // Three outcomes for a request: failed, which the connection turns into an error answer;
  // declined, which ends in "Method not found"; and taken, where the handler has answered through
  // the responder itself.
  handler->request = [&](IncomingRequest& r, Responder& responder, const ConnectionContext&) {
    if (r.method == "fails") return HandlerOutcome::failed(RpcError::internal("no way"));
    if (r.method != "echo") return HandlerOutcome::declined();
    responder.respond(r.params.get());
    return HandlerOutcome::taken();
  };
  Wire wire({handler});
  auto& peer = wire.peer;
  // Nine lines go in and four replies are due: for the broken text, for "r1", for id 2 and for id
  // 3. The notifications and the stray response must draw none, which the strict sequence of
  // peer.next() calls below would reveal.
  peer.send(R"({"jsonrpc":"2.0","method":"n1","params":1})");
  // Not JSON, so there is no id to answer under and the reply carries null. The connection has to
  // go on reading after it.
  peer.send("{oops");
  // This connection has sent no request at all, so nothing waits for id 41. Such a response is
  // logged and dropped; answering a response would make no sense to the peer.
  peer.send(R"({"jsonrpc":"2.0","id":41,"result":{}})");
  peer.send(R"({"jsonrpc":"2.0","id":"r1","method":"fs/read_text_file","params":{}})");
  peer.send(R"({"jsonrpc":"2.0","method":"broken"})");
  peer.send(R"({"jsonrpc":"2.0","method":"other"})");
  peer.send(R"({"jsonrpc":"2.0","id":2,"method":"fails"})");
  peer.send(R"({"jsonrpc":"2.0","method":"n2","params":2})");
  peer.send(R"({"jsonrpc":"2.0","id":3,"method":"echo","params":[3]})");

  // Checked member by member because "data" holds the parser's own wording, which this test does
  // not pin down.
  auto parse_error = peer.next();
  ASSERT_TRUE(parse_error);
  // A default Json is null, so this asks for an "id" that is present with the value null.
  EXPECT_EQ((*parse_error)["id"], Json());
  EXPECT_EQ((*parse_error)["error"]["code"], -32700);
  EXPECT_EQ((*parse_error)["error"]["message"], "Parse error");
  EXPECT_EQ(peer.next(), parsed(R"({"jsonrpc":"2.0","id":"r1","error":{"code":-32601,)"
                                R"("message":"Method not found","data":"fs/read_text_file"}})"));
  EXPECT_EQ(peer.next(), parsed(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,)"
                                R"("message":"Internal error","data":"no way"}})"));
  // This answers the last line sent. As the lines are handled in arrival order, the earlier ones
  // are done by now, and the checks of `seen` and of the log need no waiting.
  EXPECT_EQ(peer.next(), parsed(R"({"jsonrpc":"2.0","id":3,"result":[3]})"));
  {
    std::lock_guard lock(seen_mutex);
    // "broken" and "other" came without params, hence the "null" after their names. The order is
    // that of the lines sent, with requests in between making no difference.
    EXPECT_EQ(seen, (std::vector<std::string>{"n11", "brokennull", "othernull", "n22"}));
  }
  EXPECT_EQ(logs.starting_with("Invalid transport input, sending error response").size(), 1u);
  EXPECT_EQ(
      logs.starting_with("incoming_actor: received response for unknown id, no subscriber found")
          .size(),
      1u);
  EXPECT_EQ(logs.starting_with("Rejecting request with error, no handler").size(), 1u);
  EXPECT_EQ(
      logs.starting_with("Ignoring message-processing error because there is no request to answer")
          .size(),
      1u);
  EXPECT_EQ(logs.starting_with("Ignoring unhandled notification").size(), 1u);
  // Bad input, failed handlers and unknown ids are matters of a single line; none of them may end
  // the connection.
  EXPECT_FALSE(wire.connection->context().is_closed());
}

// Follows three requests to three ends: a result, an error, and no answer because the peer closed.
// It then checks that a closed connection refuses new messages at once.
TEST(RpcConnection, RequestsGetTheirAnswerAnErrorOrNeverReceivedWhenThePeerCloses) {
  tarsk::testing::LogCapture logs(base::log::Level::Debug);
  // Atomic because the callback may run on another thread than the one that reads the count.
  std::atomic<int> closes{0};
  // The error returned here becomes the reason the connection ended, which wait_end() hands back
  // further down. The callback is expected to run exactly once.
  Wire wire({}, [&](ConnectionContext) -> std::expected<void, RpcError> {
    ++closes;
    return std::unexpected(RpcError::internal("agent transport closed"));
  });
  auto cx = wire.connection->context();
  // Ids are given out from 0 in the order of the calls, so these three are 0, 1 and 2. The answers
  // below rely on that.
  auto first = cx.request("session/new", parsed(R"({"cwd":"/"})"));
  auto second = cx.request("session/load", Json::object());
  auto third = cx.request("session/prompt", Json::object());
  auto sent = wire.peer.next();
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["method"], "session/new");
  EXPECT_EQ((*sent)["params"], parsed(R"({"cwd":"/"})"));
  // Takes the lines of the second and third request off the pipe, so that all three are known to
  // have gone out before any answer is sent.
  ASSERT_TRUE(wire.peer.next());
  ASSERT_TRUE(wire.peer.next());
  // Answers out of order, by id.
  wire.peer.send(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"Resource not found"}})");
  // Id 0 is answered after id 1. Each waiting reply must get its own answer by id, whatever the
  // order of arrival.
  wire.peer.send(R"({"jsonrpc":"2.0","id":0,"result":{"sessionId":"s1"}})");
  // The caller gets the bare "result" value, without the envelope around it.
  EXPECT_EQ(first.wait(base::sync::Wait::within(10s)).value(), parsed(R"({"sessionId":"s1"})"));
  auto failed = second.wait(base::sync::Wait::within(10s));
  ASSERT_FALSE(failed);
  // The peer's error object had no "data", so the text is the message alone, with no colon after
  // it.
  EXPECT_EQ(failed.error().display(), "Resource not found");
  // Nothing has answered id 2, so a short wait runs out. A timed out wait does not use the reply
  // up: the same object is waited on again below and then gets its final outcome.
  EXPECT_EQ(third.wait(base::sync::Wait::within(1ms)).error().kind, RequestFailure::Kind::TimedOut);

  // Closing the peer's output is the end of input for the connection, which is how an agent that
  // exits looks from our side.
  wire.peer.close_output();
  // The request still open is settled by the close instead of waiting out its 10 s, and its text
  // names the method so that a reader knows which call was lost.
  auto never = third.wait(base::sync::Wait::within(10s));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().display(),
            "response to `session/prompt` never received: the connection closed");
  auto end = wire.connection->wait_end();
  ASSERT_FALSE(end);
  // An orderly end of input would give no error by itself; this one comes from the close callback.
  EXPECT_EQ(end.error().display(), "Internal error: \"agent transport closed\"");
  // Tells an end caused by the peer's closing from one caused on our side; the test with the
  // failing task expects false here.
  EXPECT_TRUE(wire.connection->incoming_closed());
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(logs.starting_with("Incoming transport closed").size(), 1u);
  EXPECT_EQ(logs.starting_with("Connection close callback failed").size(), 1u);
  // wait() has no time limit here, so a request made after the end must come back already failed,
  // or the test would hang.
  EXPECT_EQ(cx.request("x", Json()).wait().error().display(),
            "response to `x` never received: the connection closed");
  EXPECT_FALSE(cx.notify("x", Json()));
}

// Handlers hand their requests to spawned tasks, so answers leave in the order the tasks finish.
// The test also covers cancelling, a task that never answers, and a task whose failure brings the
// connection down.
TEST(RpcConnection, TasksAnswerInAnyOrderAndAFailedTaskEndsTheConnectionWithAnEnvelope) {
  auto handler = std::make_shared<ScriptedHandler>();
  // Lets the test hold the slow task back until it has seen the other answers.
  auto [release_tx, release_rx] = base::sync::oneshot<int>();
  // The request callback runs once per request and each task keeps its own copy of this pointer,
  // so the one receiver is shared and lives until the last holder is gone.
  auto release = std::make_shared<base::sync::OneShotReceiver<int>>(std::move(release_rx));
  // Declared before the Wire, since the tasks hold a reference to it while the connection runs.
  std::atomic<bool> saw_cancel{false};
  handler->request = [&](IncomingRequest& r, Responder& responder, const ConnectionContext& cx) {
    // The task goes on after this callback has returned, so it copies the method name and takes
    // over the responder instead of referring to `r`. The name given to the task, such as
    // "test:fail", comes back as "spawned_at" when the task fails.
    auto started =
        cx.spawn("test:" + r.method,
                 [method = r.method, responder = std::move(responder), release,
                  &saw_cancel](std::stop_token stop) mutable -> std::expected<void, RpcError> {
                   if (method == "slow") {
                     // Waits until released, or until the peer cancels it.
                     std::stop_callback noticed(responder.cancelled(), [&] { saw_cancel = true; });
                     (void)release->recv(base::sync::Wait::until_stopped(stop));
                     // Reached after the release or after a stop. The peer's cancellation only
                     // sets the flag above; it does not break off the wait, so the task still
                     // answers in its own time.
                     responder.respond(Json("slow done"));
                   } else if (method == "quick") {
                     responder.respond(Json("quick done"));
                   } else if (method == "silent") {
                     // Returns without answering.
                   } else {
                     // An error returned from a task is not an answer to its request: it ends the
                     // whole connection.
                     return std::unexpected(RpcError::internal("the task failed"));
                   }
                   return {};
                 });
    EXPECT_TRUE(started);
    // Counts as taken although nothing has been answered yet, because the duty to answer has moved
    // into the task with the responder.
    return HandlerOutcome::taken();
  };
  Wire wire({handler});
  auto& peer = wire.peer;
  peer.send(R"({"jsonrpc":"2.0","id":1,"method":"slow"})");
  peer.send(R"({"jsonrpc":"2.0","id":2,"method":"quick"})");
  // Id 2 overtakes id 1, which was sent first and is still held back, so a waiting task does not
  // block the lines behind it.
  EXPECT_EQ(peer.next(), parsed(R"({"jsonrpc":"2.0","id":2,"result":"quick done"})"));
  // Cancels by the id inside the params; the line itself is a notification and gets no reply. It
  // reaches the handler's side through responder.cancelled().
  peer.send(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":1}})");
  peer.send(R"({"jsonrpc":"2.0","id":3,"method":"silent"})");
  // A responder that goes away unused answers for itself with this error, so the peer is not left
  // waiting for id 3.
  EXPECT_EQ(peer.next(),
            parsed(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,)"
                   R"("message":"Internal error","data":"request dropped without an answer"}})"));
  // The slow task sees the cancellation once it runs (it may not have yet).
  for (int i = 0; i < 6000 && !saw_cancel.load(); ++i) std::this_thread::sleep_for(5ms);
  // The loop above gives the task up to 6000 times 5 ms, about 30 s, before this check decides.
  EXPECT_TRUE(saw_cancel.load());
  ASSERT_TRUE(release_tx.send(1));
  // Cancelling asked the task to stop but did not answer for it: the result it sends is still the
  // answer to id 1.
  EXPECT_EQ(peer.next(), parsed(R"({"jsonrpc":"2.0","id":1,"result":"slow done"})"));

  peer.send(R"({"jsonrpc":"2.0","id":4,"method":"fail"})");
  auto end = wire.connection->wait_end();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code, kInternalError);
  // The original data is wrapped together with the name of the task, so whoever reads the end of
  // the connection can tell which task failed.
  EXPECT_EQ(end.error().data->get(),
            parsed(R"({"spawned_at":"test:fail","data":"the task failed"})"));
  // The peer is still there and its pipe is open; the end came from our own task.
  EXPECT_FALSE(wire.connection->incoming_closed());
  // No answer goes out for the failed request, nor anything after the end.
  wire.connection->shutdown();
  // Nothing more may arrive for id 4 or any other request. The 1 s limit keeps the check from
  // waiting for a line that is not due.
  EXPECT_EQ(peer.next(1s), std::nullopt);
}

// A line over the limit cannot be answered, as its id is never read, so the connection ends and
// the splitter's failure text is what the caller sees.
TEST(RpcConnection, AnOverlongLineEndsTheConnectionReadably) {
  tarsk::testing::LogCapture logs;
  // Lowers the line limit to 1024 bytes, so 2000 bytes are enough to break it.
  Wire wire({}, {}, 64, 1024);
  wire.peer.send(std::string(2000, 'x'));
  auto end = wire.connection->wait_end();
  ASSERT_FALSE(end);
  // The limit in the text is the one set for this connection, not the default.
  EXPECT_EQ(end.error().display(), "Internal error: \"incoming line exceeds the 1024-byte limit\"");
}

// A peer that stops reading: a line that does not fit its input waits for
// it; the writes queued behind it give up cleanly at their wait's end, the
// stalled one ends the connection when it is abandoned half out.
TEST(RpcConnection, WritesToAPeerThatStopsReadingAreBoundedAndAbandonable) {
  // No call to peer.next() follows in this test: a peer that never reads is the whole setup.
  Wire wire({});
  auto cx = wire.connection->context();
  // 4 MiB (4 << 20 = 4194304 characters), more than the pipe takes while nobody reads, so the
  // write stalls after part of the line has gone.
  const Json big = Json(std::string(4 << 20, 'x'));
  std::stop_source abandon;
  // Made on the writer thread and read by the test after the join, which is what orders the two;
  // hence the optional and no lock.
  std::optional<PendingReply> stuck;
  // request() does not return until its line is written or given up, so the stalled call needs a
  // thread of its own.
  std::thread writer([&] {
    stuck.emplace(
        cx.request("session/prompt", big, base::sync::Wait::until_stopped(abandon.get_token())));
  });
  // A failed ASSERT returns from the test early, and destroying a std::thread that is still
  // joinable ends the program. This guard stops the stalled write first, since the join would
  // otherwise wait for it, and being declared last it runs before the things the thread uses are
  // destroyed.
  struct Join {
    std::stop_source& abandon;
    std::thread& writer;
    ~Join() {
      abandon.request_stop();
      if (writer.joinable()) writer.join();
    }
  } join{abandon, writer};

  // Once the big line holds the writes up, a small one gives up at its
  // deadline (until then the small ones go out).
  std::expected<void, std::string> probe;
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The writer thread may not have reached its write yet, so probes are sent until one fails.
  // `probe` starts out as a success, which lets the loop begin; 20 s bound the whole attempt.
  while (probe && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
    // Each probe may wait 20 ms for its turn. Once the big line blocks the pipe, the turn does not
    // come and the probe reports it.
    probe = cx.notify("probe", Json::object(), base::sync::Wait::within(20ms));
  }
  ASSERT_FALSE(probe);
  // The wording matters: nothing of this message was written, so the stream is still whole and the
  // connection can live on.
  EXPECT_EQ(probe.error(), "the write timed out before the peer took any of it");
  // For a request the same failure is not reported by the call itself but by the reply, as an
  // ordinary timeout, so the caller has one place to look.
  auto late = cx.request("session/set_mode", Json::object(), base::sync::Wait::within(20ms));
  auto timed_out = late.wait();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, RequestFailure::Kind::TimedOut);
  std::stop_source cancel;
  // Stopped before the call is made, so the write has to give up without waiting for its turn.
  cancel.request_stop();
  auto refused = cx.notify("session/cancel", Json::object(),
                           base::sync::Wait::until_stopped(cancel.get_token()));
  ASSERT_FALSE(refused);
  // Same outcome as the timeout, with a different reason: the caller withdrew and no deadline
  // passed.
  EXPECT_EQ(refused.error(), "the write was abandoned before the peer took any of it");
  EXPECT_FALSE(cx.is_closed()) << "nothing of those two went out";

  // The big line is already partly in the pipe. Leaving it there would make the peer read the next
  // message as the rest of this one, so giving up now has to end the connection.
  abandon.request_stop();
  // After the join `stuck` is set and may be read. The guard finds the thread no longer joinable
  // and skips its own join.
  writer.join();
  auto failed = stuck->wait();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "response to `session/prompt` never received: failed to send the request: a message "
            "to the peer was cut short: the write was abandoned");
  auto end = wire.connection->wait_end();
  ASSERT_FALSE(end);
  // The connection ends with the same reason that the request reported, here as an internal error.
  EXPECT_EQ(end.error().display(),
            "Internal error: \"a message to the peer was cut short: the write was abandoned\"");
}

// Nobody abandons the write this time: the connection itself must notice that the peer takes
// nothing and give up.
TEST(RpcConnection, APeerThatTakesNothingForTheStallLimitEndsTheConnection) {
  // Lowers the stall limit from the 30 s default to 300 ms; the number comes back in the failure
  // text.
  Wire wire({}, {}, 64, kMaxLineBytes, 300ms);
  auto cx = wire.connection->context();
  // Made without a wait of its own, so the stall limit is what ends the write. 1 MiB (1 << 20) is
  // meant to overfill the pipe of a peer that does not read.
  auto reply = cx.request("session/prompt", Json(std::string(1 << 20, 'x')));
  // The 10 s only keep a broken limit from hanging the test; the failure is expected long before.
  auto failed = reply.wait(base::sync::Wait::within(10s));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "response to `session/prompt` never received: failed to send the request: the peer "
            "stopped reading its input (300 ms without a byte taken)");
  auto end = wire.connection->wait_end();
  ASSERT_FALSE(end);
  // The stall is the reason for the end as well as for the failed request, so both texts name it.
  EXPECT_EQ(end.error().display(),
            "Internal error: \"the peer stopped reading its input (300 ms without a byte taken)\"");
}

}  // namespace
}  // namespace tarsk::acp::jsonrpc
