// The route table over a real listener, driven with raw HTTP/1.1: the CORS,
// 404, 405 and `allow` matrix, the key check's header forms and answers, and
// the plain port's redirect rules.

#include "gateway/routes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "core/testing/migrated_database.hpp"
#include "gateway/auth.hpp"
#include "gateway/testing/test_gateway.hpp"
#include "platform/loopback_http.hpp"

namespace tarsk::gateway {
namespace {

using platform::HttpReply;
using testing::create_test_key;
using testing::TestGateway;
using testing::TestGatewayConfig;

// Compared byte for byte, so the order of the names and the blanks after the commas matter. It is
// one header line; a `vary` set by a handler has to arrive as a second line and not be merged into
// this one.
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";
// The refusal when no usable key text could be read from the headers: no header, another scheme,
// "bearer" in lower case, or a byte outside ASCII. Tests compare the whole body, so rewording the
// answer breaks them.
constexpr std::string_view kMissingHeaderBody =
    R"({"error":{"message":"Missing or invalid Authorization header. Expected: Bearer <api-key>","type":"invalid_request_error","code":"invalid_api_key"}})";
// The refusal when key text was read but matches no enabled key. A disabled key gets the same
// words as an unknown one.
constexpr std::string_view kInvalidKeyBody =
    R"({"error":{"message":"Invalid or disabled API key","type":"invalid_request_error","code":"invalid_api_key"}})";

// Sends `head` (request line and header lines, without the blank line) and
// reads one answer.
HttpReply exchange(std::uint16_t port, const std::string& head, const std::string& body = "",
                   bool head_only = false) {
  // Each call opens its own connection, so no case depends on what an earlier one left on the
  // wire.
  auto connection = platform::RawHttpConnection::open(port);
  EXPECT_TRUE(connection) << connection.error();
  // EXPECT_TRUE records the failure but goes on, and ASSERT_TRUE cannot be used in a function that
  // returns a value. The early return keeps the code below from using a connection that was never
  // opened.
  if (!connection) return {};
  std::string bytes = head + "\r\n";
  // The length is counted in bytes and sent only with a body: {"model":"m"} gives "Content-Length:
  // 13". Without a body the head is closed by the blank line alone.
  if (!body.empty()) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bytes += "\r\n" + body;
  EXPECT_TRUE((*connection)->write(bytes));
  // An answer to HEAD announces a length but sends no bytes, so the reader must be told through
  // `head_only` not to expect them.
  auto reply = (*connection)->read_reply(std::chrono::seconds(20), head_only);
  EXPECT_TRUE(reply) << reply.error();
  return reply ? *reply : HttpReply{};
}

// Keeps duplicates, in the order they arrived. That lets a test prove that a header came exactly
// once, or that two `vary` lines stand side by side.
std::vector<std::string> header_values(const HttpReply& reply, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : reply.headers) {
    if (header_name_equals(key, name)) values.push_back(value);
  }
  return values;
}

// Handlers that say which route they serve and what they were given.
GatewayHandlers echo_handlers(std::atomic<int>& calls) {
  // The route name is copied into each handler because the handler outlives this call. The counter
  // is captured by reference, so it must outlive the gateway that holds the handlers; it is atomic
  // because handlers run on pool threads while the test thread reads it.
  auto echo = [&calls](std::string route) {
    return immediate_handler([&calls, route](const GatewayState&, GatewayRequest& request) {
      ++calls;
      std::string text = route;
      // The key's name appears only if the key check attached one. The realtime row expects plain
      // "realtime", which shows that nothing was attached there.
      if (request.key) text += " key=" + request.key->key.name;
      if (auto found = request.params.find("model_action"); found != request.params.end())
        text += " action=" + found->second;
      // The action is echoed exactly as `params` holds it, so an escape such as x%3AcountTokens
      // shows up undecoded in the body.
      GatewayResponse response = GatewayResponse::text(200, "text/plain", text);
      // Gives every echoed answer a `vary` of its own, so that the matrix notices if the CORS
      // layer replaces the header instead of adding to it.
      response.add_header("vary", "accept");
      return response;
    });
  };
  // `chat_completions_on_io` keeps its default of false, so the chat handler runs on the pool like
  // the others.
  GatewayHandlers handlers;
  handlers.chat_completions = echo("chat");
  handlers.responses = echo("responses");
  handlers.messages = echo("messages");
  handlers.count_tokens = echo("count_tokens");
  handlers.list_models = echo("models");
  handlers.gemini_list_models = echo("gemini_models");
  handlers.gemini_model_action = echo("gemini_action");
  handlers.realtime = echo("realtime");
  return handlers;
}

// Runs a real listener with echo handlers over a fresh database holding one key, named "cli".
// GoogleTest builds a new fixture for each test, so the call counter starts at zero and no key use
// carries over from another test.
class GatewayRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here leaves SetUp at once, and GoogleTest then skips the test body, so
    // `gateway_` is not used while still empty.
    ASSERT_NO_FATAL_FAILURE(db_.open());
    // The returned text is what a client sends as its key; "cli" is the name that comes back in
    // the echoed bodies.
    key_ = create_test_key(db_.pool(), "cli");
    TestGatewayConfig config;
    config.handlers = echo_handlers(calls_);
    gateway_.emplace(db_.pool(), config);
  }
  std::string bearer() const { return "Authorization: Bearer " + key_; }
  // `headers` holds further header lines joined by CRLF, without a CRLF at the end. Whether a body
  // is expected is read from the request line, so a HEAD request must start with exactly "HEAD ".
  HttpReply request(const std::string& line, const std::string& headers = "") {
    std::string head = line + " HTTP/1.1\r\nHost: 127.0.0.1";
    if (!headers.empty()) head += "\r\n" + headers;
    return exchange(gateway_->port(), head, "", line.starts_with("HEAD "));
  }

  // The order of these members matters. They are destroyed in reverse, so the gateway goes first,
  // while the counter its handlers increment and the database pool it was given still exist.
  core::db_testing::TestDatabase db_;
  std::string key_;
  std::atomic<int> calls_{0};
  std::optional<TestGateway> gateway_;
};

TEST_F(GatewayRoutesTest, HealthNeedsNoKey) {
  HttpReply health = request("GET /health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.header("access-control-allow-origin"), "*");
  // The health answer sets no `vary` of its own, so the layer's value is the one expected.
  EXPECT_EQ(health.header("vary"), std::string(kVary));

  // An absolute-form target routes on its path.
  HttpReply absolute =
      request("GET http://127.0.0.1:" + std::to_string(gateway_->port()) + "/health");
  EXPECT_EQ(absolute.status, 200);
  EXPECT_EQ(absolute.body, R"({"status":"ok"})");

  HttpReply head = request("HEAD /health");
  EXPECT_EQ(head.status, 200);
  // {"status":"ok"} is 15 bytes long. HEAD reports the length GET would have, though its own body
  // is empty.
  EXPECT_EQ(head.header("content-length"), "15");
  EXPECT_EQ(head.body, "");
}

// Pins the order of the decisions. An unknown path gives 404 even without a key, while a wrong
// method on an API route is refused for the key before the method is looked at.
TEST_F(GatewayRoutesTest, MethodPathAndCorsMatrix) {
  struct Case {
    std::string line;
    bool with_key;
    int status;
    // An empty optional demands that the header be absent; it does not mean unchecked. A keyless
    // GET on the chat route gets 401 with `allow` "POST", but a keyless POST there gets 401
    // without `allow`.
    std::optional<std::string> allow;
    std::string body;  // exact; "*" for a body that is not checked
  };
  // The near-miss paths carry a valid key, so their 404 can come only from the path.
  // "a/b:generateContent" fails because it is two segments, and "/v1beta/models/" because its last
  // segment is empty.
  const Case cases[] = {
      // no route: 404, empty, no key check
      {"GET /", false, 404, {}, ""},
      {"GET /v1/models/", true, 404, {}, ""},
      {"GET /V1/models", true, 404, {}, ""},
      {"GET //v1/models", true, 404, {}, ""},
      {"POST /v1beta/models/a/b:generateContent", true, 404, {}, ""},
      {"POST /v1beta/models/", true, 404, {}, ""},
      // wrong method: the key check first on API routes
      {"GET /v1/chat/completions", false, 401, "POST", std::string(kMissingHeaderBody)},
      {"GET /v1/chat/completions", true, 405, "POST", ""},
      {"DELETE /v1/models", true, 405, "GET,HEAD", ""},
      {"HEAD /v1/messages", true, 405, "POST", ""},
      {"POST /health", false, 405, "GET,HEAD", ""},
      {"PUT /v1/realtime", false, 405, "GET,HEAD", ""},
      // right method
      {"POST /v1/chat/completions", false, 401, {}, std::string(kMissingHeaderBody)},
      {"POST /v1/chat/completions", true, 200, {}, "chat key=cli"},
      {"POST /v1/responses", true, 200, {}, "responses key=cli"},
      {"POST /v1/messages", true, 200, {}, "messages key=cli"},
      {"POST /v1/messages/count_tokens", true, 200, {}, "count_tokens key=cli"},
      {"GET /v1/models", true, 200, {}, "models key=cli"},
      {"GET /v1beta/models?pageSize=5", true, 200, {}, "gemini_models key=cli"},
      {"POST /v1beta/models/gemini-2.0-flash:generateContent",
       true,
       200,
       {},
       "gemini_action key=cli action=gemini-2.0-flash:generateContent"},
      {"POST /v1beta/models/x%3AcountTokens?alt=sse",
       true,
       200,
       {},
       "gemini_action key=cli action=x%3AcountTokens"},
      // the realtime route checks its own key: no key check here
      {"GET /v1/realtime?api_key=whatever", false, 200, {}, "realtime"},
      // absolute-form targets route on their path, behind the same checks
      {"GET http://127.0.0.1:8080/v1/models", true, 200, {}, "models key=cli"},
      {"GET HTTP://gateway.test/v1/models", false, 401, {}, std::string(kMissingHeaderBody)},
      {"POST https://h/v1beta/models/x:countTokens?alt=sse",
       true,
       200,
       {},
       "gemini_action key=cli action=x:countTokens"},
      {"GET http://127.0.0.1:8080/v1/chat/completions", true, 405, "POST", ""},
      {"GET http://127.0.0.1:8080", true, 404, {}, ""},
      {"GET http://127.0.0.1:8080/nowhere", true, 404, {}, ""},
      {"GET /x/http://h/v1/models", true, 404, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + (c.with_key ? " (key)" : ""));
    HttpReply reply = request(c.line, c.with_key ? bearer() : "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("allow"), c.allow);
    // Comparing the whole list, not one value, also catches a second copy of the header.
    EXPECT_EQ(header_values(reply, "access-control-allow-origin"), std::vector<std::string>{"*"});
    // The answer's own vary stays beside the layer's.
    std::vector<std::string> vary = {std::string(kVary)};
    // Works because each 200 in this table comes from an echo handler, whose "accept" precedes the
    // layer's value. A row for /health would fail here, since that answer adds no `vary`.
    if (c.status == 200) vary.insert(vary.begin(), "accept");
    EXPECT_EQ(header_values(reply, "vary"), vary);
  }
}

// No key is sent, yet the protected chat path answers 200, and so does a path without a route.
TEST_F(GatewayRoutesTest, PreflightAnswersEveryPathWithoutKeyOrHandler) {
  for (const std::string path : {"/v1/chat/completions", "/v1/models", "/nowhere"}) {
    SCOPED_TRACE(path);
    HttpReply reply = request("OPTIONS " + path,
                              "Origin: https://example.test\r\n"
                              "Access-Control-Request-Method: POST");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("access-control-allow-methods"), "*");
    EXPECT_EQ(reply.header("access-control-allow-headers"), "*");
    EXPECT_EQ(reply.header("vary"), std::string(kVary));
    // `allow` is the one part of a preflight answer that depends on the route: it names the
    // route's methods, and is absent for "/nowhere".
    const std::optional<std::string> allow =
        path == "/v1/chat/completions" ? std::optional<std::string>("POST")
        : path == "/v1/models"         ? std::optional<std::string>("GET,HEAD")
                                       : std::nullopt;
    EXPECT_EQ(reply.header("allow"), allow);
  }
  // The preflights for routed paths would have raised this count had they reached an echo handler.
  EXPECT_EQ(calls_.load(), 0);
}

// Separates the two refusals. The exact prefix "Bearer " is needed to obtain a key at all;
// everything after it is looked up untrimmed at the front, so a second blank or a tab becomes part
// of the key and gives the "invalid" answer, not the "missing" one.
TEST_F(GatewayRoutesTest, KeyCheckHeaderForms) {
  const std::string valid = key_;
  struct Case {
    std::string headers;
    std::string_view body;
  };
  const Case cases[] = {
      {"", kMissingHeaderBody},
      {"Authorization: bearer " + valid, kMissingHeaderBody},
      {"Authorization: Basic dXNlcjpwYXNz", kMissingHeaderBody},
      {"Authorization: Bearer", kMissingHeaderBody},
      {"Authorization: Bearer" + valid, kMissingHeaderBody},
      {"Authorization: Bearer " + valid + "\x80", kMissingHeaderBody},
      {"Authorization: Bearer  " + valid, kInvalidKeyBody},
      {"Authorization: Bearer \t" + valid, kInvalidKeyBody},
      {"Authorization: Bearer " + valid.substr(3), kInvalidKeyBody},
      // only the first header counts
      {"Authorization: Basic x\r\nAuthorization: Bearer " + valid, kMissingHeaderBody},
      {"Authorization: Bearer nope\r\nAuthorization: Bearer " + valid, kInvalidKeyBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    HttpReply reply = request("POST /v1/chat/completions", c.headers);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, c.body);
    // The refusal's own header is the content type alone.
    std::vector<std::string> names;
    for (const auto& [name, value] : reply.headers) names.push_back(name);
    // An exact set, so an extra header such as `allow` fails the test. Order is free but spelling
    // is not: the connection's own "Content-Length" is expected in capitals, the others in lower
    // case.
    EXPECT_THAT(names,
                ::testing::UnorderedElementsAre("content-type", "access-control-allow-origin",
                                                "vary", "Content-Length"));
    EXPECT_EQ(reply.header("content-type"), "application/json");
  }
  EXPECT_EQ(calls_.load(), 0);

  // The mirror of the "Basic x" row above: with the valid header first, the unusable second one
  // does no harm.
  HttpReply accepted = request("POST /v1/chat/completions",
                               "Authorization: Bearer " + valid + "\r\nAuthorization: Basic x");
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, "chat key=cli");
}

// The GenAI SDK and Gemini CLI send their key in x-goog-api-key, the
// Anthropic SDK and Claude Code in x-api-key: each family's routes take its
// header when no authorization header comes, through the same check; the
// other routes never look at it.
TEST_F(GatewayRoutesTest, EachFamilysKeyHeaderOnItsOwnRoutes) {
  const std::string google = "x-goog-api-key: " + key_;
  const std::string anthropic = "x-api-key: " + key_;
  const std::string missing(kMissingHeaderBody);
  const std::string invalid(kInvalidKeyBody);
  // Only x-api-key has its own answer for an empty value. An empty x-goog-api-key goes on to the
  // lookup and gets the "invalid" answer.
  const std::string empty =
      R"({"error":{"message":"Empty x-api-key header. Expected: x-api-key: <api-key>","type":"invalid_request_error","code":"invalid_api_key"}})";
  // Where a key header is sent twice, the first copy decides. An authorization header settles the
  // matter even when it is unusable: the check does not fall back to the family's header behind
  // it.
  const struct {
    std::string line;
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"POST /v1beta/models/m:streamGenerateContent?alt=sse", google, 200,
       "gemini_action key=cli action=m:streamGenerateContent"},
      {"GET /v1beta/models", google, 200, "gemini_models key=cli"},
      {"GET /v1beta/models", google + "\r\nx-goog-api-key: nope", 200, "gemini_models key=cli"},
      {"POST /v1beta/models/m:generateContent", "x-goog-api-key: " + key_.substr(1), 401, invalid},
      {"POST /v1beta/models/m:generateContent", "x-goog-api-key: ", 401, invalid},
      {"POST /v1beta/models/m:generateContent", google + "\x80", 401, missing},
      {"POST /v1/messages", anthropic, 200, "messages key=cli"},
      {"POST /v1/messages/count_tokens?beta=true", anthropic, 200, "count_tokens key=cli"},
      {"GET /v1/models", anthropic, 200, "models key=cli"},
      {"GET /v1/models?limit=20", anthropic + "\r\nx-api-key: nope", 200, "models key=cli"},
      {"POST /v1/messages", "x-api-key: " + key_.substr(1), 401, invalid},
      {"POST /v1/messages", "x-api-key: ", 401, empty},
      {"GET /v1/models", "x-api-key:  ", 401, empty},
      {"POST /v1/messages", anthropic + "\x80", 401, missing},
      // a wrong method is still refused for the key first
      {"GET /v1/messages", "x-api-key: nope", 401, invalid},
      // authorization, when sent, is what counts
      {"GET /v1beta/models", "Authorization: Basic x\r\n" + google, 401, missing},
      {"GET /v1beta/models", "Authorization: Bearer nope\r\n" + google, 401, invalid},
      {"POST /v1/messages", "Authorization: Basic x\r\n" + anthropic, 401, missing},
      {"GET /v1/models", "Authorization: Bearer nope\r\n" + anthropic, 401, invalid},
      {"POST /v1/messages", "Authorization: Bearer " + key_ + "\r\nx-api-key: nope", 200,
       "messages key=cli"},
      // each header only on its own family's routes
      {"POST /v1/chat/completions", google, 401, missing},
      {"POST /v1/chat/completions", anthropic, 401, missing},
      {"POST /v1/responses", anthropic, 401, missing},
      {"GET /v1beta/models", anthropic, 401, missing},
      {"POST /v1/messages", google, 401, missing},
      {"GET /v1/models", google, 401, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " | " + c.headers);
    const HttpReply reply = request(c.line, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(GatewayRoutesTest, AcceptedKeysAreStampedRefusedOnesLeaveNothing) {
  // Neither a refused key nor a public route may mark a key as used.
  request("POST /v1/chat/completions", "Authorization: Bearer wrong");
  request("GET /health");
  EXPECT_EQ(db_.value("SELECT count(*) FROM gateway_keys WHERE last_used_at IS NOT NULL"), "0");

  // The switch is made directly in the table while the gateway runs, and the very next request has
  // to follow it, both when disabling and when enabling.
  db_.exec("UPDATE gateway_keys SET enabled = 0");
  EXPECT_EQ(request("GET /v1/models", bearer()).body, kInvalidKeyBody);
  db_.exec("UPDATE gateway_keys SET enabled = 1");
  EXPECT_EQ(request("GET /v1/models", bearer()).status, 200);
  // The stamp may be written after the answer has gone out, so the test polls every 10 ms. The 20
  // second limit turns a stamp that never comes into a failed check instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (db_.value("SELECT count(*) FROM gateway_keys WHERE last_used_at IS NOT NULL") == "0" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(db_.value("SELECT count(*) FROM gateway_keys WHERE last_used_at IS NOT NULL"), "1");
  // The echo handlers write no rows, so zero here shows that routing and the key check record
  // neither usage nor request logs.
  EXPECT_EQ(db_.value("SELECT count(*) FROM gateway_usage"), "0");
  EXPECT_EQ(db_.value("SELECT count(*) FROM gateway_request_logs"), "0");
}

// HTTP/1.1 parsers drop a value's trailing blanks; a value kept whole (as
// HTTP/2 carries it) with nothing after "Bearer " is looked up as the empty
// key.
TEST(GatewayKeyCheckTest, TheEmptyKeyIsLookedUp) {
  core::db_testing::TestDatabase db;
  ASSERT_NO_FATAL_FAILURE(db.open());
  // The last two members are null because the key check is called directly, with no listener or
  // handler around it. The check must therefore work without them.
  GatewayState state{db.pool(), testing::test_master_key(), nullptr, nullptr};
  GatewayRequest request;
  request.headers = {{"authorization", "Bearer "}};
  auto refused = require_gateway_key(state, request);
  // Asserted before the std::get below, which would throw if the variant held the other
  // alternative.
  ASSERT_TRUE(std::holds_alternative<GatewayResponse>(refused));
  EXPECT_EQ(std::get<GatewayResponse>(refused).body, kInvalidKeyBody);

  // Only the table changes between the two calls; the test leaves the request as it was. The
  // different outcome therefore comes from this row.
  db.exec(
      "INSERT INTO gateway_keys (id, name, key_hash, key_prefix, enabled, created_at) VALUES "
      "('e', 'empty', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', "
      "'****', 1, 1)");
  auto accepted = require_gateway_key(state, request);
  ASSERT_TRUE(std::holds_alternative<AuthenticatedKey>(accepted));
  EXPECT_EQ(std::get<AuthenticatedKey>(accepted).key.name, "empty");
}

TEST(GatewayRequestTargetTest, OriginFormOfEachTargetForm) {
  const struct {
    std::string_view target;
    std::string_view path;
    std::optional<std::string_view> query;
  } cases[] = {
      {"/v1/models?limit=5", "/v1/models", "limit=5"},
      {"/a://b", "/a://b", std::nullopt},
      {"http://127.0.0.1:8080/health", "/health", std::nullopt},
      {"HTTPS://h/v1/models?x=1&y=http://z", "/v1/models", "x=1&y=http://z"},
      {"h2c+x.y-z://h/p", "/p", std::nullopt},
      {"http://h?q", "/", "q"},
      {"http://h", "/", std::nullopt},
      {"http://user@h:1/p", "/p", std::nullopt},
      // no scheme: kept as it came, and matched by no route
      {"*", "*", std::nullopt},
      {"127.0.0.1:8080", "127.0.0.1:8080", std::nullopt},
      {"1http://h/p", "1http://h/p", std::nullopt},
      {"a?b=http://h/p", "a", "b=http://h/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    GatewayRequest request;
    request.query = "stale";
    request.set_target(std::string(c.target));
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query, c.query);
  }
}

// Runs the gateway as a plain port that only redirects. It needs no key and no handlers, because
// no request gets that far.
class GatewayRedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db_.open());
    TestGatewayConfig config;
    // The port written into every expected Location, whatever port the Host header names.
    config.redirect_to = 8443;
    gateway_.emplace(db_.pool(), config);
  }
  core::db_testing::TestDatabase db_;
  std::optional<TestGateway> gateway_;
};

TEST_F(GatewayRedirectTest, HostRulesPathAndPort) {
  struct Case {
    // The complete head, because the cases vary the HTTP version and the Host lines, including
    // having none.
    std::string head;
    std::string location;
  };
  // "[::1]:8080" loses its port but keeps its brackets, then gains ":8443". A Host with bytes
  // outside ASCII falls back to "localhost", as does a request without one. For an absolute-form
  // target the Host header still wins: "proxy.test:9" is dropped and "real" is used.
  const Case cases[] = {
      {"GET /v1/models?limit=5 HTTP/1.1\r\nHost: 192.168.1.20:8080",
       "https://192.168.1.20:8443/v1/models?limit=5"},
      {"GET / HTTP/1.1\r\nHost: [::1]:8080", "https://[::1]:8443/"},
      {"GET / HTTP/1.1\r\nHost: [::1]", "https://[::1]:8443/"},
      {"GET /a HTTP/1.1\r\nHost: example.test", "https://example.test:8443/a"},
      {"GET /a HTTP/1.0", "https://localhost:8443/a"},
      {"GET /a HTTP/1.1\r\nHost: caf\xc3\xa9:80", "https://localhost:8443/a"},
      {"GET /a HTTP/1.1\r\nHost: first:1\r\nHost: second:2", "https://first:8443/a"},
      {"GET http://proxy.test:9/p?q=1 HTTP/1.1\r\nHost: real:80", "https://real:8443/p?q=1"},
      {"GET http://proxy.test:9?q=1 HTTP/1.1\r\nHost: real:80", "https://real:8443/?q=1"},
      {"GET http://proxy.test:9 HTTP/1.1\r\nHost: real:80", "https://real:8443/"},
      {"OPTIONS / HTTP/1.1\r\nHost: h\r\nOrigin: https://o.test", "https://h:8443/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    HttpReply reply = exchange(gateway_->port(), c.head);
    EXPECT_EQ(reply.status, 307);
    EXPECT_EQ(reply.header("location"), c.location);
    EXPECT_EQ(reply.body, "");
    // This router has no CORS layer, so even the OPTIONS case is redirected like any other
    // request.
    EXPECT_FALSE(reply.header("access-control-allow-origin"));
  }
  // A POST with a body is redirected without its body being read.
  HttpReply post = exchange(gateway_->port(), "POST /v1/chat/completions HTTP/1.1\r\nHost: h:1",
                            R"({"model":"m"})");
  // With 307 a client repeats the same method and body at the new address, so a redirected POST
  // stays a POST.
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.header("location"), "https://h:8443/v1/chat/completions");
}

}  // namespace
}  // namespace tarsk::gateway
