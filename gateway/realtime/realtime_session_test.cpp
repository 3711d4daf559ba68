// The realtime session against a real listener, with Beast's WebSocket
// client: the protocol table on one connection, pings, binary messages, the
// close, the frame and message limits, and the same over TLS.

#include "gateway/realtime/realtime_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/testing/migrated_database.hpp"
#include "gateway/self_signed_cert.hpp"
#include "gateway/testing/test_gateway.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::gateway {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::string_view kNotCreated =
    R"({"type":"error","message":"Session not created. Send session.create first."})";
constexpr std::string_view kDelta =
    R"({"type":"response.text.delta","delta":"Realtime voice is not yet connected to a provider"})";
constexpr std::string_view kDone = R"({"type":"response.done"})";

// A WebSocket client over `Stream` (a TCP socket or a TLS stream on one).
// Reads wait at most `limit`: a read still open then is cut off with the
// connection.
template <class Stream>
class Client {
 public:
  template <class... Args>
  explicit Client(net::io_context& io, Args&&... args)
      : io_(io), ws_(io, std::forward<Args>(args)...) {}

  websocket::stream<Stream>& ws() { return ws_; }

  void send(std::string_view text) {
    ws_.text(true);
    beast::error_code ec;
    ws_.write(net::buffer(text.data(), text.size()), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // The next message's text; empty with `error` set when the read failed
  // or timed out (net::error::timed_out).
  std::string receive(beast::error_code* error = nullptr,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    beast::flat_buffer buffer;
    std::optional<beast::error_code> done;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { done = ec; });
    io_.restart();
    io_.run_for(limit);
    if (!done) {
      beast::get_lowest_layer(ws_).close();
      io_.restart();
      io_.run();
      done = net::error::timed_out;
    }
    if (error)
      *error = *done;
    else
      EXPECT_FALSE(*done) << done->message();
    return *done ? std::string() : beast::buffers_to_string(buffer.data());
  }

 private:
  net::io_context& io_;
  websocket::stream<Stream> ws_;
};

class RealtimeSessionTest : public core::db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    key_ = testing::create_test_key(pool(), "voice");
  }

  void start(std::shared_ptr<TlsContext> tls = nullptr) {
    testing::TestGatewayConfig config;
    config.tls = std::move(tls);
    gateway_.emplace(pool(), config);
  }

  // A TLS listener with a certificate made for 127.0.0.1.
  void start_tls() {
    auto made = make_self_signed_certificate(certificate_names("127.0.0.1"));
    ASSERT_TRUE(made) << made.error();
    tarsk::testing::write_file(dir_.path() / "cert.pem", made->cert_pem);
    tarsk::testing::write_file(dir_.path() / "key.pem", made->key_pem);
    auto tls =
        load_tls_config((dir_.path() / "cert.pem").string(), (dir_.path() / "key.pem").string());
    ASSERT_TRUE(tls) << tls.error();
    start(*tls);
  }

  std::string target() const { return "/v1/realtime?api_key=" + key_; }

  // A TLS connection that checks the listener's certificate, through the
  // handshake.
  std::unique_ptr<Client<beast::ssl_stream<tcp::socket>>> connect_tls() {
    client_tls_.load_verify_file((dir_.path() / "cert.pem").string());
    client_tls_.set_verify_mode(net::ssl::verify_peer);
    auto client = std::make_unique<Client<beast::ssl_stream<tcp::socket>>>(io_, client_tls_);
    beast::get_lowest_layer(client->ws())
        .connect({net::ip::address_v4::loopback(), gateway_->port()});
    client->ws().next_layer().handshake(net::ssl::stream_base::client);
    client->ws().handshake("127.0.0.1:" + std::to_string(gateway_->port()), target());
    return client;
  }

  // A plain connection through the handshake.
  std::unique_ptr<Client<tcp::socket>> connect() {
    auto client = std::make_unique<Client<tcp::socket>>(io_);
    client->ws().next_layer().connect({net::ip::address_v4::loopback(), gateway_->port()});
    client->ws().handshake("127.0.0.1:" + std::to_string(gateway_->port()), target());
    return client;
  }

  // Waits for a debug line of the realtime target that begins with `prefix`.
  std::vector<std::string> wait_for_line(const tarsk::testing::LogCapture& log,
                                         std::string_view prefix) {
    for (int i = 0; i < 400; ++i) {
      auto lines = log.starting_with(prefix);
      if (!lines.empty()) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return {};
  }

  // The session id that a create answers.
  std::string created(Client<tcp::socket>& client, std::string_view create) {
    client.send(create);
    const std::string answer = client.receive();
    const std::string head = R"({"type":"session.created","session_id":")";
    EXPECT_TRUE(answer.starts_with(head) && answer.ends_with("\"}")) << answer;
    return answer.size() > head.size() + 2
               ? answer.substr(head.size(), answer.size() - head.size() - 2)
               : std::string();
  }

  net::io_context io_;
  tarsk::testing::TempDir dir_;
  net::ssl::context client_tls_{net::ssl::context::tls_client};
  std::string key_;
  std::optional<testing::TestGateway> gateway_;
};

TEST_F(RealtimeSessionTest, ProtocolTable) {
  start();
  tarsk::testing::LogCapture log(base::log::Level::Debug);
  auto client = connect();
  const struct {
    std::string send;
    std::vector<std::string> answers;
  } before_create[] = {
      {R"({"type":"input_audio_buffer.append","audio":"AAAA"})", {std::string(kNotCreated)}},
      {R"({"type":"input_audio_buffer.commit"})", {std::string(kNotCreated)}},
      {R"({"type":"session.create"})",
       {R"({"type":"error","message":"Invalid message: missing field `model`"})"}},
      {R"({"type":"input_audio_buffer.append","audio":"AAAA"})", {std::string(kNotCreated)}},
      {R"({"type":"input_audio_buffer.append"})",
       {R"({"type":"error","message":"Invalid message: missing field `audio`"})"}},
      {"not json",
       {R"({"type":"error","message":"Invalid message: expected ident at line 1 column 2"})"}},
  };
  for (const auto& step : before_create) {
    SCOPED_TRACE(step.send);
    client->send(step.send);
    for (const auto& answer : step.answers) EXPECT_EQ(client->receive(), answer);
  }

  const std::string id = created(*client, R"({"type":"session.create","model":"gpt-4o-realtime"})");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(created(*client, R"({"model":"again","type":"session.create"})"), id);

  const struct {
    std::string send;
    std::vector<std::string> answers;
  } after_create[] = {
      // Appends are taken silently: the commit's answers come next.
      {R"({"audio":"AAAA","type":"input_audio_buffer.append","extra":[1,2]})", {}},
      {R"(["input_audio_buffer.append","AAAA"])", {}},
      {R"({"type":"input_audio_buffer.commit","audio":"ignored"})",
       {std::string(kDelta), std::string(kDone)}},
      {R"({"type":"input_audio_buffer.commit"})", {std::string(kDelta), std::string(kDone)}},
      {R"({"type":"response.create"})",
       {R"({"type":"error","message":"Invalid message: unknown variant `response.create`, expected one of `session.create`, `input_audio_buffer.append`, `input_audio_buffer.commit`, `session.close` at line 1 column 25"})"}},
      {R"({"type":"session.close"} x)",
       {R"({"type":"error","message":"Invalid message: trailing characters at line 1 column 26"})"}},
  };
  for (const auto& step : after_create) {
    SCOPED_TRACE(step.send);
    client->send(step.send);
    for (const auto& answer : step.answers) EXPECT_EQ(client->receive(), answer);
  }

  // A binary message gets no answer and a ping its pong, both seen before
  // the answer to the next text.
  std::vector<std::string> pongs;
  client->ws().control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
  });
  client->ws().binary(true);
  client->ws().write(net::buffer(std::string("\x01\x02\x03")));
  client->ws().ping("are you there");
  EXPECT_EQ(created(*client, R"(["session.create","m"])"), id);
  EXPECT_EQ(pongs, std::vector<std::string>{"are you there"});

  // The close: a close frame without a code, and nothing read after it.
  client->send(R"({"type":"session.close"})");
  client->send(R"({"type":"session.create","model":"m"})");
  beast::error_code ec;
  EXPECT_EQ(client->receive(&ec), "");
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(client->ws().reason().code, websocket::close_code::none);
  EXPECT_EQ(wait_for_line(log, "Realtime session "),
            std::vector<std::string>{"Realtime session " + id + " closed"});
  EXPECT_TRUE(log.starting_with("WebSocket recv error").empty());
}

TEST_F(RealtimeSessionTest, NothingIsSentUnasked) {
  start();
  auto client = connect();
  beast::error_code ec;
  EXPECT_EQ(client->receive(&ec, std::chrono::milliseconds(300)), "");
  EXPECT_EQ(ec, net::error::timed_out) << ec.message();
}

TEST_F(RealtimeSessionTest, FrameAndMessageLimits) {
  start();
  tarsk::testing::LogCapture log(base::log::Level::Debug);
  // A frame of exactly 16 MiB is taken.
  {
    auto client = connect();
    created(*client, R"({"type":"session.create","model":"m"})");
    std::string append = R"({"type":"input_audio_buffer.append","audio":")";
    append += std::string((std::size_t{16} << 20) - append.size() - 2, 'A');
    append += "\"}";
    ASSERT_EQ(append.size(), std::size_t{16} << 20);
    client->ws().auto_fragment(false);
    client->send(append);
    client->send(R"({"type":"input_audio_buffer.commit"})");
    EXPECT_EQ(client->receive(), kDelta);
    EXPECT_EQ(client->receive(), kDone);
  }
  // One byte more in one frame ends the session before its payload is read.
  struct Case {
    std::string name;
    std::size_t frame;   // bytes per frame
    std::size_t frames;  // frames of the message
    std::string error;
  } cases[] = {
      {"17 MiB frame", std::size_t{17} << 20, 1, "WebSocket recv error: frame too large"},
      {"16 MiB + 1 frame", (std::size_t{16} << 20) + 1, 1, "WebSocket recv error: frame too large"},
      {"65 MiB in 13 MiB frames", std::size_t{13} << 20, 5,
       "WebSocket recv error: The WebSocket message exceeded the locally configured limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto client = connect();
    const std::string id = created(*client, R"({"type":"session.create","model":"m"})");
    client->ws().auto_fragment(false);
    client->ws().text(true);
    // The session ends while the frames are written: the writes fail.
    const std::string frame(c.frame, 'A');
    beast::error_code ec;
    for (std::size_t i = 0; i < c.frames && !ec; ++i) {
      client->ws().write_some(i + 1 == c.frames, net::buffer(frame), ec);
    }
    EXPECT_EQ(client->receive(&ec), "");
    EXPECT_TRUE(ec) << "the session should have ended";
    auto errors = wait_for_line(log, "WebSocket recv error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith(c.error));
    EXPECT_EQ(wait_for_line(log, "Realtime session " + id),
              std::vector<std::string>{"Realtime session " + id + " closed"});
  }
}

// A masked text frame's header announcing `length` bytes, and the first
// `sent` of them.
std::string frame_start(std::uint64_t length, std::size_t sent) {
  std::string bytes = {'\x81', '\xFF'};
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(length >> shift));
  bytes += std::string("\x11\x22\x33\x44", 4);
  bytes += std::string(sent, 'A');
  return bytes;
}

// The client announces an oversized frame; the session closes with 1009
// (message too big), which the client reads as a close, before the
// connection ends.
template <class Stream>
void expect_close_too_big(Client<Stream>& client) {
  net::write(client.ws().next_layer(), net::buffer(frame_start(std::uint64_t{17} << 20, 100)));
  beast::error_code ec;
  EXPECT_EQ(client.receive(&ec), "");
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(client.ws().reason().code, websocket::close_code::too_big);
}

TEST_F(RealtimeSessionTest, AnOversizedFrameIsClosedWithTooBig) {
  start();
  auto client = connect();
  created(*client, R"({"type":"session.create","model":"m"})");
  expect_close_too_big(*client);
  gateway_.reset();

  ASSERT_NO_FATAL_FAILURE(start_tls());
  auto secure = connect_tls();
  expect_close_too_big(*secure);
}

TEST_F(RealtimeSessionTest, OverTlsAndAfterTheGatewayStops) {
  ASSERT_NO_FATAL_FAILURE(start_tls());
  auto secure = connect_tls();
  auto& client = *secure;

  client.send(R"({"type":"session.create","model":"m"})");
  EXPECT_THAT(client.receive(), ::testing::StartsWith(R"({"type":"session.created")"));
  // The session is no longer the server's: stopping the listener leaves it.
  gateway_->handle().graceful_shutdown(std::chrono::seconds(5));
  for (int i = 0; i < 200 && gateway_->running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(gateway_->running());
  client.send(R"({"type":"input_audio_buffer.commit"})");
  EXPECT_EQ(client.receive(), kDelta);
  EXPECT_EQ(client.receive(), kDone);
  client.send(R"({"type":"session.close"})");
  beast::error_code ec;
  client.receive(&ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
}

}  // namespace
}  // namespace tarsk::gateway
