// The event-stream exchange against a loopback server scripted at the wire
// level: the GET connection writes whatever chunks the POST handlers queue
// for it, so each test decides exactly how the stream is cut.

#include "core/mcp_client/sse_exchange.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "base/json/parse.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::core::mcp {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeHttpServer;
using testing::RecordedRequest;

// serve() handles one connection per call. The call for the GET stays in its loop while the calls
// for the POSTs fill frames_, so frames_ and stopping_ are touched only under mutex_. Each queued
// string goes out as one chunk, which makes a cut between two strings a cut on the wire.
class ScriptedSsePeer {
 public:
  // Given each POSTed message: the status to answer and the chunks to write
  // on the event stream.
  using OnPost = std::function<std::pair<int, std::vector<std::string>>(const Json& message)>;

  ScriptedSsePeer(std::vector<std::string> opening, OnPost on_post, int get_status = 200)
      : opening_(std::move(opening)),
        on_post_(std::move(on_post)),
        get_status_(get_status),
        server_([this](FakeConnection& c) { serve(c); }) {}
  // stopping_ has to be set before the members go: server_ is destroyed first, and the GET loop
  // ends by itself only when it sees the flag or a write fails.
  ~ScriptedSsePeer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  std::string url(std::string_view path) const { return server_.url(path); }
  std::uint16_t port() const { return server_.port(); }
  // The GET that opened the stream is left out, so an index here counts messages only.
  std::vector<RecordedRequest> posts() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }

 private:
  void serve(FakeConnection& c) {
    auto request = c.read_request();
    if (!request) return;
    if (request->method == "GET") {
      // Any status but 200 is answered as a plain response with no stream, which is how a test
      // makes the connect stage fail.
      if (get_status_ != 200) {
        c.respond(get_status_, "no");
        return;
      }
      c.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
      for (const auto& chunk : opening_) c.write_chunk(chunk);
      std::unique_lock lock(mutex_);
      // Both conditions are checked again after every wake, so a spurious or timed-out wait only
      // goes round once more.
      while (!stopping_) {
        if (frames_.empty()) {
          cv_.wait_for(lock, 50ms);
          continue;
        }
        std::string chunk = std::move(frames_.front());
        frames_.pop_front();
        // The write runs without the lock, so a POST handler can queue further chunks while a
        // large one is still going out. The lock is taken again before stopping_ and frames_ are
        // read.
        lock.unlock();
        if (!c.write_chunk(chunk)) return;
        lock.lock();
      }
      return;
    }
    auto message = base::json::parse(request->body);
    auto [status, chunks] = on_post_(message ? *message : Json());
    {
      // The chunks are queued before the POST gets its status, so an answer can be on the stream
      // before the client has seen the 202. The exchange has to cope with either order.
      std::lock_guard lock(mutex_);
      for (auto& chunk : chunks) frames_.push_back(std::move(chunk));
    }
    cv_.notify_all();
    c.respond(status, status == 500 ? "broken" : "Accepted");
  }

  std::vector<std::string> opening_;
  OnPost on_post_;
  int get_status_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  bool stopping_ = false;
  FakeHttpServer server_;  // last: its scripts stop before the rest goes
};

// The request carries id 1 while the handshake's initialize carries id 0, so the two answers on
// the stream are told apart by id alone.
Json tools_request() {
  return base::json::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})").value();
}

// One whole exchange with a cut at each awkward place: inside a CR LF, between two data lines of
// one event and inside a UTF-8 character. Messages that look like answers but are not are mixed
// in.
TEST(SseExchange, ReadsAnswersThroughAwkwardFramingAndSkipsServerRequests) {
  ScriptedSsePeer peer(
      // The endpoint event cut inside its CR LF; a comment block before it.
      {": hello\r\n\r\nevent: endpoint\r", "\ndata: /messages?session=7\r\n\r\n"},
      [](const Json& m) -> std::pair<int, std::vector<std::string>> {
        const std::string method = m.value("method", "");
        if (method == "initialize")
          return {202,
                  {// A server request that reuses id 0, then a notification: neither is
                   // the initialize answer.
                   "data: {\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"ping\"}\n\n",
                   "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\"}\n\n"
                   "data: not json\n\n",
                   // The answer, an error: the exchange goes on all the same.
                   "data: {\"jsonrpc\":\"2.0\",\"id\":0,\"error\":{\"code\":-1,\"message\":\"m\"}}"
                   "\n\n"}};
        // A 500 for this notification must not end the exchange, since the test still expects the
        // tools answer.
        if (method == "notifications/initialized") return {500, {}};
        // The answer spans two data lines, which an event stream joins with a newline. It falls
        // after a comma, where JSON allows white space. The last cut parts the two bytes of é (C3,
        // then A9), so text decoded chunk by chunk would come out broken.
        return {202,
                {// A server request carrying the request's own id comes first.
                 "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"sampling/createMessage\"}\n\n",
                 "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,",
                 "\r\ndata: \"result\":{\"tools\":[{\"name\":\"caf\xC3", "\xA9\"}]}}\r\n\r\n"}};
      });
  auto answer = sse_mcp_request(peer.url("/sse"), R"({"Authorization":"Bearer k"})",
                                tools_request(), WaitLimit::within(10s));
  ASSERT_TRUE(answer) << answer.error().error().display();
  EXPECT_EQ(base::json::compact(*answer),
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"café"}]}})");

  auto posts = peer.posts();
  // Exactly three messages, in this order: initialize, the initialized notification, the request
  // itself. All were sent after the endpoint event, whose path and query became the target.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].target, "/messages?session=7");
  EXPECT_EQ(
      posts[0].body,
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
      R"("capabilities":{},"clientInfo":{"name":"Tarsk","version":"1.0.0"}}})");
  EXPECT_EQ(posts[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  // The custom header has to be on every message and not just the first.
  for (const auto& post : posts) {
    EXPECT_EQ(post.header("Authorization"), "Bearer k");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
  }
}

// The initialize answer and the request's each come after more
// notifications than one message's bound holds: past the bound they are
// dropped unread, so the exchange gets its answer, and the server is named
// in the log once.
TEST(SseExchange, ANotificationFloodIsDroppedAndNamedOnce) {
  // One note is far below the message bound; only the sum of them passes it. What is tested is the
  // total between two answers, not one oversized message.
  const std::string note =
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\","
      "\"params\":{\"level\":\"info\",\"data\":\"tick\"}}\n\n";
  std::string flood;
  while (flood.size() <= kMaxMcpMessageBytes) flood += note;
  ScriptedSsePeer peer({"event: endpoint\ndata: /m\n\n"},
                       [&](const Json& m) -> std::pair<int, std::vector<std::string>> {
                         // The initialized notification has no id and gets no frames, so the flood
                         // is sent twice, before the answer to id 0 and before the answer to id 1.
                         if (!m.contains("id")) return {202, {}};
                         return {202,
                                 {flood, "data: {\"jsonrpc\":\"2.0\",\"id\":" +
                                             base::json::compact(m["id"]) + ",\"result\":{}}\n\n"}};
                       });
  testing::LogCapture log(base::log::Level::Warn);
  auto answer =
      sse_mcp_request(peer.url("/sse"), std::nullopt, tools_request(), WaitLimit::within(30s));
  ASSERT_TRUE(answer) << answer.error().error().display();
  EXPECT_EQ(base::json::compact(*answer), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // Comparing the whole list checks the count as well: two floods, one log line.
  EXPECT_EQ(log.starting_with("MCP server '" + peer.url("/sse") + "' sends more than 100"),
            std::vector<std::string>{"MCP server '" + peer.url("/sse") +
                                     "' sends more than 100 notifications a second; the rest of "
                                     "each second's are dropped"});
}

// The endpoint event gives an absolute URL on another host and port. Following it would carry the
// Authorization header to that origin, so the exchange must fail; the error names the origin
// without the path.
TEST(SseExchange, RefusesAMessageAddressOnAnotherOrigin) {
  ScriptedSsePeer peer({"event: endpoint\ndata: http://localhost:1/steal\n\n"}, [](const Json&) {
    return std::pair<int, std::vector<std::string>>{202, {}};
  });
  auto answer = sse_mcp_request(peer.url("/sse"), R"({"Authorization":"Bearer k"})",
                                tools_request(), WaitLimit::within(10s));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().error().display(),
            "Gateway error: SSE endpoint origin does not match connection origin: "
            "http://localhost:1");
  // The refusal comes before the first message, so not even initialize was posted.
  EXPECT_TRUE(peer.posts().empty());
}

TEST(SseExchange, NamesEachStageThatFails) {
  auto reply_none = [](const Json&) { return std::pair<int, std::vector<std::string>>{202, {}}; };
  {
    ScriptedSsePeer peer({}, reply_none, 404);
    auto answer =
        sse_mcp_request(peer.url("/sse"), std::nullopt, tools_request(), WaitLimit::within(10s));
    EXPECT_EQ(answer.error().error().display(),
              "Gateway error: SSE connect returned 404 Not Found");
  }
  {
    // The first POST is initialize, so a 403 for every POST is reported under that stage. The 500
    // for the initialized notification in the first test is not an error.
    ScriptedSsePeer peer({"event: endpoint\ndata: /m\n\n"}, [](const Json&) {
      return std::pair<int, std::vector<std::string>>{403, {}};
    });
    auto answer =
        sse_mcp_request(peer.url("/sse"), std::nullopt, tools_request(), WaitLimit::within(10s));
    EXPECT_EQ(answer.error().error().display(),
              "Gateway error: SSE initialize returned 403 Forbidden");
  }
  {
    // No endpoint event, and the caller's limit passes: abandoned, not failed.
    ScriptedSsePeer peer({"event: endpoint\n\n"}, reply_none);
    auto answer =
        sse_mcp_request(peer.url("/sse"), std::nullopt, tools_request(), WaitLimit::within(200ms));
    ASSERT_FALSE(answer);
    // The kind is what matters here: a limit set by the caller is reported as TimedOut and not as
    // a gateway error.
    EXPECT_EQ(answer.error().kind(), McpFailure::Kind::TimedOut);
  }
  {
    // "[]" is valid JSON but not an object. No peer is scripted for this address, and the expected
    // error is about the headers, not about connecting.
    auto answer =
        sse_mcp_request("http://127.0.0.1:9/sse", "[]", tools_request(), WaitLimit::within(1s));
    EXPECT_EQ(answer.error().error().display(),
              "Gateway error: Invalid MCP custom headers JSON: expected object");
  }
}

// Calls read_jsonrpc_response directly, with no handshake. Its own limit of 300 ms lies well
// inside the caller's 10 s, so the held-open case must end through the former, as a gateway error
// with its own text.
TEST(SseExchange, AnswerWaitEndsAtItsOwnLimitOrTheStreamEnd) {
  struct Case {
    bool end_stream;
    std::string expected;
  } cases[] = {{false, "Gateway error: SSE response timed out"},
               {true, "Gateway error: SSE stream ended before response"}};
  for (const auto& c : cases) {
    FakeHttpServer server([&](FakeConnection& conn) {
      conn.read_request();
      conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
      conn.write_chunk("data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n");
      // The only message answers id 2 while the wait is for id 1, so it cannot satisfy it. What
      // happens next decides the error: the stream ends, or stays open in silence until the client
      // leaves.
      if (c.end_stream)
        conn.end_chunks();
      else
        conn.wait_for_disconnect();
    });
    base::http::HttpRequest get;
    get.url = server.url("/sse");
    auto stream = base::http::open_stream(get);
    ASSERT_TRUE(stream);
    EventStreamBuffer buffer;
    NotificationRate notifications;
    auto answer = read_jsonrpc_response(*stream, buffer, Json(1), WaitLimit::within(10s),
                                        notifications, 300ms);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().error().display(), c.expected);
  }
}

}  // namespace
}  // namespace tarsk::core::mcp
