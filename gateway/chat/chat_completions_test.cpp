// The chat route end to end: curl against a real gateway listener, the
// providers' side a loopback OpenAI-style upstream scripted at the wire
// level that records what it received.

#include "gateway/chat/chat_completions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/crypto.hpp"
#include "core/repo/gateway/gateway_key_repo.hpp"
#include "core/repo/gateway/gateway_traffic_repo.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/testing/migrated_database.hpp"
#include "gateway/chat/upstream_selection.hpp"
#include "gateway/testing/chat_upstreams.hpp"
#include "gateway/testing/native_upstream.hpp"
#include "gateway/testing/test_gateway.hpp"
#include "platform/loopback_http.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tls_upstream.hpp"

namespace tarsk::gateway {
namespace {

using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;
using tarsk::testing::RecordedRequest;
using testing::TestModel;
using testing::TestProvider;

constexpr std::string_view kEventStream = "text/event-stream";

// A loopback upstream answering each request with `answer`.
class Upstream {
 public:
  using Answer = std::function<void(FakeConnection&, const RecordedRequest&, int index)>;
  // The server runs this handler once per connection: it answers request after request on the kept
  // connection and ends when read_request yields nothing, as after 30 seconds without one.
  // Capturing `this` ties the handler to the object's address, which holds because the atomic
  // member makes the class neither copyable nor movable.
  explicit Upstream(Answer answer)
      : answer_(std::move(answer)), server_([this](FakeConnection& c) {
          while (auto request = c.read_request(std::chrono::seconds(30))) {
            // `index` counts requests over all connections of this upstream, from 0, so a script
            // can tell the first call from the second even when the gateway opens a new connection
            // in between.
            answer_(c, *request, count_++);
          }
        }) {}
  std::string host() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // Returned by value: a snapshot of what has arrived so far. A test that wants to see later
  // requests has to call it again.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  // The order of the members matters. The server comes last, so `answer_` and `count_` exist
  // before a connection can use them, and it is destroyed first, while both are still alive.
  Answer answer_;
  std::atomic<int> count_{0};
  FakeHttpServer server_;
};

std::string completion_json(std::string_view content) {
  return R"({"id":"cmpl-1","object":"chat.completion","model":"gpt-4o-2024-08-06","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         std::string(content) +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})";
}

void answer_json(FakeConnection& c, std::string_view body, int status = 200) {
  c.respond(status, body, {{"Content-Type", "application/json"}});
}

// A status of 0 means that curl got no HTTP reply: it then prints 000 as the code, which atoi
// turns into 0.
struct CurlReply {
  int status = 0;
  std::string body;
};

// The table pins both sides of the rule. Markers match inside longer words and numbers ("code
// 1429" holds "429"; "connected, then failed" holds "connect"), while client errors such as 400
// and 401, a JSON error and an empty text must stay final.
TEST(ChatRetryMarkersTest, PlainSubstringsOfTheLowerCasedText) {
  const struct {
    std::string_view text;
    bool retryable;
  } cases[] = {
      {"Provider error: OpenAI API error (429 Too Many Requests)", true},
      {"HTTP 408", true},
      {"status 500", true},
      {"502", true},
      {"503 Service Unavailable", true},
      {"504", true},
      {"Request TIMEOUT", true},
      {"operation timed out", true},
      {"Connection reset by peer", true},
      {"could not connect", true},
      {"stream reset", true},
      {"connection refused", true},
      {"Service Unavailable", true},
      {"Rate limit reached", true},
      {"rate_limit_error", true},
      {"Overloaded", true},
      {"temporarily down", true},
      {"Bad Gateway", true},
      {"Gateway Timeout", true},
      {"No active API key for provider 'A'", true},
      {"No active key for provider p1", true},
      {"Request failed: Empty reply from server", true},
      {"code 1429", true},
      {"connected, then failed", true},  // substrings anywhere
      {"Provider error: OpenAI API error (401 Unauthorized): Incorrect API key", false},
      {"400 Bad Request: invalid model", false},
      {"Invalid JSON in response", false},
      {"", false},
  };
  // The text is streamed into the failure message, since the loop runs through the whole table and
  // a failing row could not be told from the others by its line.
  for (const auto& c : cases) EXPECT_EQ(is_retryable_upstream_error(c.text), c.retryable) << c.text;
}

// The fixture for the tests below: a database, one gateway key named "cli" and a running gateway
// on that database. Upstreams are locals of the test bodies, so they are gone before the fixture's
// gateway is destroyed.
class ChatRouteTest : public core::db_testing::MigratedDatabaseTest {
 protected:
  // The base class goes first, then the key and the gateway, which both take the pool it provides.
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    key_ = testing::create_test_key(pool(), "cli");
    gateway_.emplace(pool());
  }

  // Sends one request through the curl program and waits for the end of the answer, streamed or
  // not. The body goes through a file, so that quotes need no shell escaping and a body of 2 MiB
  // does not hit the limit on command-line length; --data-binary sends it byte for byte.
  CurlReply post(const std::string& body, const std::string& content_type = "application/json") {
    const auto file = tmp_.path() / "body.json";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // curl opens the file.
    std::ofstream(file, std::ios::binary) << body;
    // The reply's body goes to a file and the status code to standard output, so the command's
    // output is just the number. The key and the content type stand between single quotes, so
    // neither may hold one.
    const std::string command =
        "curl -sN --max-time 60 -o " + (tmp_.path() / "out").string() +
        " -w '%{http_code}' -H 'Authorization: Bearer " + key_ +
        "' -H 'Content-Type: " + content_type + "' --data-binary @" + file.string() +
        " http://127.0.0.1:" + std::to_string(gateway_->port()) + "/v1/chat/completions";
    CurlReply reply;
    reply.status = std::atoi(tarsk::testing::run_command(command).output.c_str());
    std::ifstream in(tmp_.path() / "out", std::ios::binary);
    reply.body.assign(std::istreambuf_iterator<char>(in), {});
    return reply;
  }

  // Uses EXPECT, not ASSERT, because a fatal assertion returns without a value and so cannot stand
  // in a function that returns one. When the read fails, the test is marked as failed and goes on
  // with an empty list.
  std::vector<core::GatewayRequestLogRow> logs() {
    auto rows = core::list_gateway_request_logs(pool(), 100, 0);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<core::GatewayRequestLogRow>{};
  }
  // The summed counts over the recorded usage; a failed read fails the test and yields default
  // counts, as in logs().
  core::GatewayUsageCounts usage() {
    auto totals = core::gateway_usage_totals(pool(), std::nullopt);
    EXPECT_TRUE(totals);
    return totals ? *totals : core::GatewayUsageCounts{};
  }

  tarsk::testing::TempDir tmp_;
  std::string key_;
  // Optional because the gateway needs the pool, which is not there yet when the fixture's members
  // are constructed; SetUp fills it.
  std::optional<testing::TestGateway> gateway_;
};

// Three model names meet here: the client asks for the alias "fast", the upstream is asked for
// "gpt-4o", and the answer carries the dated name the provider reported. The log row keeps the
// middle one.
TEST_F(ChatRouteTest, WholeAnswerUsesTheProviderKeyAndRecordsBothRows) {
  Upstream upstream([](FakeConnection& c, const RecordedRequest&, int) {
    answer_json(
        c,
        R"({"id":"cmpl-1","model":"gpt-4o-2024-08-06","choices":[{"index":0,"message":{"role":"assistant","content":"","reasoning_content":"hmm","tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})");
  });
  testing::add_test_provider(
      pool(), {"My OpenAI", upstream.host(), "sk-provider-1", {{"gpt-4o", {"fast"}}}});
  CurlReply reply =
      post(R"({"model":"fast","messages":[{"role":"user","content":"hi"}],"tool_choice":"auto"})");
  EXPECT_EQ(reply.status, 200);
  // Compared as a whole string, so the order of the fields, the empty `content` beside the tool
  // calls and the absence of `created` are all fixed by this expectation.
  EXPECT_EQ(
      reply.body,
      R"({"id":"cmpl-1","object":"chat.completion","model":"gpt-4o-2024-08-06","choices":[{"index":0,"message":{"role":"assistant","content":"","reasoning_content":"hmm","tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})");
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-provider-1");
  // The client's own gateway key must not travel on to the provider; the whole raw head is
  // searched, not just the authorization header.
  EXPECT_EQ(requests[0].raw_head.find(key_), std::string::npos);
  EXPECT_THAT(requests[0].body, ::testing::HasSubstr(R"("model":"gpt-4o")"));
  // The client did send tool_choice. It is accepted without an error but not passed on to the
  // provider.
  EXPECT_THAT(requests[0].body, ::testing::Not(::testing::HasSubstr("tool_choice")));

  auto rows = logs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key_name, "cli");
  EXPECT_EQ(rows[0].method, "POST");
  EXPECT_EQ(rows[0].path, "/v1/chat/completions");
  EXPECT_EQ(rows[0].model, "gpt-4o");
  EXPECT_EQ(rows[0].status_code, 200);
  EXPECT_EQ(rows[0].request_tokens, 5);
  EXPECT_EQ(rows[0].response_tokens, 7);
  EXPECT_EQ(rows[0].error_message, std::nullopt);
  EXPECT_EQ(usage().requests, 1);
  // The usage total is the sum of both directions, 5 + 7 = 12, while the log row above stores them
  // apart.
  EXPECT_EQ(usage().tokens, 12);
}

// What the route keeps between requests (the gateway key, the providers and
// their keys) is dropped by any write through the application's pool: each
// change below reaches the very next request.
TEST_F(ChatRouteTest, AChangeOfKeysReachesTheNextRequest) {
  Upstream upstream([](FakeConnection& c, const RecordedRequest&, int) {
    answer_json(c, completion_json("hi"));
  });
  const std::string provider = testing::add_test_provider(
      pool(), {"My OpenAI", upstream.host(), "sk-provider-1", {{"gpt-4o"}}});
  const std::string body = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";
  // Reads the last recorded request, so it has to be called right after the post it is meant for.
  // A post that is refused before the provider call leaves the previous value in place.
  const auto authorization_seen = [&] {
    auto requests = upstream.requests();
    return requests.empty() ? std::string() : std::string(*requests.back().header("authorization"));
  };
  ASSERT_EQ(post(body).status, 200);
  ASSERT_EQ(post(body).status, 200);  // served from what was kept
  EXPECT_EQ(authorization_seen(), "Bearer sk-provider-1");

  auto provider_keys = core::list_provider_keys(pool(), provider);
  ASSERT_TRUE(provider_keys && provider_keys->size() == 1u);
  const std::string provider_key = (*provider_keys)[0].id;
  // The record is changed in place, under the same id, and the secret is stored encrypted with the
  // test master key, which the gateway must share to read it. The last argument is the new key's
  // first six characters.
  ASSERT_TRUE(core::update_provider_key_record(
      pool(), provider_key, *core::encrypt_secret("sk-provider-2", *testing::test_master_key()),
      "sk-pro"));
  EXPECT_EQ(post(body).status, 200);
  EXPECT_EQ(authorization_seen(), "Bearer sk-provider-2");

  // With its one key disabled the provider stays known, so the answer is 502 with a key error and
  // not 404, and no request goes out.
  ASSERT_TRUE(core::set_provider_key_enabled(pool(), provider_key, false));
  CurlReply reply = post(body);
  EXPECT_EQ(reply.status, 502);
  EXPECT_THAT(reply.body, ::testing::HasSubstr("No active API key for provider 'My OpenAI'"));
  ASSERT_TRUE(core::set_provider_key_enabled(pool(), provider_key, true));
  EXPECT_EQ(post(body).status, 200);

  auto keys = core::list_gateway_keys(pool());
  ASSERT_TRUE(keys && keys->size() == 1u);
  // Now the other kind of key: the one the client authenticates with. Disabled or deleted, it ends
  // the request with 401 before a provider comes into play.
  ASSERT_TRUE(core::toggle_gateway_key(pool(), (*keys)[0].id, false));
  reply = post(body);
  EXPECT_EQ(reply.status, 401);
  EXPECT_THAT(reply.body, ::testing::HasSubstr("Invalid or disabled API key"));
  ASSERT_TRUE(core::toggle_gateway_key(pool(), (*keys)[0].id, true));
  EXPECT_EQ(post(body).status, 200);
  ASSERT_TRUE(core::delete_gateway_key(pool(), (*keys)[0].id));
  EXPECT_EQ(post(body).status, 401);
  // Eight posts were made, and three of them stopped inside the gateway: the 502 for the disabled
  // provider key and the two 401s. That leaves five that reached the upstream.
  EXPECT_EQ(upstream.requests().size(), 5u);
}

// Goes through the life of a failed upstream: tried first, failed over, skipped while it cools
// down, then asked again once the cool-down is cleared and auto routing is off.
TEST_F(ChatRouteTest, RetryableFailureFailsOverAndCoolsTheUpstreamDown) {
  Upstream down([](FakeConnection& c, const RecordedRequest&, int) {
    answer_json(c, R"({"error":{"message":"busy"}})", 503);
  });
  Upstream up([](FakeConnection& c, const RecordedRequest&, int) {
    answer_json(c, completion_json("from b"));
  });
  const std::string a = testing::add_test_provider(pool(), {"A", down.host(), "sk-a", {{"m"}}});
  const std::string b = testing::add_test_provider(pool(), {"B", up.host(), "sk-b", {{"m"}}});
  // Without a set order the healthy upstream could be tried first, and the failure this test is
  // about would not occur.
  testing::order_test_providers(pool(), {a, b});
  testing::set_auto_routing(pool(), true);
  // The cool-down record is reached without a pool or a gateway: it lives outside the fixture, in
  // the process, under provider id and model. Tests that cause a failure therefore clear it
  // themselves.
  clear_upstream_failure(a, "m");

  // The capture has to start before the post, since the warning is written while the request is
  // being served.
  tarsk::testing::LogCapture log(base::log::Level::Warn);
  CurlReply first = post(R"({"model":"m","messages":[]})");
  EXPECT_EQ(first.status, 200);
  EXPECT_THAT(first.body, ::testing::HasSubstr("from b"));
  EXPECT_THAT(
      log.text(),
      ::testing::HasSubstr(
          "gateway auto-route attempt failed; trying next attempt=1 provider=\"A\" model=\"m\""));
  EXPECT_EQ(down.requests().size(), 1u);
  // Within the cool-down the failed upstream is skipped.
  EXPECT_EQ(post(R"({"model":"m","messages":[]})").status, 200);
  // Still one request here against two at the other upstream: the second post went straight to B.
  EXPECT_EQ(down.requests().size(), 1u);
  EXPECT_EQ(up.requests().size(), 2u);
  EXPECT_EQ(logs().size(), 2u);  // the two successes; the failed attempt left none
  // Cleared so that the next request really meets A again and its failure is a fresh one, not a
  // leftover of the cool-down.
  clear_upstream_failure(a, "m");

  // Without auto routing the same failure is answered at once.
  testing::set_auto_routing(pool(), false);
  // The upstream's 503 is not passed through as it is: the client gets 502 with an `api_error`
  // body whose message depends on the upstream's text, so just its start and end are compared.
  CurlReply refused = post(R"({"model":"m","messages":[]})");
  EXPECT_EQ(refused.status, 502);
  EXPECT_THAT(refused.body, ::testing::StartsWith(R"({"error":{"message":")"));
  EXPECT_THAT(refused.body, ::testing::EndsWith(R"(","type":"api_error"}})"));
  const auto rows = logs();  // rows of one second come in no set order
  // Two successes from before plus this refusal: a failure that is answered to the client leaves a
  // row, unlike one that was failed over.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const auto& row) { return row.status_code == 502; }),
            1);
  clear_upstream_failure(a, "m");
}

TEST_F(ChatRouteTest, AnUpstreamThatClosesUnansweredIsFailedOverNotAskedTwice) {
  // The first upstream answers once, then closes its kept connection on the
  // next request without a byte: that POST is not sent again on a fresh
  // connection, and the call moves on to the second upstream.
  Upstream flaky([](FakeConnection& c, const RecordedRequest&, int index) {
    // Index 0 is the pinned request that sets up the kept connection; index 1 is the auto-routed
    // one, which was read in full before the close.
    if (index == 0) return answer_json(c, completion_json("from a"));
    c.close();
  });
  Upstream up([](FakeConnection& c, const RecordedRequest&, int) {
    answer_json(c, completion_json("from b"));
  });
  const std::string a = testing::add_test_provider(pool(), {"A", flaky.host(), "sk-a", {{"m"}}});
  const std::string b = testing::add_test_provider(pool(), {"B", up.host(), "sk-b", {{"m"}}});
  testing::order_test_providers(pool(), {a, b});
  testing::set_auto_routing(pool(), true);
  clear_upstream_failure(a, "m");
  // The "a/" prefix pins the provider by the slug of its name "A", so this request reaches the
  // first upstream whatever the routing would choose, and leaves a connection open for reuse.
  EXPECT_THAT(post(R"({"model":"a/m","messages":[]})").body, ::testing::HasSubstr("from a"));

  tarsk::testing::LogCapture log(base::log::Level::Warn);
  CurlReply reply = post(R"({"model":"m","messages":[]})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(reply.body, ::testing::HasSubstr("from b"));
  // The wording matters beyond the log: "empty reply from server" is one of the retry markers, and
  // it is what lets the call move on to B.
  EXPECT_THAT(log.text(), ::testing::HasSubstr("Empty reply from server"));
  // One answered and one closed. A silent resend of the POST would show up as a third request
  // here, and a provider might then run and bill the same prompt twice.
  EXPECT_EQ(flaky.requests().size(), 2u);
  EXPECT_EQ(up.requests().size(), 1u);
  clear_upstream_failure(a, "m");
}

// Follows a provider's secrets through three ways out of the gateway: the body of the answer, the
// stored error message and the failover warning in the log.
TEST_F(ChatRouteTest, AnEchoedKeyIsBlankedInTheAnswerAndTheLog) {
  // The upstream quotes the key and the provider's organisation (a custom
  // header's value), in a whole answer and in a stream's refusal.
  Upstream echo([](FakeConnection& c, const RecordedRequest& request, int) {
    // substr(7) drops "Bearer ", which is seven characters long, so the message quotes the bare
    // key. The header's value follows after " for ", which gives the "[REDACTED] for [REDACTED]"
    // expected below.
    answer_json(c,
                R"({"error":{"message":"Incorrect API key provided: )" +
                    request.header("authorization").value_or("").substr(7) + " for " +
                    request.header("openai-organization").value_or("") + R"("}})",
                401);
  });
  Upstream other(
      [](FakeConnection& c, const RecordedRequest&, int) { answer_json(c, completion_json("x")); });
  // The last field holds extra headers as JSON. Their values count as secrets too, so the
  // organisation must be blanked just like the key.
  const std::string a =
      testing::add_test_provider(pool(), {"A",
                                          echo.host(),
                                          "sk-secret-123456789",
                                          {{"m"}},
                                          "openai",
                                          true,
                                          R"({"OpenAI-Organization":"org-chat-secret"})"});
  const std::string b = testing::add_test_provider(pool(), {"B", other.host(), "sk-b", {{"m"}}});
  testing::order_test_providers(pool(), {a, b});
  testing::set_auto_routing(pool(), true);
  // The whole call is unpinned and could fail over, but a 401 is not retryable, so it ends as 502.
  // The stream is pinned to A, so it is answered with 200 at once and the refusal arrives as an
  // event inside it.
  const struct {
    std::string body;
    int status;  // a stream has begun when the upstream's refusal comes
  } cases[] = {{R"({"model":"m","messages":[]})", 502},
               {R"({"model":"a/m","messages":[],"stream":true})", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Rows pile up over the cases, so each case is checked by the one row it adds.
    const std::size_t before = logs().size();
    CurlReply reply = post(c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_THAT(reply.body, ::testing::HasSubstr("401"));
    EXPECT_THAT(reply.body, ::testing::HasSubstr("[REDACTED] for [REDACTED]"));
    for (std::string_view secret : {"sk-secret-123456789", "org-chat-secret"}) {
      EXPECT_EQ(reply.body.find(secret), std::string::npos) << reply.body;
    }
    auto rows = logs();
    ASSERT_EQ(rows.size(), before + 1);
    // Checks the rows of earlier cases again as well, which works because both cases end in the
    // same upstream error.
    for (const auto& row : rows) {
      ASSERT_TRUE(row.error_message);
      EXPECT_THAT(*row.error_message, ::testing::HasSubstr("[REDACTED] for [REDACTED]"));
      for (std::string_view secret : {"sk-secret-123456789", "org-chat-secret"}) {
        EXPECT_EQ(row.error_message->find(secret), std::string::npos) << *row.error_message;
      }
    }
    clear_upstream_failure(a, "m");
  }
  EXPECT_EQ(echo.requests().size(), 2u);
  EXPECT_TRUE(other.requests().empty());  // not retryable: the second upstream is not tried

  // Retryable (a 429 quoting the key): the failover's warning is blanked too.
  Upstream limited([](FakeConnection& c, const RecordedRequest& request, int) {
    answer_json(c,
                R"({"error":{"message":"Rate limit for key )" +
                    request.header("authorization").value_or("").substr(7) + R"("}})",
                429);
  });
  // A new model name, "n", keeps A and B out of the choice: just D and E offer it, in that order.
  const std::string d =
      testing::add_test_provider(pool(), {"D", limited.host(), "sk-limited-987654321", {{"n"}}});
  const std::string e = testing::add_test_provider(pool(), {"E", other.host(), "sk-e", {{"n"}}});
  testing::order_test_providers(pool(), {d, e});
  tarsk::testing::LogCapture log(base::log::Level::Warn);
  // The client sees nothing of the failure, since E answers. The warning in the log is the one
  // place left where D's key could show.
  EXPECT_EQ(post(R"({"model":"n","messages":[]})").status, 200);
  EXPECT_THAT(log.text(), ::testing::HasSubstr("gateway auto-route attempt failed; trying next"));
  EXPECT_EQ(log.text().find("sk-limited-987654321"), std::string::npos) << log.text();
  clear_upstream_failure(d, "n");
}

// Separates two kinds of failure: a model that is known but has no usable key (502) and a model or
// slug that cannot be resolved (404). Neither contacts an upstream or leaves a log row.
TEST_F(ChatRouteTest, KeyProblemsAndUnknownModels) {
  Upstream up(
      [](FakeConnection& c, const RecordedRequest&, int) { answer_json(c, completion_json("x")); });
  const std::string a = testing::add_test_provider(pool(), {"Keyless", up.host(), "", {{"m"}}});
  const std::string b =
      testing::add_test_provider(pool(), {"Also Keyless", up.host(), "", {{"m"}}});
  testing::add_test_provider(pool(), {"Claude", up.host(), "sk-c", {{"m"}}, "anthropic"});
  testing::set_auto_routing(pool(), true);
  CurlReply both = post(R"({"model":"m","messages":[]})");
  EXPECT_EQ(both.status, 502);
  // The expected text stops at the opening quote because no provider order is set here, so either
  // keyless provider may be the one named in the last error.
  EXPECT_THAT(both.body, ::testing::HasSubstr("No active API key for provider '"));
  struct Case {
    std::string model;
    std::string message;
  } cases[] = {
      {"nope", "Model 'nope' not found"},
      {"keyless/nope", "Model 'nope' not found on provider 'keyless'"},
      {"claude/m", "Model 'claude/m' not found"},  // an anthropic provider gets no slug here
  };
  // The last two cases differ by slug. "keyless" is a known one, so the message names the provider
  // and the bare model; "claude" is unknown, so the whole "claude/m" is taken as the model's name.
  for (const Case& c : cases) {
    CurlReply reply = post(R"({"model":")" + c.model + R"(","messages":[]})");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"error":{"message":")" + c.message + R"(","type":"api_error"}})");
  }
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(up.requests().empty());
  clear_upstream_failure(a, "m");
  clear_upstream_failure(b, "m");
}

// These refusals come as plain text, not in the JSON error shape of the route's own failures. No
// provider is set up, since the requests are turned away before a model is looked for.
TEST_F(ChatRouteTest, RequestsRefusedBeforeTheHandler) {
  // The two large bodies sit on either side of the 2 MiB limit: 2,097,153 bytes are refused unread
  // with 413, while exactly 2,097,152 pass the limit and fail in the parser. They are all spaces,
  // so the parser runs to the end and reports that very column. The accepted content types include
  // one with a charset and one ending in "+json".
  struct Case {
    std::string body;
    std::string content_type;
    int status;
    std::string text;
  } cases[] = {
      {R"({"model":"m","messages":[]})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"", "application/json; charset=utf-8", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"messages":[]})", "application/problem+json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 "
       "column 15"},
      {R"({"model":"m","messages":[{"role":5}]})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: messages[0].role: invalid type: "
       "integer `5`, expected a string at line 1 column 34"},
      {std::string(2'097'153, ' '), "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {std::string(2'097'152, ' '), "application/json", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column "
       "2097152"},
  };
  for (const Case& c : cases) {
    // Traces the status and not the body, which would put 2 MiB of spaces into a failure's output.
    SCOPED_TRACE(c.status);
    CurlReply reply = post(c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.text);
  }
  EXPECT_TRUE(logs().empty());
}

// The upstream spreads the end of its answer over three events: the finish reason comes with the
// last text, the usage follows in an event without choices, then [DONE]. The gateway gathers the
// first two into one final chunk of its own with an empty delta.
TEST_F(ChatRouteTest, StreamRelaysChunksThenTheFinalChunkAndDone) {
  Upstream upstream([](FakeConnection& c, const RecordedRequest&, int) {
    c.write_chunked_head(200, {{"Content-Type", std::string(kEventStream)}});
    c.write_sse(R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})");
    c.write_sse(R"({"choices":[{"index":0,"delta":{"reasoning_content":"think"}}]})");
    c.write_sse(
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}}]})");
    c.write_sse(R"({"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"length"}]})");
    c.write_sse(
        R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})");
    c.write_sse("[DONE]");
    c.end_chunks();
  });
  testing::add_test_provider(pool(), {"P", upstream.host(), "sk-p", {{"gpt-4o", {"alias"}}}});
  CurlReply reply = post(R"({"model":"p/alias","messages":[],"stream":true})");
  EXPECT_EQ(reply.status, 200);
  // The frame around each delta is the gateway's: a fixed id, and the model resolved from
  // "p/alias", since the upstream's events name neither.
  const std::string head =
      R"(data: {"id":"chatcmpl-gateway","object":"chat.completion.chunk","model":"gpt-4o","choices":[{"index":0,"delta":)";
  const std::string tail = R"(,"finish_reason":null}]})"
                           "\n\n";
  // The first chunk names the role, as the OpenAI API's does; no later one.
  EXPECT_THAT(reply.body,
              ::testing::StartsWith(head + R"({"role":"assistant","content":"Hel"})" + tail));
  EXPECT_EQ(reply.body.find("role", 1), reply.body.find("role"));
  EXPECT_THAT(reply.body, ::testing::HasSubstr(head + R"({"reasoning_content":"think"})" + tail));
  EXPECT_THAT(
      reply.body,
      ::testing::HasSubstr(
          head +
          R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]})" +
          tail));
  // "length" came from the upstream with the text "lo" but is reported here, together with the
  // usage, and the stream closes with the gateway's own [DONE].
  EXPECT_THAT(
      reply.body,
      ::testing::EndsWith(
          R"(data: {"id":"chatcmpl-gateway","object":"chat.completion.chunk","model":"gpt-4o","choices":[{"index":0,"delta":{},"finish_reason":"length"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})"
          "\n\ndata: [DONE]\n\n"));
  auto rows = logs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status_code, 200);
  EXPECT_EQ(rows[0].request_tokens, 3);
  EXPECT_EQ(usage().tokens, 7);
}

// The upstream closes its chunked body properly but sends neither a finish reason nor [DONE]. A
// clean end of transfer is thus not enough: the stream counts as cut.
TEST_F(ChatRouteTest, CutStreamEndsWithOneErrorEventAndBothRows) {
  Upstream upstream([](FakeConnection& c, const RecordedRequest&, int) {
    c.write_chunked_head(200, {{"Content-Type", std::string(kEventStream)}});
    c.write_sse(
        R"({"choices":[{"index":0,"delta":{"content":"a"}}],"usage":{"prompt_tokens":2,"completion_tokens":1,"total_tokens":3}})");
    c.end_chunks();
  });
  testing::add_test_provider(pool(), {"P", upstream.host(), "sk-p", {{"m"}}});
  CurlReply reply = post(R"({"model":"m","messages":[],"stream":true})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(reply.body, ::testing::EndsWith("data: {\"error\":{\"message\":\"Stream ended "
                                              "without a protocol terminal event\"}}\n\n"));
  // Without [DONE] a client cannot take the partial text for a complete answer.
  EXPECT_EQ(reply.body.find("[DONE]"), std::string::npos);
  auto rows = logs();
  ASSERT_EQ(rows.size(), 1u);
  // The client had its 200 before the cut, so the failure can be told in two places: the error
  // event and this row, which stores 502.
  EXPECT_EQ(rows[0].status_code, 502);
  EXPECT_EQ(rows[0].error_message, "Stream ended without a protocol terminal event");
  EXPECT_EQ(usage().requests, 1);
  // The tokens reported before the cut, 2 + 1 = 3, are still counted.
  EXPECT_EQ(usage().tokens, 3);
}

// With no content chunk before it, the final chunk is also the first, so it has to carry the role.
// The upstream sent no usage, which is reported as zeros and not left out.
TEST_F(ChatRouteTest, AStreamWithoutContentNamesTheRoleInItsFinalChunk) {
  Upstream upstream([](FakeConnection& c, const RecordedRequest&, int) {
    c.write_chunked_head(200, {{"Content-Type", std::string(kEventStream)}});
    c.write_sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
    c.write_sse("[DONE]");
    c.end_chunks();
  });
  testing::add_test_provider(pool(), {"P", upstream.host(), "sk-p", {{"m"}}});
  CurlReply reply = post(R"({"model":"m","messages":[],"stream":true})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.body,
      R"(data: {"id":"chatcmpl-gateway","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":"stop"}],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"
      "\n\ndata: [DONE]\n\n");
}

// The word "overloaded" in the error is a retry marker. As the first item is awaited before the
// client is answered, A's failure leaves no trace in the stream: the client gets a single 200, and
// B's first chunk still carries the role.
TEST_F(ChatRouteTest, StreamFailsOverOnARetryableFirstError) {
  Upstream down([](FakeConnection& c, const RecordedRequest&, int) {
    answer_json(c, R"({"error":{"message":"overloaded"}})", 529);
  });
  Upstream up([](FakeConnection& c, const RecordedRequest&, int) {
    c.write_chunked_head(200, {{"Content-Type", std::string(kEventStream)}});
    c.write_sse(R"({"choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":"stop"}]})");
    c.write_sse("[DONE]");
    c.end_chunks();
  });
  const std::string a = testing::add_test_provider(pool(), {"A", down.host(), "sk-a", {{"m"}}});
  const std::string b = testing::add_test_provider(pool(), {"B", up.host(), "sk-b", {{"m"}}});
  testing::order_test_providers(pool(), {a, b});
  testing::set_auto_routing(pool(), true);
  tarsk::testing::LogCapture log(base::log::Level::Warn);
  CurlReply reply = post(R"({"model":"m","messages":[],"stream":true})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(reply.body, ::testing::HasSubstr(R"({"role":"assistant","content":"ok"})"));
  EXPECT_THAT(reply.body, ::testing::EndsWith("data: [DONE]\n\n"));
  EXPECT_THAT(log.text(),
              ::testing::HasSubstr("gateway auto-route stream attempt failed; trying next"));
  clear_upstream_failure(a, "m");
}

TEST_F(ChatRouteTest, AClientThatStopsReadingStopsTheProviderReads) {
  // The upstream would send 256 MiB; the relay waits at its 32 events once
  // the client stops reading, the adapter's stream and the transfer fill
  // behind it, and the upstream's writes block far short of that.
  std::atomic<std::uint64_t> written{0};
  tarsk::testing::Signal upstream_done;
  Upstream upstream([&](FakeConnection& c, const RecordedRequest&, int) {
    c.write_chunked_head(200, {{"Content-Type", std::string(kEventStream)}});
    const std::string event =
        R"({"choices":[{"index":0,"delta":{"content":")" + std::string(1000, 'x') + R"("}}]})";
    // 256 × 1024 events with 1,000 bytes of text each, plus the JSON around them, come to a little
    // over 256 MiB. A failed write ends the loop early, and the signal after it is given either
    // way.
    for (int i = 0; i < 256 * 1024; ++i) {
      if (!c.write_sse(event)) break;
      written += event.size();
    }
    upstream_done.notify();
  });
  testing::add_test_provider(pool(), {"P", upstream.host(), "sk-p", {{"m"}}});
  // A raw connection in place of curl, because the test has to stop reading in the middle of an
  // answer and later drop the connection at a chosen moment.
  auto client = platform::RawHttpConnection::open(gateway_->port());
  ASSERT_TRUE(client);
  const std::string body = R"({"model":"m","messages":[],"stream":true})";
  ASSERT_TRUE((*client)->write(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body));
  // The last read on this connection. From here on the client stays connected but takes nothing
  // more, and the pressure builds up back to the upstream.
  auto head = (*client)->read_reply(std::chrono::seconds(60), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Wait until the upstream makes no more progress (or is done).
  std::uint64_t seen = 0;
  for (int round = 0; round < 120 && !upstream_done.is_set(); ++round) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t now = written.load();
    // Two equal counts one second apart mean that the upstream is stuck. The test for more than 0
    // keeps an upstream that has not begun yet from being taken for a stuck one.
    if (now > 0 && now == seen) break;
    seen = now;
  }
  // Not being done shows that the upstream still hangs in a write, and the bound below, 64 MiB, is
  // a quarter of what it would send. It leaves room for socket buffers, whose size depends on the
  // system.
  EXPECT_FALSE(upstream_done.is_set());
  EXPECT_LT(written.load(), std::uint64_t{64} << 20);
  // The client goes: the relay notices, stops reading and writes its rows.
  client->reset();
  // Closing the client frees the chain from the other end: the gateway gives up the provider call,
  // the upstream's blocked write fails, its loop breaks and the signal comes.
  ASSERT_TRUE(upstream_done.wait(std::chrono::seconds(60)));
  // The row is written after the client has gone, with no answer to wait for, so the test polls
  // for it: 600 rounds of 100 ms, at most about a minute.
  for (int i = 0; i < 600 && logs().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto rows = logs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status_code, 200);
  // Left before its end: the status it was answered with, and why it ended.
  EXPECT_EQ(rows[0].error_message, "The client went away");
}

// ---- the official openai SDK as the client

class OpenAiSdkTest : public ChatRouteTest {
 protected:
  // What the SDK read in `mode`, from its "RESULT " line (the compact JSON).
  std::string sdk(const std::string& mode) {
    // Runs the client script against this fixture's gateway with its key. The tests compare the
    // returned line as text, so the order of its fields counts.
    return testing::sdk_result("openai_gateway_client.cjs", mode, gateway_->port(), key_, "/v1");
  }
};

// An HTTP/2 provider that refuses two streams of every three unprocessed:
// each of 64 streams the SDK opens at once is sent again until it is
// served, and all of them end whole.
TEST_F(OpenAiSdkTest, StreamsTheProviderRefusesAreSentAgainUntilServed) {
  tarsk::testing::TlsUpstream upstream({"--h2", "--max-streams", "10", "--refuse-often"});
  testing::add_test_provider(pool(), {"H2", upstream.url("/v1"), "sk-h2", {{"gpt-4o"}}});
  EXPECT_EQ(sdk("streams"), R"({"finished":64,"failures":[]})");
  // Two refusals for each stream served would be about 128 for the 64 streams. The test asks for
  // half of that, enough to show that resending took place without depending on the exact pattern.
  EXPECT_GE(upstream.count("refused"), 64);
}

// One upstream plays both providers and picks its answer by what the request's body holds. The
// search for "stream":true relies on the gateway writing its JSON without spaces.
TEST_F(OpenAiSdkTest, WholeStreamedToolsAndModelList) {
  Upstream upstream([](FakeConnection& c, const RecordedRequest& request, int) {
    if (request.body.find(R"("stream":true)") != std::string::npos) {
      c.write_chunked_head(200, {{"Content-Type", std::string(kEventStream)}});
      c.write_sse(R"({"choices":[{"index":0,"delta":{"content":"Sunny"}}]})");
      c.write_sse(
          R"({"choices":[{"index":0,"delta":{"content":" and mild"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})");
      c.write_sse("[DONE]");
      c.end_chunks();
    } else if (request.body.find("get_weather") != std::string::npos) {
      // The `content` is null here, as OpenAI sends it beside tool calls. The SDK reads an empty
      // string below, because the gateway writes the field as text.
      answer_json(
          c,
          R"({"id":"cmpl-t","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_9","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
    } else {
      answer_json(c, completion_json("Sunny"));
    }
  });
  testing::add_test_provider(pool(), {"Main", upstream.host(), "sk-main", {{"gpt-4o"}}});
  testing::add_test_provider(pool(), {"Spare", upstream.host(), "sk-spare", {{"gpt-4o"}}});

  EXPECT_EQ(
      sdk("whole"),
      R"({"id":"cmpl-1","model":"gpt-4o-2024-08-06","choice":{"index":0,"message":{"role":"assistant","content":"Sunny"},"finish_reason":"stop"},"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})");
  EXPECT_EQ(
      sdk("tools"),
      R"({"choice":{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"call_9","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}]},"finish_reason":"tool_calls"}})");
  // Three chunks from two upstream events with text: the gateway adds its final chunk, which
  // carries the finish reason and the usage.
  EXPECT_EQ(
      sdk("stream"),
      R"({"chunks":3,"text":"Sunny and mild","finish_reason":"stop","usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})");
  // Switched on after the chat calls and just for the list: the shared model then has one entry
  // for routing, next to one pinned entry per provider under its slug.
  testing::set_auto_routing(pool(), true);
  EXPECT_EQ(sdk("models"), R"({"ids":["gpt-4o@tarsk","main/gpt-4o@Main","spare/gpt-4o@Spare"]})");

  // Traffic shows in the rows: three answered requests.
  EXPECT_EQ(logs().size(), 3u);
  EXPECT_EQ(usage().requests, 3);
}

// Covers two helpers: one that builds the final message from a plain stream, and one that runs a
// tool and sends its result back in a second request.
TEST_F(OpenAiSdkTest, StreamHelpersBuildTheMessageFromTheGatewayStream) {
  // The SDK's stream helpers put the message together from the deltas, and
  // refuse one without a role ("missing role for choice 0").
  Upstream upstream([](FakeConnection& c, const RecordedRequest& request, int) {
    c.write_chunked_head(200, {{"Content-Type", std::string(kEventStream)}});
    // The order of the branches matters. The follow-up request carries the tool's result and still
    // names get_weather, so it has to be recognised first, or the upstream would ask for the tool
    // again.
    if (request.body.find(R"("role":"tool")") != std::string::npos) {
      c.write_sse(R"({"choices":[{"index":0,"delta":{"content":"It is sunny in Oslo"}}]})");
      c.write_sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
    } else if (request.body.find("get_weather") != std::string::npos) {
      // The tool call comes in two parts, as real providers send it: first the id and name with
      // empty arguments, then the arguments alone. The shared index 0 is what lets the client join
      // them.
      c.write_sse(
          R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_9","type":"function","function":{"name":"get_weather","arguments":""}}]}}]})");
      c.write_sse(
          R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":\"Oslo\"}"}}]}}]})");
      c.write_sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
    } else {
      c.write_sse(R"({"choices":[{"index":0,"delta":{"content":"Sunny"}}]})");
      c.write_sse(
          R"({"choices":[{"index":0,"delta":{"content":" and mild"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})");
    }
    c.write_sse("[DONE]");
    c.end_chunks();
  });
  testing::add_test_provider(pool(), {"Main", upstream.host(), "sk-main", {{"gpt-4o"}}});

  EXPECT_EQ(
      sdk("stream-final"),
      R"({"choice":{"message":{"role":"assistant","content":"Sunny and mild","refusal":null,"parsed":null},"finish_reason":"stop","index":0,"logprobs":null},"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})");
  EXPECT_EQ(sdk("run-tools"),
            R"({"content":"It is sunny in Oslo","roles":["user","assistant","tool","assistant"]})");
  // The runner sent the tool's result back with the call it answers.
  const auto seen = upstream.requests();
  // One request from "stream-final" and two from "run-tools", so index 2 is the follow-up with the
  // tool's result.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[2].body, ::testing::HasSubstr(R"("tool_call_id":"call_9")"));
  // The capital S matters: the upstream's own closing text says "sunny in Oslo", so this match can
  // only come from the tool's result.
  EXPECT_THAT(seen[2].body, ::testing::HasSubstr("Sunny in Oslo"));
}

// An error before the answer becomes an HTTP status the SDK can report, 502 for the upstream's
// 400. An error after the first delta can no longer change the 200, so it has to reach the SDK as
// an event in the stream.
TEST_F(OpenAiSdkTest, ErrorsReachTheSdk) {
  Upstream upstream([](FakeConnection& c, const RecordedRequest& request, int) {
    if (request.body.find(R"("stream":true)") != std::string::npos) {
      c.write_chunked_head(200, {{"Content-Type", std::string(kEventStream)}});
      c.write_sse(R"({"choices":[{"index":0,"delta":{"content":"par"}}]})");
      c.write_sse(R"({"error":{"message":"upstream exploded","type":"server_error"}})");
      c.end_chunks();
      return;
    }
    answer_json(c, R"({"error":{"message":"bad request"}})", 400);
  });
  testing::add_test_provider(pool(), {"Main", upstream.host(), "sk-main", {{"gpt-4o"}}});
  const std::string error = sdk("error");
  EXPECT_THAT(error, ::testing::StartsWith(R"({"status":502,"message":"502 )"));
  EXPECT_THAT(error, ::testing::EndsWith(R"(","type":"api_error"})"));
  EXPECT_THAT(sdk("stream-error"), ::testing::HasSubstr("upstream exploded"));
}

// The upstream quotes the key it was sent in its answer's text: whole (as
// it is and JSON-escaped) and streamed one delta per byte of the key, as
// the SDK joins the deltas. A stand-in key that is a common word
// ("lm-studio", which a local server documents) is no credential: an answer
// that names it comes as it was written.
TEST_F(OpenAiSdkTest, TheProvidersKeyNeverReachesTheSdkInAnAnswersText) {
  Upstream upstream([](FakeConnection& c, const RecordedRequest& request, int) {
    // Takes the key from the request itself, without "Bearer ", so the same script serves both
    // keys this test uses.
    const std::string key = request.header("authorization").value_or("").substr(7);
    if (request.body.find(R"("stream":true)") == std::string::npos) {
      std::string escaped;
      for (char b : key) escaped += b == '-' ? std::string(R"(\u002d)") : std::string(1, b);
      return answer_json(c, completion_json("Key: " + key + " or " + escaped));
    }
    c.write_chunked_head(200, {{"Content-Type", std::string(kEventStream)}});
    c.write_sse(R"({"choices":[{"index":0,"delta":{"content":"Key: "}}]})");
    // No single delta holds more than one character of the key, so looking at each chunk alone
    // finds nothing. The relay has to match over the chunks' borders before it lets the text go.
    for (char b : key) {
      c.write_sse(R"({"choices":[{"index":0,"delta":{"content":")" + std::string(1, b) +
                  R"("}}]})");
    }
    c.write_sse(R"({"choices":[{"index":0,"delta":{"content":" ok"},"finish_reason":"stop"}]})");
    c.write_sse("[DONE]");
    c.end_chunks();
  });
  const std::string provider = testing::add_test_provider(
      pool(), {"Main", upstream.host(), "sk-proj-Abc123Xyz789", {{"gpt-4o"}}});
  // Cuts the answer's text out of either result: "whole" has it after "content":" (11 characters),
  // "stream" after "text":" (8 characters). It reads up to the next quote, so the text itself may
  // not hold one.
  const auto text_of = [](const std::string& result) {
    const auto at = result.find(R"("content":")");
    const auto text_at = result.find(R"("text":")");
    const std::size_t from = at != std::string::npos ? at + 11 : text_at + 8;
    return result.substr(from, result.find('"', from) - from);
  };
  EXPECT_EQ(text_of(sdk("whole")), "Key: [REDACTED] or [REDACTED]");
  EXPECT_EQ(text_of(sdk("stream")), "Key: [REDACTED] ok");

  auto keys = core::list_provider_keys(pool(), provider);
  ASSERT_TRUE(keys && keys->size() == 1u);
  // The new key works for the next request without a restart, as the write goes through the
  // application's pool.
  ASSERT_TRUE(core::update_provider_key_record(
      pool(), (*keys)[0].id, *core::encrypt_secret("lm-studio", *testing::test_master_key()),
      "lm-stu"));
  EXPECT_EQ(text_of(sdk("whole")), "Key: lm-studio or lm-studio");
  // The bytes of "lm-studio" came one by one here too. The joined text must be complete: whatever
  // is held back while looking for a key has to be released in order.
  EXPECT_EQ(text_of(sdk("stream")), "Key: lm-studio ok");
}

}  // namespace
}  // namespace tarsk::gateway
