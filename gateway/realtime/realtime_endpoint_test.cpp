// The realtime entrance against a real listener: the query's key, the
// handshake checks in their order, the two 401 bodies and the 101 answer.

#include "gateway/realtime/realtime_endpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/migrated_database.hpp"
#include "gateway/testing/test_gateway.hpp"
#include "platform/loopback_http.hpp"
#include "tests/support/command.hpp"

namespace tarsk::gateway {
namespace {

// Both bodies are spelled out in full, so a change to the text sent to clients has to be made here
// too.
constexpr std::string_view kMissingKeyBody =
    R"({"error":{"message":"Missing api_key query parameter","type":"invalid_request_error","code":"invalid_api_key"}})";
constexpr std::string_view kInvalidKeyBody =
    R"({"error":{"message":"Invalid or disabled API key","type":"invalid_request_error","code":"invalid_api_key"}})";
// The list in Connection and the mixed case of WebSocket check that matching is tolerant. The key
// is the sample from RFC 6455, whose accept value is published and can be compared as a constant.
constexpr std::string_view kHandshake =
    "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

// Gives each test a migrated database with one gateway key and a running gateway on top of it.
class RealtimeEndpointTest : public core::db_testing::MigratedDatabaseTest {
 protected:
  // The order matters: the base class comes first because pool() is used by both following steps,
  // and the key is in the table before the gateway starts.
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    key_ = testing::create_test_key(pool(), "voice");
    gateway_.emplace(pool());
  }

  // The head of the answer to a handshake for `target`.
  platform::HttpReply handshake(const std::string& target) {
    auto connection = platform::RawHttpConnection::open(gateway_->port());
    EXPECT_TRUE(connection);
    // An empty reply is returned when no connection opens, so the caller's status check fails as
    // well, without a dereference of nothing.
    if (!connection) return {};
    EXPECT_TRUE((*connection)
                    ->write("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + std::string(kHandshake) +
                            "\r\n"));
    auto reply = (*connection)->read_reply(std::chrono::seconds(20), true);
    EXPECT_TRUE(reply);
    return reply ? *reply : platform::HttpReply{};
  }

  // SetUp creates a single key, so the query needs no condition. An unset column reads as the text
  // "NULL".
  std::string last_used() { return value("SELECT last_used_at FROM gateway_keys"); }

  std::string key_;
  std::optional<testing::TestGateway> gateway_;
};

TEST_F(RealtimeEndpointTest, AcceptedHandshakeAnswers101AndStampsTheKey) {
  ASSERT_EQ(last_used(), "NULL");
  // Every byte of the key percent-encoded: decoded before it is hashed.
  std::string encoded;
  for (unsigned char c : key_) {
    // Room for "%", two hex digits and the closing zero; the letter "v" becomes "%76".
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", c);
    encoded += escape;
  }
  platform::HttpReply reply = handshake("/v1/realtime?model=x&api_key=" + encoded);
  EXPECT_EQ(reply.status, 101);
  // The published answer to the sample key in kHandshake, which checks the hash, the appended text
  // and the encoding together.
  EXPECT_EQ(reply.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(reply.header("upgrade"), "websocket");
  // The stamp need not be visible as soon as the answer arrives, so the test polls: 600 rounds of
  // 50 ms, at most about 30 seconds.
  for (int i = 0; i < 600 && last_used() == "NULL"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(last_used(), "NULL");
}

// Runs requests that each break one rule, then a disabled key, then HTTP/2. The header rows go one
// check further each time, so moving a check in the handler shows up as a different body.
TEST_F(RealtimeEndpointTest, RefusalsInTheirOrder) {
  const std::string good = "/v1/realtime?api_key=" + key_;
  struct Case {
    std::string target;
    std::string headers;
    std::string method;
    int status;
    std::string body;
  };
  const std::string h(kHandshake);
  // Rows that expect a 401 carry the complete handshake, since the key is examined after the
  // headers. The wrong-case name and the bearer header must both count as no key at all, which the
  // missing-key body shows.
  const std::vector<Case> cases = {
      // The repeated key is refused first, even with a bad handshake.
      {good + "&api_key=" + key_, "", "GET", 400,
       "Failed to deserialize query string: duplicate field `api_key`"},
      {good, h, "POST", 405, ""},  // the route table's own 405 for POST
      {good, "", "GET", 400, "Connection header did not include 'upgrade'"},
      {good, "Connection: close\r\nUpgrade: websocket\r\n", "GET", 400,
       "Connection header did not include 'upgrade'"},
      {good, "Connection: UPGRADE\r\nUpgrade: h2c\r\n", "GET", 400,
       "`Upgrade` header did not include 'websocket'"},
      {good, "Connection: upgrade\r\nUpgrade: websocket\r\n", "GET", 400,
       "`Sec-WebSocket-Key` header missing"},
      {good,
       "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
       "a\r\nSec-WebSocket-Version: 8\r\n",
       "GET", 400, "`Sec-WebSocket-Version` header did not include '13'"},
      {"/v1/realtime", h, "GET", 401, std::string(kMissingKeyBody)},
      {"/v1/realtime?api_key=", h, "GET", 401, std::string(kMissingKeyBody)},
      {"/v1/realtime?API_KEY=" + key_, h, "GET", 401, std::string(kMissingKeyBody)},
      {"/v1/realtime", h + "Authorization: Bearer " + key_ + "\r\n", "GET", 401,
       std::string(kMissingKeyBody)},
      {"/v1/realtime?api_key=nope", h, "GET", 401, std::string(kInvalidKeyBody)},
  };
  // A new connection per row keeps one refusal from affecting the next request.
  for (const auto& c : cases) {
    auto connection = platform::RawHttpConnection::open(gateway_->port());
    ASSERT_TRUE(connection);
    // The explicit zero length tells the server that no body follows, which matters for the POST
    // row.
    ASSERT_TRUE((*connection)
                    ->write(c.method + " " + c.target +
                            " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + c.headers + "\r\n"));
    auto reply = (*connection)->read_reply(std::chrono::seconds(20));
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.target << " " << c.headers;
    EXPECT_EQ(reply->body, c.body) << c.target << " " << c.headers;
    // Header absence is compared with nullopt, so an empty content-type would fail too.
    if (c.status == 401) {
      EXPECT_EQ(reply->header("content-type"), std::nullopt);
    }
  }
  // Pins the byte lengths of the two bodies, so an accidental edit of the constants above is
  // noticed even if the handler is changed in the same way.
  EXPECT_EQ(kMissingKeyBody.size(), 111u);
  EXPECT_EQ(kInvalidKeyBody.size(), 107u);
  // Refused requests never stamp the key.
  EXPECT_EQ(last_used(), "NULL");

  // A disabled key is refused like an unknown one.
  exec("UPDATE gateway_keys SET enabled = 0");
  // The same valid key and handshake as before; the enabled column is the one thing that differs.
  auto connection = platform::RawHttpConnection::open(gateway_->port());
  ASSERT_TRUE(connection);
  ASSERT_TRUE((*connection)->write("GET " + good + " HTTP/1.1\r\nHost: x\r\n" + h + "\r\n"));
  auto reply = (*connection)->read_reply(std::chrono::seconds(20));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  // The same body as for an unknown key, so the client cannot tell the two cases apart.
  EXPECT_EQ(reply->body, kInvalidKeyBody);

  // Over HTTP/2 the handshake would need CONNECT.
  const auto h2 = tarsk::testing::run_command(
      "curl -s --http2-prior-knowledge -w ' %{http_code}' 'http://127.0.0.1:" +
      std::to_string(gateway_->port()) + good + "'");
  // curl prints the body and then, through -w, a space and the status, so one string checks both.
  // The request has no upgrade headers, and the version check must still answer first.
  EXPECT_EQ(h2.output, "Request method must be `CONNECT` 405");
}

}  // namespace
}  // namespace tarsk::gateway
