// The listeners as clients meet them: HTTP/2 with prior knowledge and over
// TLS (curl), streamed bodies, request bodies read on demand, the hand-over
// of an upgraded connection, graceful shutdown and its limits, and the end
// of one listener ending its partner.

#include "gateway/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "core/testing/migrated_database.hpp"
#include "gateway/body_channel.hpp"
#include "gateway/self_signed_cert.hpp"
#include "gateway/testing/test_gateway.hpp"
#include "gateway/upgrade.hpp"
#include "platform/loopback_http.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::gateway {
namespace {

using namespace std::chrono_literals;
using tarsk::testing::run_command;
using tarsk::testing::Signal;
using testing::TestGateway;
using testing::TestGatewayConfig;

std::string curl(const std::string& arguments) {
  return run_command("curl -s --max-time 30 " + arguments).output;
}

std::string url(std::uint16_t port, std::string_view path, std::string_view scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// Waits for a condition, with a generous limit.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

GatewayHandlers handlers_with(RouteHandler chat, RouteHandler realtime = {}) {
  GatewayHandlers handlers = gateway_handlers();
  handlers.chat_completions = std::move(chat);
  if (realtime) handlers.realtime = std::move(realtime);
  return handlers;
}

// A chat route whose answers ("done") a task of the pool holds back until
// `release`; `entered` is called as each request reaches it.
GatewayHandlers held_answers(std::shared_ptr<Signal> release, std::function<void()> entered) {
  return handlers_with([release, entered = std::move(entered)](
                           const GatewayState& state, GatewayRequest, Responder responder) {
    auto answer = std::make_shared<Responder>(std::move(responder));
    state.executor->post([release, answer](std::stop_token) {
      release->wait(20s);
      answer->send(GatewayResponse::text(200, "text/plain", "done"));
    });
    entered();
  });
}

class GatewayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db_.open());
    key_ = testing::create_test_key(db_.pool());
  }
  void start(GatewayHandlers handlers, ListenerOptions options = {}) {
    TestGatewayConfig config;
    config.handlers = std::move(handlers);
    config.options = options;
    gateway_.emplace(db_.pool(), config);
  }
  // A TLS listener with a certificate made for 127.0.0.1; its PEM file is
  // `cert_file()`.
  void start_tls(GatewayHandlers handlers = gateway_handlers(), ListenerOptions options = {}) {
    auto made = make_self_signed_certificate(certificate_names("127.0.0.1"));
    ASSERT_TRUE(made) << made.error();
    tarsk::testing::write_file(dir_ / "cert.pem", made->cert_pem);
    tarsk::testing::write_file(dir_ / "key.pem", made->key_pem);
    auto tls = load_tls_config((dir_ / "cert.pem").string(), (dir_ / "key.pem").string());
    ASSERT_TRUE(tls) << tls.error();
    TestGatewayConfig config;
    config.handlers = std::move(handlers);
    config.options = options;
    config.tls = *tls;
    gateway_.emplace(db_.pool(), config);
  }
  std::string cert_file() const { return (dir_ / "cert.pem").string(); }
  std::string auth() const { return "-H 'Authorization: Bearer " + key_ + "' "; }
  // A raw connection that has sent an empty chat request with the key.
  std::optional<std::unique_ptr<platform::RawHttpConnection>> open_chat_request() {
    auto connection = platform::RawHttpConnection::open(gateway_->port());
    if (!connection || !(*connection)
                            ->write("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
                                    "Authorization: Bearer " +
                                    key_ + "\r\nContent-Length: 0\r\n\r\n")) {
      return std::nullopt;
    }
    return std::move(*connection);
  }

  core::db_testing::TestDatabase db_;
  tarsk::testing::TempDir dir_;
  std::string key_;
  std::optional<TestGateway> gateway_;
};

TEST_F(GatewayServerTest, SpeaksHttp2WithPriorKnowledgeAndOverTls) {
  start(gateway_handlers());
  const std::string format = "-w ' %{http_version} %{http_code}' ";
  EXPECT_EQ(curl("--http2-prior-knowledge " + format + url(gateway_->port(), "/health")),
            R"({"status":"ok"} 2 200)");
  EXPECT_EQ(curl("--http1.1 " + format + url(gateway_->port(), "/health")),
            R"({"status":"ok"} 1.1 200)");
  // A refusal over HTTP/2 keeps its exact body and the layer's headers.
  const std::string refused =
      curl("--http2-prior-knowledge -i -X POST " + url(gateway_->port(), "/v1/chat/completions"));
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/2 401"));
  EXPECT_THAT(refused, ::testing::HasSubstr("access-control-allow-origin: *"));
  EXPECT_THAT(refused,
              ::testing::EndsWith("Expected: Bearer <api-key>\",\"type\":"
                                  "\"invalid_request_error\",\"code\":\"invalid_api_key\"}}"));
  gateway_.reset();

  start_tls();
  const std::string tls = "--cacert " + tarsk::testing::shell_quote(cert_file()) + " ";
  EXPECT_EQ(curl("--http2 " + tls + format + url(gateway_->port(), "/health", "https")),
            R"({"status":"ok"} 2 200)");
  EXPECT_EQ(curl("--http1.1 " + tls + format + url(gateway_->port(), "/health", "https")),
            R"({"status":"ok"} 1.1 200)");
  EXPECT_EQ(curl("--http2 " + tls + format + "-I " + url(gateway_->port(), "/v1/models", "https") +
                 " -o /dev/null"),
            " 2 401");
}

// A producer that sends `parts` as chunks, waiting for `go` before the last.
RouteHandler streaming_handler(std::vector<std::string> parts, std::shared_ptr<Signal> go,
                               std::chrono::milliseconds idle_after = 0ms, bool abort = false) {
  return immediate_handler([=](const GatewayState& state, GatewayRequest&) {
    auto channel = std::make_shared<BodyChannel>();
    if (idle_after > 0ms) {
      channel->idle_comment = ":\n\n";
      channel->idle_after = idle_after;
    }
    state.executor->post([parts, go, abort, sender = BodySender(channel)](std::stop_token) mutable {
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i + 1 == parts.size() && go) go->wait(20s);
        if (!sender->send(parts[i])) return;
      }
      if (!abort) sender.close();  // else dropped unclosed: cut short
    });
    GatewayResponse response = GatewayResponse::streamed(200, channel);
    response.add_header("content-type", "text/event-stream");
    return response;
  });
}

// Reads what the connection has into `seen` until `done` holds.
template <typename Done>
bool read_until(platform::RawHttpConnection& connection, std::string& seen, Done done) {
  char buffer[4096];
  return eventually([&] {
    const ssize_t n = ::recv(connection.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
    return done();
  });
}

TEST_F(GatewayServerTest, StreamsBodiesOverBothProtocols) {
  start(handlers_with(streaming_handler({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, nullptr)));
  for (const std::string version : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(
        curl(version + " -N -X POST " + auth() + url(gateway_->port(), "/v1/chat/completions")),
        "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  }
}

TEST_F(GatewayServerTest, ACutStreamIsNotAWholeAnswer) {
  start(handlers_with(streaming_handler({"data: 1\n\n", "data: 2\n\n"}, nullptr, 0ms, true)));
  for (const std::string version : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(version);
    auto result = run_command("curl -s --max-time 30 -N -X POST " + version + " " + auth() +
                              url(gateway_->port(), "/v1/chat/completions"));
    // HTTP/1.1: the chunked body ends without its last chunk; HTTP/2: the
    // stream is reset (curl then drops what it holds of it).
    EXPECT_NE(result.exit_code, 0) << result.output;
    if (version == "--http1.1") {
      EXPECT_EQ(result.output, "data: 1\n\ndata: 2\n\n");
    }
  }
}

TEST_F(GatewayServerTest, AnIdleStreamGetsItsCommentAndTheWaitStartsAgain) {
  auto go = std::make_shared<Signal>();
  start(handlers_with(streaming_handler({"data: 1\n\n", "data: 2\n\n"}, go, 50ms)));
  auto connection = open_chat_request();
  ASSERT_TRUE(connection);
  std::string seen;
  // Two comments in a row while the producer waits: the wait restarts.
  ASSERT_TRUE(read_until(**connection, seen, [&] {
    return seen.find("3\r\n:\n\n\r\n3\r\n:\n\n\r\n") != std::string::npos;
  })) << seen;
  EXPECT_THAT(seen, ::testing::HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(seen, ::testing::HasSubstr("9\r\ndata: 1\n\n\r\n"));
  go->notify();
  ASSERT_TRUE(read_until(**connection, seen, [&] {
    return seen.ends_with("9\r\ndata: 2\n\n\r\n0\r\n\r\n");
  })) << seen;
}

// Chunks closer together than the idle time keep the comment away; once
// they stop, it comes.
TEST_F(GatewayServerTest, ChunksKeepTheIdleCommentAway) {
  auto go = std::make_shared<Signal>();
  start(handlers_with(immediate_handler([go](const GatewayState& state, GatewayRequest&) {
    auto channel = std::make_shared<BodyChannel>();
    channel->idle_comment = ":\n\n";
    channel->idle_after = 400ms;
    state.executor->post([go, sender = BodySender(channel)](std::stop_token) mutable {
      for (int i = 0; i < 12; ++i) {
        if (!sender->send("data: " + std::to_string(i) + "\n\n")) return;
        std::this_thread::sleep_for(50ms);
      }
      go->wait(20s);
      sender.close();
    });
    return GatewayResponse::streamed(200, channel);
  })));
  auto connection = open_chat_request();
  ASSERT_TRUE(connection);
  std::string seen;
  ASSERT_TRUE(read_until(**connection, seen, [&] {
    return seen.find(":\n\n") != std::string::npos;
  })) << seen;
  // The comment came after the last chunk, not between two.
  EXPECT_THAT(seen, ::testing::HasSubstr("a\r\ndata: 11\n\n\r\n3\r\n:\n\n\r\n"));
  EXPECT_EQ(seen.find(":\n\n"), seen.rfind(":\n\n"));
  go->notify();
}

// A producer that sends one chunk and then waits for nothing is told, once
// its client has waited the stall time (the comments not counted), and
// ends its body; a producer whose chunks come sooner is never told.
TEST_F(GatewayServerTest, AProducerThatNoLongerMovesIsToldOfTheStall) {
  auto told = std::make_shared<std::atomic<int>>(0);
  start(handlers_with(immediate_handler([told](const GatewayState& state, GatewayRequest& request) {
    const bool steady = request.query.has_value();
    auto channel = std::make_shared<BodyChannel>();
    channel->idle_comment = ":\n\n";
    channel->idle_after = 40ms;
    channel->stall_after = 300ms;
    auto sender = std::make_shared<BodySender>(channel);
    channel->on_stall([told, sender] {
      ++*told;
      if (*sender) (*sender)->try_send("data: stalled\n\n");
      sender->close();
    });
    state.executor->post([steady, sender](std::stop_token) {
      for (int i = 0; i < (steady ? 8 : 1); ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        if (!*sender || !(*sender)->send("data: " + std::to_string(i) + "\n\n")) return;
      }
      if (steady) sender->close();
    });
    return GatewayResponse::streamed(200, channel);
  })));
  int expected = 0;
  for (const std::string version : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(version);
    const auto began = std::chrono::steady_clock::now();
    const std::string stalled =
        curl(version + " -N -X POST " + auth() + url(gateway_->port(), "/v1/chat/completions"));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    EXPECT_THAT(stalled, ::testing::StartsWith("data: 0\n\n:\n\n:\n\n"));
    EXPECT_THAT(stalled, ::testing::EndsWith(":\n\ndata: stalled\n\n"));
    EXPECT_EQ(told->load(), ++expected);

    const std::string steady = curl(version + " -N -X POST " + auth() +
                                    url(gateway_->port(), "/v1/chat/completions?steady"));
    EXPECT_THAT(steady, ::testing::StartsWith("data: 0\n\n"));
    EXPECT_THAT(steady, ::testing::EndsWith("data: 7\n\n"));
    EXPECT_EQ(told->load(), expected);
  }
}

// A producer that holds back the end of what it has asks to be called a
// moment later, and is, over both protocols, while the connection waits
// for its next chunk: it sends what it held then. Each stream on a kept
// connection gets its own call, also after a stream that ended before its
// release was due (`?ends-first`, which left the timer cancelled).
TEST_F(GatewayServerTest, AProducerHoldingATailIsCalledBackOnTime) {
  start(handlers_with(immediate_handler([](const GatewayState& state, GatewayRequest& request) {
    auto channel = std::make_shared<BodyChannel>();
    const bool ends_first = request.query == "ends-first";
    state.executor->post([channel, ends_first](std::stop_token) {
      auto sender = std::make_shared<BodySender>(channel);
      (*sender)->send("data: 1\n\n");
      if (ends_first) {
        (*sender)->release_after(10s, [] {});
        std::this_thread::sleep_for(50ms);  // the connection arms its timer meanwhile
        (*sender)->send("data: end\n\n");
        return sender->close();
      }
      (*sender)->release_after(30ms, [sender] {
        (*sender)->try_send("data: held\n\n");
        sender->close();
      });
    });
    return GatewayResponse::streamed(200, channel);
  })));
  const std::string path = url(gateway_->port(), "/v1/chat/completions");
  for (const std::string version : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(curl(version + " -N -X POST " + auth() + path), "data: 1\n\ndata: held\n\n");
  }
  // Three streams on one kept HTTP/1.1 connection, the first ending with
  // its release still armed (an HTTP/2 stream has a timer of its own): a
  // stream whose release never came would be cut by curl's limit.
  const auto three = run_command("curl -s --max-time 8 -N -X POST --http1.1 " + auth() + path +
                                 "?ends-first " + path + " " + path + " -w '|%{num_connects}'");
  EXPECT_EQ(three.output,
            "data: 1\n\ndata: end\n\n|1data: 1\n\ndata: held\n\n|0"
            "data: 1\n\ndata: held\n\n|0");
}

TEST_F(GatewayServerTest, AProducerLearnsThatTheClientLeft) {
  auto gone = std::make_shared<std::atomic<int>>(0);
  start(handlers_with(immediate_handler([gone](const GatewayState& state, GatewayRequest&) {
    auto channel = std::make_shared<BodyChannel>(2);
    state.executor->post([gone, sender = BodySender(channel)](std::stop_token) mutable {
      while (sender->send(std::string(1024, 'x'))) {
      }
      ++*gone;
    });
    return GatewayResponse::streamed(200, channel);
  })));
  int expected = 0;
  for (const std::string version : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(version);
    // curl stops after the first bytes; the producer's next send fails.
    run_command("curl -s --max-time 30 " + version + " -X POST " + auth() +
                url(gateway_->port(), "/v1/chat/completions") + " | head -c 10 > /dev/null");
    ++expected;
    EXPECT_TRUE(eventually([&] { return gone->load() == expected; }));
  }
}

// Answers with the length of the body it reads, at most `limit` bytes.
RouteHandler body_length(std::size_t limit) {
  return [limit](const GatewayState&, GatewayRequest request, Responder responder) {
    auto answer = std::make_shared<Responder>(std::move(responder));
    request.body.read_all_async(limit, [answer](BodyRead body) {
      if (!body) {
        return answer->send(
            GatewayResponse::text(body.error().kind == BodyReadError::Kind::TooLarge ? 413 : 400,
                                  "text/plain", body.error().text));
      }
      answer->send(GatewayResponse::text(200, "text/plain", std::to_string(body->size())));
    });
  };
}
const RouteHandler echo_length = body_length(16);

TEST_F(GatewayServerTest, RequestBodiesAreReadOnlyWhenAHandlerAsks) {
  auto ignored = immediate_handler([](const GatewayState&, GatewayRequest&) {
    return GatewayResponse::text(415, "text/plain", "no");
  });
  start(handlers_with(echo_length, ignored));
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ + "\r\n";
  {
    // Expect: 100-continue is answered when the handler reads.
    auto connection = platform::RawHttpConnection::open(gateway_->port());
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->write(head + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto interim = (*connection)->read_reply(20s, true);
    ASSERT_TRUE(interim) << interim.error();
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE((*connection)->write("hello"));
    auto reply = (*connection)->read_reply(20s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, "5");
    // The connection goes on. A body that came whole with its head is taken
    // at once: refused as too large, it leaves the connection usable.
    ASSERT_TRUE((*connection)->write(head + "Content-Length: 17\r\n\r\n" + std::string(17, 'x')));
    reply = (*connection)->read_reply(20s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, "length limit exceeded");
    EXPECT_EQ(reply->header("connection"), std::nullopt);
    // One still under way is refused from its length and not read: the
    // connection ends after the answer.
    ASSERT_TRUE((*connection)->write(head + "Content-Length: 100\r\n\r\n" + std::string(17, 'x')));
    reply = (*connection)->read_reply(20s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, "length limit exceeded");
    EXPECT_EQ(reply->header("connection"), "close");
  }
  {
    // Not read: no 100, the answer comes, and the connection ends after it.
    auto connection = platform::RawHttpConnection::open(gateway_->port());
    ASSERT_TRUE(connection);
    const std::string realtime = "GET /v1/realtime HTTP/1.1\r\nHost: x\r\n";
    ASSERT_TRUE(
        (*connection)->write(realtime + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto reply = (*connection)->read_reply(20s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 415);
    EXPECT_TRUE((*connection)->wait_closed(20s));
  }
  // A chunked body and an HTTP/2 body larger than a stream's window.
  EXPECT_EQ(curl("--http1.1 -H 'Transfer-Encoding: chunked' --data-binary 0123456789 " + auth() +
                 url(gateway_->port(), "/v1/chat/completions")),
            "10");
  gateway_.reset();
  start(handlers_with(body_length(8u << 20)));
  tarsk::testing::write_file(dir_ / "big", std::string(3u << 20, 'b'));
  EXPECT_EQ(curl("--http2-prior-knowledge --data-binary @" +
                 tarsk::testing::shell_quote((dir_ / "big").string()) + " " + auth() +
                 url(gateway_->port(), "/v1/chat/completions")),
            std::to_string(3u << 20));
}

TEST_F(GatewayServerTest, AChunkedBodyThatDoesNotParseIsAnswered400ThenClosed) {
  start(handlers_with(echo_length));
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ +
      "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"a size that is no number", "zz\r\nhello\r\n0\r\n\r\n"},
      {"a size past 64 bits", "10000000000000000\r\nhello\r\n"},
      {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = platform::RawHttpConnection::open(gateway_->port());
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->write(head + c.body));
    auto reply = (*connection)->read_reply(20s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "bad chunk");
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE((*connection)->wait_closed(20s));
  }
}

// Answers 101 and echoes whatever the client sends after it, prefixed.
RouteHandler echo_after_upgrade(std::shared_ptr<Signal> handed_over) {
  return immediate_handler([handed_over](const GatewayState&, GatewayRequest& request) {
    if (!request.can_upgrade) return GatewayResponse(426);
    GatewayResponse response(101);
    response.add_header("connection", "upgrade").add_header("upgrade", "echo");
    response.on_upgrade = [handed_over](UpgradedConnection connection) {
      auto socket = std::shared_ptr<TcpSocket>(
          std::move(std::get<std::unique_ptr<TcpSocket>>(connection.stream)));
      auto buffer = std::make_shared<std::array<char, 4>>();
      handed_over->notify();
      boost::asio::async_read(
          *socket, boost::asio::buffer(*buffer),
          [socket, buffer](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            auto reply = std::make_shared<std::string>("echo " + std::string(buffer->data(), 4));
            boost::asio::async_write(*socket, boost::asio::buffer(*reply),
                                     [socket, reply](boost::system::error_code, std::size_t) {});
          });
    };
    return response;
  });
}

TEST_F(GatewayServerTest, AnUpgradedConnectionLeavesTheServer) {
  auto handed_over = std::make_shared<Signal>();
  start(handlers_with(echo_length, echo_after_upgrade(handed_over)));
  auto connection = platform::RawHttpConnection::open(gateway_->port());
  ASSERT_TRUE(connection);
  ASSERT_TRUE((*connection)
                  ->write("GET /v1/realtime HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: "
                          "echo\r\n\r\n"));
  auto reply = (*connection)->read_reply(20s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 101);
  EXPECT_EQ(reply->header("access-control-allow-origin"), "*");
  ASSERT_TRUE(handed_over->wait());

  // The drain neither waits for it nor closes it.
  gateway_->handle().graceful_shutdown(5s);
  ASSERT_TRUE(eventually([&] { return gateway_->task().finished(); }, 4s));
  ASSERT_TRUE((*connection)->write("ping"));
  std::string echoed;
  char buffer[64];
  ASSERT_TRUE(eventually([&] {
    const ssize_t n = ::recv((*connection)->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) echoed.append(buffer, static_cast<std::size_t>(n));
    return echoed == "echo ping";
  })) << echoed;

  // Over HTTP/2 a connection cannot be taken over.
  gateway_.reset();
  start(handlers_with(echo_length, echo_after_upgrade(handed_over)));
  EXPECT_EQ(curl("--http2-prior-knowledge -o /dev/null -w '%{http_code}' " +
                 url(gateway_->port(), "/v1/realtime")),
            "426");
}

TEST_F(GatewayServerTest, AClientThatEndsItsSideAfterItsRequestIsAnsweredAndClosed) {
  // The head limit lies far beyond the wait: the close must follow the
  // answer, not the limit.
  ListenerOptions options;
  options.head_timeout = 10min;
  start(gateway_handlers(), options);
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 200},     // answered in place
      {"GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n", 401},  // on the executor
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(c.request);
      auto connection = platform::RawHttpConnection::open(gateway_->port());
      ASSERT_TRUE(connection);
      ASSERT_TRUE((*connection)->write(c.request));
      ASSERT_EQ(::shutdown((*connection)->fd(), SHUT_WR), 0);
      auto reply = (*connection)->read_reply(20s);
      // An answer that took long (a loaded machine) follows an interim 100
      // asking whether the client still reads.
      if (reply && reply->status == 100) reply = (*connection)->read_reply(20s);
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, c.status);
      EXPECT_TRUE((*connection)->wait_closed(20s));
    }
  }
}

TEST_F(GatewayServerTest, PipelinedRequestsAreAllAnsweredInOrder) {
  start(gateway_handlers());
  // Answered in place, on the pool after the key check, refused by the
  // route table, and with a body read by the chat route.
  const std::string body = R"({"model":"none","messages":[]})";
  const struct {
    std::string request;
    int status;
  } kinds[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"GET /v1/models HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ + "\r\n\r\n", 200},
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body,
       404},
      {"GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n", 401},
  };
  for (const std::size_t count : {3u, 5u, 10u}) {
    SCOPED_TRACE(count);
    std::string burst;
    std::vector<int> expected;
    for (std::size_t i = 0; i < count; ++i) {
      burst += kinds[(i * 3) % std::size(kinds)].request;
      expected.push_back(kinds[(i * 3) % std::size(kinds)].status);
    }
    auto connection = platform::RawHttpConnection::open(gateway_->port());
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->write(burst));  // one write
    std::vector<int> statuses;
    for (std::size_t i = 0; i < count; ++i) {
      auto reply = (*connection)->read_reply(20s);
      ASSERT_TRUE(reply) << "answer " << i << ": " << reply.error();
      statuses.push_back(reply->status);
    }
    EXPECT_EQ(statuses, expected);
  }
}

TEST_F(GatewayServerTest, ShutdownFinishesRequestsClosesIdleConnectionsAndCutsAtTheGrace) {
  tarsk::testing::LogCapture log(base::log::Level::Info);
  auto release = std::make_shared<Signal>();
  auto entered = std::make_shared<Signal>();
  start(held_answers(release, [entered] { entered->notify(); }));
  const std::uint16_t port = gateway_->port();
  auto idle = platform::RawHttpConnection::open(port);
  auto half = platform::RawHttpConnection::open(port);
  auto busy = platform::RawHttpConnection::open(port);
  ASSERT_TRUE(idle && half && busy);
  ASSERT_TRUE((*half)->write("GET /health HTTP/1.1\r\nHost:"));
  ASSERT_TRUE(
      (*busy)->write("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: "
                     "Bearer " +
                     key_ + "\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(entered->wait());

  const auto begun = std::chrono::steady_clock::now();
  gateway_->handle().graceful_shutdown(3s);
  gateway_->handle().graceful_shutdown(0s);  // a second request changes nothing
  EXPECT_TRUE((*idle)->wait_closed(20s));
  // No new connection is accepted.
  EXPECT_TRUE(eventually(
      [&] { return curl("-o /dev/null -w '%{http_code}' " + url(port, "/health")) == "000"; }));
  release->notify();
  auto reply = (*busy)->read_reply(20s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "done");
  EXPECT_EQ(reply->header("connection"), "close");
  // The half-sent request holds the drain until the grace ends.
  EXPECT_TRUE((*half)->wait_closed(20s));
  gateway_->task().join();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 2500ms);
  EXPECT_FALSE(gateway_->running());
  EXPECT_THAT(
      log.starting_with("Gateway HTTP"),
      ::testing::ElementsAre("Gateway HTTP listener on http://127.0.0.1:" + std::to_string(port),
                             "Gateway HTTP server stopped"));
}

// A listener at its bound of open connections lets a new one take the place
// of the one idle longest (silent since it connected, or kept after its
// answer), never of one being served; with every one served, the new one
// is closed at once.
TEST_F(GatewayServerTest, PastItsBoundANewConnectionTakesThePlaceOfTheOneIdleLongest) {
  auto release = std::make_shared<Signal>();
  auto entered = std::make_shared<std::atomic<int>>(0);
  ListenerOptions options;
  options.max_connections = 3;
  start(held_answers(release, [entered] { ++*entered; }), options);
  const std::uint16_t port = gateway_->port();
  auto silent = platform::RawHttpConnection::open(port);
  ASSERT_TRUE(silent);
  std::this_thread::sleep_for(20ms);
  auto kept = platform::RawHttpConnection::open(port);
  ASSERT_TRUE(kept);
  ASSERT_TRUE((*kept)->write("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE((*kept)->read_reply(20s));
  auto busy = open_chat_request();
  ASSERT_TRUE(busy);
  ASSERT_TRUE(eventually([&] { return entered->load() == 1; }));

  // The fourth takes the silent one's place, the fifth the kept one's.
  auto fourth = platform::RawHttpConnection::open(port);
  ASSERT_TRUE(fourth);
  EXPECT_TRUE((*silent)->wait_closed(20s));
  ASSERT_TRUE((*fourth)->write("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE((*fourth)->read_reply(20s));
  std::this_thread::sleep_for(20ms);
  auto fifth = open_chat_request();
  ASSERT_TRUE(fifth);
  EXPECT_TRUE((*kept)->wait_closed(20s));
  ASSERT_TRUE(eventually([&] { return entered->load() == 2; }));
  // The fourth is idle now: a sixth takes its place; then all three are
  // served, and a seventh is closed unserved.
  auto sixth = open_chat_request();
  ASSERT_TRUE(sixth);
  EXPECT_TRUE((*fourth)->wait_closed(20s));
  ASSERT_TRUE(eventually([&] { return entered->load() == 3; }));
  auto seventh = platform::RawHttpConnection::open(port);
  ASSERT_TRUE(seventh);
  EXPECT_TRUE((*seventh)->wait_closed(20s));
  release->notify();
  for (auto* served : {&busy, &fifth, &sixth}) {
    auto reply = (**served)->read_reply(20s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, "done");
  }
}

// A stop that meets connections at the moment their first bytes hand them
// from the protocol sniffer to HTTP/1.1: the listener drains (and, the grace
// being none, cuts) each one while its hand-over runs on its own thread.
// Every round ends, and every connection is closed.
TEST_F(GatewayServerTest, AStopDuringTheHandOverOfFreshConnectionsClosesThemAll) {
  constexpr int kRounds = 30;
  constexpr int kConnections = 48;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    start(gateway_handlers());
    std::vector<std::unique_ptr<platform::RawHttpConnection>> connections;
    for (int i = 0; i < kConnections; ++i) {
      auto connection = platform::RawHttpConnection::open(gateway_->port());
      ASSERT_TRUE(connection) << connection.error();
      connections.push_back(std::move(*connection));
    }
    // The first bytes go out from another thread while the stop begins.
    std::atomic<int> written{0};
    std::thread writer([&] {
      for (auto& connection : connections) {
        (void)connection->write("GET /health HTTP/1.1\r\nHost:");
        written.fetch_add(1);
      }
    });
    while (written.load() < kConnections / 4) std::this_thread::yield();
    gateway_->handle().graceful_shutdown(0ms);
    writer.join();
    EXPECT_TRUE(eventually([&] { return gateway_->task().finished(); }));
    for (auto& connection : connections) EXPECT_TRUE(connection->wait_closed(20s));
    gateway_.reset();
  }
}

TEST_F(GatewayServerTest, AnHttp2ConnectionFinishesItsStreamsOnDrain) {
  auto go = std::make_shared<Signal>();
  start(handlers_with(streaming_handler({"a", "b"}, go)));
  auto result = std::async(std::launch::async, [&] {
    return curl("--http2-prior-knowledge -N -X POST " + auth() +
                url(gateway_->port(), "/v1/chat/completions"));
  });
  ASSERT_TRUE(eventually([&] {
    return db_.value("SELECT count(*) FROM gateway_keys WHERE last_used_at IS NOT NULL") == "1";
  }));
  gateway_->handle().graceful_shutdown(20s);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(gateway_->task().finished());
  go->notify();
  EXPECT_EQ(result.get(), "ab");
  EXPECT_TRUE(eventually([&] { return gateway_->task().finished(); }));
}

TEST_F(GatewayServerTest, ASilentTlsClientIsCutAtTheHandshakeLimitWhileOthersAreServed) {
  start_tls();
  auto silent = platform::RawHttpConnection::open(gateway_->port());
  ASSERT_TRUE(silent);
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_EQ(curl("--cacert " + tarsk::testing::shell_quote(cert_file()) + " " +
                 url(gateway_->port(), "/health", "https")),
            R"({"status":"ok"})");
  EXPECT_TRUE((*silent)->wait_closed(30s));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 9s);
}

TEST(GatewayListenerTest, AServingErrorEndsBothListeners) {
  tarsk::testing::LogCapture log(base::log::Level::Info);
  core::db_testing::TestDatabase db;
  ASSERT_NO_FATAL_FAILURE(db.open());
  GatewayRuntime runtime;
  GatewayState state{db.pool(), testing::test_master_key(), runtime.executor(), nullptr};
  auto bound = BoundListener::bind(TcpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0), 128);
  ASSERT_TRUE(bound) << bound.error();
  const TcpEndpoint http_address = *bound->local_address();
  auto http_handle = std::make_shared<ListenerHandle>();
  auto https_handle = std::make_shared<ListenerHandle>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  ListenerTask http = spawn_http_listener(runtime, http_address, std::move(*bound), http_handle,
                                          build_gateway_router(state), running, https_handle);
  // A descriptor that is no socket at all cannot be served.
  const int closed = ::dup(0);
  ::close(closed);
  ListenerTask https = spawn_https_listener(
      runtime, TcpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 1), nullptr,
      build_gateway_router(state), https_handle, BoundListener(closed), http_handle, running);
  https.join();
  http.join();
  EXPECT_FALSE(running->load());
  auto lines = log.starting_with("Gateway HTTP");
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("Gateway HTTPS server error: ")));
  EXPECT_THAT(lines, ::testing::Contains("Gateway HTTPS server stopped"));
  EXPECT_THAT(lines, ::testing::Contains("Gateway HTTP server stopped"));
  EXPECT_THAT(lines, ::testing::Contains("Gateway HTTPS listener on https://127.0.0.1:1"));
}

}  // namespace
}  // namespace tarsk::gateway
