// The native routes end to end: curl against a real gateway listener, the
// providers' side a loopback upstream scripted at the wire level that
// records what it received.

#include "gateway/native/native_passthrough.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "core/repo/gateway/gateway_traffic_repo.hpp"
#include "core/testing/migrated_database.hpp"
#include "gateway/testing/chat_upstreams.hpp"
#include "gateway/testing/native_upstream.hpp"
#include "gateway/testing/test_gateway.hpp"
#include "platform/loopback_http.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_model_services.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tls_upstream.hpp"

namespace tarsk::gateway {
namespace {

using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;
using tarsk::testing::RecordedRequest;
using testing::gzipped;
using ::testing::HasSubstr;
using testing::NativeUpstream;
using ::testing::Not;
using testing::provider_key_sent;

// Answers `body` as JSON, compressed when the request accepts gzip.
void respond_json(FakeConnection& c, const RecordedRequest& request, std::string_view body,
                  int status = 200) {
  if (request.header("accept-encoding").value_or("").find("gzip") != std::string::npos) {
    c.respond(status, gzipped(body),
              {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}});
    return;
  }
  c.respond(status, body, {{"Content-Type", "application/json"}});
}

struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
};

class NativeRouteTest : public core::db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    key_ = testing::create_test_key(pool(), "cli");
    gateway_.emplace(pool());
  }

  // `extra` are further curl arguments (headers); the gateway key goes as a
  // bearer token unless `bearer` is false (the test then sends it in `extra`).
  Reply call(const std::string& method, const std::string& target, const std::string& body,
             const std::vector<std::string>& extra = {}, bool bearer = true) {
    const auto file = tmp_.path() / "body";
    std::ofstream(file, std::ios::binary) << body;
    std::string command = "curl -sN --max-time 60 -X " + method + " -o " +
                          (tmp_.path() / "out").string() + " -D " +
                          (tmp_.path() / "head").string() + " -w '%{http_code}'";
    if (bearer) command += " -H " + tarsk::testing::shell_quote("Authorization: Bearer " + key_);
    for (const auto& arg : extra) command += " -H " + tarsk::testing::shell_quote(arg);
    if (!body.empty()) command += " --data-binary @" + file.string();
    command += " " + tarsk::testing::shell_quote(
                         "http://127.0.0.1:" + std::to_string(gateway_->port()) + target);
    Reply reply;
    reply.status = std::atoi(tarsk::testing::run_command(command).output.c_str());
    std::ifstream in(tmp_.path() / "out", std::ios::binary);
    reply.body.assign(std::istreambuf_iterator<char>(in), {});
    std::ifstream head(tmp_.path() / "head", std::ios::binary);
    reply.headers.assign(std::istreambuf_iterator<char>(head), {});
    return reply;
  }

  std::vector<core::GatewayRequestLogRow> logs() {
    auto rows = core::list_gateway_request_logs(pool(), 100, 0);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<core::GatewayRequestLogRow>{};
  }
  core::GatewayUsageCounts usage() {
    auto totals = core::gateway_usage_totals(pool(), std::nullopt);
    EXPECT_TRUE(totals);
    return totals ? *totals : core::GatewayUsageCounts{};
  }

  tarsk::testing::TempDir tmp_;
  std::string key_;
  std::optional<testing::TestGateway> gateway_;
};

TEST_F(NativeRouteTest, AnthropicWholeAnswerCarriesOnlyTheProviderKey) {
  // The upstream compresses when asked; the gateway does not ask, so that
  // it reads the usage and the client gets the bytes as they were sent.
  NativeUpstream upstream([](FakeConnection& c, const RecordedRequest& request) {
    const std::string body = R"({"id":"msg_1","usage":{"input_tokens":12,"output_tokens":30}})";
    if (request.header("accept-encoding").value_or("").find("gzip") != std::string::npos) {
      c.respond(200, gzipped(body),
                {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}});
      return;
    }
    c.respond(200, body, {{"Content-Type", "application/json"}, {"x-request-id", "r1"}});
  });
  testing::add_test_provider(pool(), {"Claude",
                                      upstream.host() + "/v1/",
                                      "sk-ant-provider",
                                      {{"claude-real", {"sonnet"}}},
                                      "anthropic"});
  const std::string body =
      R"({"max_tokens":5,"model":"sonnet","messages":[{"role":"user","content":"hi"}]})";
  Reply reply =
      call("POST", "/v1/messages?beta=true", body,
           {"Content-Type: application/json", "x-api-key: " + key_, "Accept-Encoding: gzip"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"id":"msg_1","usage":{"input_tokens":12,"output_tokens":30}})");
  EXPECT_THAT(reply.headers, HasSubstr("x-request-id: r1"));

  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(
      requests[0].body,
      R"({"max_tokens":5,"model":"claude-real","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant-provider");
  EXPECT_EQ(requests[0].header_count("x-api-key"), 1u);
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(requests[0].header("accept-encoding"), "identity");
  EXPECT_EQ(requests[0].header_count("accept-encoding"), 1u);
  EXPECT_EQ(requests[0].raw_head.find(key_), std::string::npos);

  auto rows = logs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "/v1/messages");
  EXPECT_EQ(rows[0].model, "claude-real");
  EXPECT_EQ(rows[0].status_code, 200);
  EXPECT_EQ(rows[0].request_tokens, 12);
  EXPECT_EQ(rows[0].response_tokens, 30);
  EXPECT_EQ(usage().requests, 1);

  // The client's own version is kept, with no second one; count-tokens
  // writes its count into the log row but no usage row. The gateway key
  // comes as x-api-key alone, as the Anthropic SDK sends it, and the
  // provider gets only its own key there.
  NativeUpstream counter([](FakeConnection& c, const RecordedRequest&) {
    c.respond(200, R"({"input_tokens":57})", {{"Content-Type", "application/json"}});
  });
  testing::add_test_provider(pool(),
                             {"Counter", counter.host(), "sk-c", {{"counter-model"}}, "anthropic"});
  EXPECT_EQ(call("POST", "/v1/messages/count_tokens", R"({"model":"counter-model"})",
                 {"anthropic-version: 2099-01-01", "x-api-key: " + key_}, false)
                .status,
            200);
  ASSERT_EQ(counter.requests().size(), 1u);
  EXPECT_EQ(counter.requests()[0].header("anthropic-version"), "2099-01-01");
  EXPECT_EQ(counter.requests()[0].header_count("anthropic-version"), 1u);
  EXPECT_EQ(counter.requests()[0].header("x-api-key"), "sk-c");
  EXPECT_EQ(counter.requests()[0].header_count("x-api-key"), 1u);
  EXPECT_EQ(counter.requests()[0].raw_head.find(key_), std::string::npos);
  EXPECT_EQ(usage().requests, 1);
  rows = logs();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].request_tokens == 57 || rows[1].request_tokens == 57);
}

TEST_F(NativeRouteTest, StreamsAreRelayedByteForByteWithTheirUsage) {
  const std::vector<std::string> chunks = {
      "event: message_start\r\ndata: "
      "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":20}}}\r\n\r\n",
      "event: content_block_delta\ndata: "
      "{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"h\xC3",
      "\xA9\"}}\n\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":15}}\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
  NativeUpstream upstream([&](FakeConnection& c, const RecordedRequest&) {
    c.write_chunked_head(200, {{"Content-Type", "text/event-stream; charset=utf-8"}});
    for (const auto& chunk : chunks) c.write_chunk(chunk);
    c.end_chunks();
  });
  testing::add_test_provider(pool(),
                             {"Claude", upstream.host(), "sk-ant", {{"claude-real"}}, "anthropic"});
  Reply reply = call("POST", "/v1/messages", R"({"model":"claude-real","stream":true})");
  EXPECT_EQ(reply.status, 200);
  std::string all;
  for (const auto& chunk : chunks) all += chunk;
  EXPECT_EQ(reply.body, all);
  const auto rows = logs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status_code, 200);
  EXPECT_EQ(rows[0].request_tokens, 20);
  EXPECT_EQ(rows[0].response_tokens, 15);
  EXPECT_EQ(usage().requests, 1);
}

// A client that also puts its gateway key in the query (as a Gemini client
// does, in whatever case) sends it to no provider, on any native route:
// only the provider's own key leaves, and the rest of the query goes as
// sent.
TEST_F(NativeRouteTest, TheGatewayKeyInTheQueryLeavesOnNoRoute) {
  NativeUpstream upstream([](FakeConnection& c, const RecordedRequest&) {
    c.respond(200, R"({"id":"r1"})", {{"Content-Type", "application/json"}});
  });
  testing::add_test_provider(pool(), {"OpenAI", upstream.host(), "sk-o", {{"gpt-real"}}, "openai"});
  testing::add_test_provider(pool(),
                             {"Claude", upstream.host(), "sk-ant", {{"claude-real"}}, "anthropic"});
  testing::add_test_provider(
      pool(), {"Gem", upstream.host(), "AIza-provider", {{"gemini-real"}}, "gemini"});
  const std::string query =
      "?x=1&key=" + key_ + "&KEY=" + key_ + "&Key=" + key_ + "&token=" + key_ + "&y=2";
  const struct {
    const char* path;
    const char* body;
    std::string target;
  } routes[] = {
      {"/v1/responses", R"({"model":"gpt-real","input":"hi"})", "/v1/responses?x=1&y=2"},
      {"/v1/messages", R"({"model":"claude-real","max_tokens":5,"messages":[]})",
       "/v1/messages?x=1&y=2"},
      {"/v1beta/models/gemini-real:generateContent", "{}",
       "/v1beta/models/gemini-real:generateContent?x=1&y=2&key=AIza-provider"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    const std::size_t before = upstream.requests().size();
    Reply reply = call("POST", std::string(route.path) + query, route.body,
                       {"Content-Type: application/json"});
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(upstream.requests().size(), before + 1);
    const RecordedRequest sent = upstream.requests().back();
    EXPECT_EQ(sent.target, route.target);
    EXPECT_EQ(sent.raw_head.find(key_), std::string::npos);
  }
}

TEST_F(NativeRouteTest, GeminiKeyTravelsInTheQueryAndNeverInTexts) {
  NativeUpstream upstream([](FakeConnection& c, const RecordedRequest&) {
    c.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    c.write_chunk(
        "data: {\"usageMetadata\":{\"promptTokenCount\":4,\"candidatesTokenCount\":6}}\r\n\r\n");
    c.write_chunk("data: {\"candidates\":[]}\r\n\r\n");
    c.end_chunks();
  });
  testing::add_test_provider(pool(), {"Gem",
                                      upstream.host() + "/v1beta",
                                      "AIza-provider",
                                      {{"gemini-real", {"flash"}}},
                                      "gemini"});
  Reply reply = call("POST", "/v1beta/models/flash:streamGenerateContent?alt=sse&key=" + key_, "{}",
                     {"x-goog-api-key: " + key_});
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].target,
            "/v1beta/models/gemini-real:streamGenerateContent?alt=sse&key=AIza-provider");
  EXPECT_EQ(upstream.requests()[0].raw_head.find(key_), std::string::npos);
  auto rows = logs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].request_tokens, 4);
  EXPECT_EQ(rows[0].response_tokens, 6);

  // A provider that cannot be reached: 502, and the key in no text.
  testing::add_test_provider(
      pool(), {"Dead", "http://127.0.0.1:1", "AIza-dead-key", {{"dead-model"}}, "gemini"});
  Reply failed = call("POST", "/v1beta/models/dead-model:generateContent", "{}");
  EXPECT_EQ(failed.status, 502);
  EXPECT_THAT(failed.body, Not(HasSubstr("AIza-dead-key")));
  EXPECT_THAT(failed.body, Not(HasSubstr("key=")));
  rows = logs();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    if (row.status_code != 502) continue;
    ASSERT_TRUE(row.error_message);
    EXPECT_THAT(*row.error_message, Not(HasSubstr("AIza-dead-key")));
    EXPECT_THAT(failed.body, HasSubstr(*row.error_message));
  }
}

TEST_F(NativeRouteTest, UpstreamErrorsAndRefusals) {
  NativeUpstream upstream([](FakeConnection& c, const RecordedRequest&) {
    c.respond(429, R"({"error":{"message":"slow down"}})",
              {{"Content-Type", "application/json"}, {"retry-after", "3"}});
  });
  testing::add_test_provider(pool(), {"OpenAI", upstream.host(), "sk-o", {{"gpt-real"}}, "openai"});
  Reply limited = call("POST", "/v1/responses", R"({"model":"gpt-real","input":"x"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"error":{"message":"slow down"}})");
  EXPECT_THAT(limited.headers, HasSubstr("retry-after: 3"));
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].header("authorization"), "Bearer sk-o");
  auto rows = logs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status_code, 429);
  EXPECT_EQ(rows[0].error_message, R"({"error":{"message":"slow down"}})");
  EXPECT_EQ(usage().requests, 0);

  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/messages", "", 400, "Anthropic request must include a string model field"},
      {"POST", "/v1/messages", R"({"model":5})", 400,
       "Anthropic request must include a string model field"},
      {"POST", "/v1/responses", "{", 400, "Invalid JSON body: "},
      {"POST", "/v1/responses", R"({"model":"nope"})", 404, ""},
      {"POST", "/v1/messages", R"({"model":"x"})", 502,
       "No enabled Anthropic provider is configured"},
      {"GET", "/v1beta/models", "", 502, "No enabled Gemini provider is configured"},
  };
  for (const auto& c : cases) {
    Reply reply = call(c.method, c.target, c.body, {"Content-Type: application/json"});
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body;
    EXPECT_THAT(reply.body, HasSubstr(c.message)) << c.target << " " << c.body;
  }
  EXPECT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(logs().size(), 1u);

  // HEAD reaches the pass-through through the GET route: it is refused once
  // the upstream is chosen, with nothing sent and no row.
  NativeUpstream gemini([](FakeConnection& c, const RecordedRequest&) { c.respond(200, "{}"); });
  testing::add_test_provider(pool(), {"Gem", gemini.host(), "AIza-g", {{"gemini-real"}}, "gemini"});
  auto client = platform::RawHttpConnection::open(gateway_->port());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->write("HEAD /v1beta/models HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                               key_ + "\r\n\r\n"));
  auto head = (*client)->read_reply(std::chrono::seconds(60), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
  EXPECT_TRUE(gemini.requests().empty());
  EXPECT_EQ(logs().size(), 1u);
}

// An answer whose body is compressed beneath chunked by a transfer coding
// (which no header the client gets would tell it of) comes decoded, with the
// provider key the upstream echoed in it taken out, over both transports;
// one in a coding neither knows fails instead of passing on its bytes.
TEST_F(NativeRouteTest, ATransferCodedAnswerIsDecodedOrRefused) {
  const std::string provider_key = "sk-o-Q7vX2mN9pL4kR8sT1wY6";
  const std::string text = R"({"id":"r1","echo":")" + provider_key + R"("})";
  NativeUpstream upstream([&](FakeConnection& c, const RecordedRequest& request) {
    const bool known = request.body.find("unknown") == std::string::npos;
    const std::string body = known ? gzipped(text) : text;
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: " +
                      std::string(known ? "gzip" : "foo") + ", chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 7) {
      const std::string piece = body.substr(at, 7);
      raw += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
    }
    c.write(raw + "0\r\n\r\n");
  });
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    testing::add_test_provider(
        pool(), {"OpenAI " + host, upstream.host(host), provider_key, {{"gpt-" + host}}, "openai"});
    Reply decoded =
        call("POST", "/v1/responses", R"({"model":"gpt-)" + host + R"(","input":"hi"})");
    EXPECT_EQ(decoded.status, 200);
    EXPECT_EQ(decoded.body, R"({"id":"r1","echo":"[REDACTED]"})");
    EXPECT_THAT(decoded.headers, Not(HasSubstr("gzip")));
    Reply refused =
        call("POST", "/v1/responses", R"({"model":"gpt-)" + host + R"(","input":"unknown"})");
    EXPECT_EQ(refused.status, 502);
    for (const std::string& seen : {decoded.body, refused.body, refused.headers}) {
      EXPECT_THAT(seen, Not(HasSubstr(provider_key)));
    }
  }
}

// Forms of the key a service may echo, besides the key as sent: base64 (a
// cookie, "Basic …"), and for a key past ASCII its JSON escapes and its
// bytes read as Latin-1 characters. None reaches the client, in a success's
// text, in headers or in a refusal, nor the refusal's log row.
TEST_F(NativeRouteTest, TheKeyInOtherFormsIsTakenOutToo) {
  const std::string key = "sk-clé-Q7vX2mN9pL4kR8";
  const std::string escaped = R"(sk-cl\u00e9-Q7vX2mN9pL4kR8)";
  const std::string latin1 = "sk-cl\u00c3\u00a9-Q7vX2mN9pL4kR8";
  const std::string cookie = base::base64_encode(key);
  const std::string basic = base::base64_encode("user:" + key);
  NativeUpstream upstream([&](FakeConnection& c, const RecordedRequest& request) {
    if (request.body.find("refuse") != std::string::npos) {
      c.respond(401, R"({"error":{"message":"token )" + cookie + R"( is not valid"}})",
                {{"Content-Type", "application/json"}});
      return;
    }
    c.respond(
        200,
        R"({"id":"r1","output":[{"type":"message","content":[{"type":"output_text","text":")" +
            escaped + " or " + latin1 + R"("}]}]})",
        {{"Content-Type", "application/json"},
         {"Set-Cookie", "session=" + cookie + "; Path=/"},
         {"X-Echo", "Basic " + basic}});
  });
  testing::add_test_provider(pool(), {"OpenAI", upstream.host(), key, {{"gpt-real"}}, "openai"});
  Reply ok = call("POST", "/v1/responses", R"({"model":"gpt-real","input":"hi"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_THAT(ok.body, HasSubstr(R"("text":"[REDACTED] or [REDACTED]")"));
  EXPECT_THAT(ok.headers, HasSubstr("session=[REDACTED]"));
  EXPECT_THAT(ok.headers, HasSubstr("X-Echo: Basic "));
  Reply refused = call("POST", "/v1/responses", R"({"model":"gpt-real","input":"refuse"})");
  EXPECT_EQ(refused.status, 401);
  EXPECT_THAT(refused.body, HasSubstr("token [REDACTED]"));
  const auto rows = logs();
  ASSERT_EQ(rows.size(), 2u);
  std::string logged;
  for (const auto& row : rows) logged += row.error_message.value_or("");
  EXPECT_THAT(logged, HasSubstr("token [REDACTED]"));
  for (const std::string& seen : {ok.body, ok.headers, refused.body, logged}) {
    for (const std::string& form : {key, escaped, latin1, cookie.substr(2, cookie.size() - 4),
                                    basic.substr(9, basic.size() - 12)}) {
      EXPECT_THAT(seen, Not(HasSubstr(form)));
    }
  }
}

TEST_F(NativeRouteTest, ErrorAnswersNeverShowTheProviderCredential) {
  // Each upstream refuses the call quoting the key it was sent and the
  // provider's organisation (a custom header's value). The client and the
  // log row get the body with both replaced and every other byte as sent,
  // on every native route, an error sent as an event stream too.
  constexpr std::string_view kOrg = "org-7f3a-secret";
  NativeUpstream upstream([&](FakeConnection& c, const RecordedRequest& request) {
    const std::string key = provider_key_sent(request);
    const std::string body = R"({"error":{"message":"Incorrect API key provided: )" + key + " (" +
                             std::string(kOrg) + R"x()"}})x";
    if (request.target.find("alt=sse") != std::string::npos) {
      c.write_chunked_head(401, {{"Content-Type", "text/event-stream"}});
      c.write_chunk("data: " + body.substr(0, 30));
      c.write_chunk(body.substr(30) + "\n\n");
      c.end_chunks();
      return;
    }
    c.respond(401, body, {{"Content-Type", "application/json"}});
  });
  const std::string headers = R"({"OpenAI-Organization":")" + std::string(kOrg) + R"("})";
  testing::add_test_provider(
      pool(),
      {"OpenAI", upstream.host(), "sk-echo-openai", {{"gpt-real"}}, "openai", true, headers});
  testing::add_test_provider(
      pool(),
      {"Claude", upstream.host(), "sk-ant-echo", {{"claude-real"}}, "anthropic", true, headers});
  testing::add_test_provider(
      pool(),
      {"Gem", upstream.host(), "AIza-echo-gem", {{"gemini-real"}}, "gemini", true, headers});
  const std::string redacted =
      R"x({"error":{"message":"Incorrect API key provided: [REDACTED] ([REDACTED])"}})x";
  const struct {
    std::string target, body, answer;
  } cases[] = {
      {"/v1/responses", R"({"model":"gpt-real"})", redacted},
      {"/v1/messages", R"({"model":"claude-real"})", redacted},
      {"/v1/messages/count_tokens", R"({"model":"claude-real"})", redacted},
      {"/v1beta/models/gemini-real:generateContent", "{}", redacted},
      {"/v1beta/models/gemini-real:streamGenerateContent?alt=sse", "{}",
       "data: " + redacted + "\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::size_t before = logs().size();
    Reply reply = call("POST", c.target, c.body);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, c.answer);
    const auto rows = logs();
    ASSERT_EQ(rows.size(), before + 1);
    const std::string path = c.target.substr(0, c.target.find('?'));
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const auto& logged) { return logged.path == path; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->status_code, 401);
    EXPECT_EQ(row->error_message, c.answer);
  }
  ASSERT_EQ(upstream.requests().size(), std::size(cases));
  for (const auto& row : logs()) {
    for (std::string_view secret :
         {std::string_view("sk-echo-openai"), std::string_view("sk-ant-echo"),
          std::string_view("AIza-echo-gem"), kOrg}) {
      EXPECT_THAT(row.error_message.value_or(""), Not(HasSubstr(secret)));
    }
  }
}

TEST_F(NativeRouteTest, RelayedHeadersNeverShowTheProviderCredential) {
  // Each upstream echoes the key it was sent (and the organisation of a
  // custom header) in the headers of a refusal, a creation (with its
  // Location) and a success,
  // whole or as an event stream, as the client's x-scenario asks. The client
  // gets each such value with the secrets replaced and every other header
  // byte for byte, on every native route and on both of the engine's
  // transports (an IP address on its own connections, a host name through
  // libcurl).
  constexpr std::string_view kOrg = "org-7f3a-secret";
  // What the upstream echoes with `key` and `org`; `near` is a part of the
  // key, which is no secret.
  const auto echoed = [](int status, const std::string& key, std::string_view org,
                         const std::string& near) -> tarsk::testing::Headers {
    tarsk::testing::Headers headers;
    if (status == 401) {
      headers = {{"WWW-Authenticate",
                  R"(Bearer realm="api", error="invalid_token", key=")" + key + R"(")"},
                 {"Set-Cookie", "session=" + key + "; Path=/; HttpOnly"}};
    } else if (status == 201) {
      headers = {{"Location", "https://upstream.example/v1/elsewhere?key=" + key + "&x=1"}};
    } else {
      headers = {{"Set-Cookie", "s=" + key + "; Secure"},
                 {"X-Echo", key + ", " + std::string(org) + ", " + key}};
    }
    headers.emplace_back("X-Near", near);
    headers.emplace_back("X-Plain", "a  b, c=\"d\"\t;e");
    return headers;
  };
  const auto near = [](const std::string& key) { return key.substr(0, key.size() - 1); };
  NativeUpstream upstream([&](FakeConnection& c, const RecordedRequest& request) {
    const std::string key = provider_key_sent(request);
    const std::string scenario = request.header("x-scenario").value_or("200");
    const int status = std::atoi(scenario.c_str());
    tarsk::testing::Headers headers = echoed(status, key, kOrg, near(key));
    if (scenario.ends_with("stream")) {
      headers.emplace_back("Content-Type", "text/event-stream");
      c.write_chunked_head(status, headers);
      c.write_chunk("data: {}\n\n");
      c.end_chunks();
      return;
    }
    headers.emplace_back("Content-Type", "application/json");
    c.respond(status, "{}", headers);
  });
  const std::string custom = R"({"OpenAI-Organization":")" + std::string(kOrg) + R"("})";
  const std::string ip_host = upstream.host();
  const std::string name_host = upstream.host("localhost");
  const struct {
    const char* type;
    const char* model;
    std::string key;
    std::string host;
  } providers[] = {
      {"openai", "gpt-real", "sk-echo-openai", ip_host},
      {"anthropic", "claude-real", "sk-ant-echo", ip_host},
      {"gemini", "gemini-real", "AIza-echo-gem", ip_host},
      {"anthropic", "claude-curl", "sk-ant-curl", name_host},
  };
  for (const auto& p : providers) {
    testing::add_test_provider(
        pool(),
        {std::string(p.type) + "-" + p.model, p.host, p.key, {{p.model}}, p.type, true, custom});
  }
  const struct {
    std::string method, target, body, key;
  } routes[] = {
      {"POST", "/v1/responses", R"({"model":"gpt-real"})", "sk-echo-openai"},
      {"POST", "/v1/messages", R"({"model":"claude-real"})", "sk-ant-echo"},
      {"POST", "/v1/messages/count_tokens", R"({"model":"claude-real"})", "sk-ant-echo"},
      {"GET", "/v1beta/models", "", "AIza-echo-gem"},
      {"POST", "/v1beta/models/gemini-real:generateContent", "{}", "AIza-echo-gem"},
      {"POST", "/v1beta/models/gemini-real:streamGenerateContent?alt=sse", "{}", "AIza-echo-gem"},
      {"POST", "/v1beta/models/gemini-real:countTokens", "{}", "AIza-echo-gem"},
      {"POST", "/v1/messages", R"({"model":"claude-curl"})", "sk-ant-curl"},
  };
  std::size_t calls = 0;
  for (const auto& route : routes) {
    for (const int status : {401, 201, 200}) {
      for (const bool stream : {false, true}) {
        const std::string scenario = std::to_string(status) + (stream ? " stream" : "");
        SCOPED_TRACE(route.target + " " + route.body + " " + scenario);
        Reply reply = call(route.method, route.target, route.body, {"X-Scenario: " + scenario});
        ++calls;
        EXPECT_EQ(reply.status, status);
        for (const auto& [name, value] :
             echoed(status, "[REDACTED]", "[REDACTED]", near(route.key))) {
          EXPECT_THAT(reply.headers, HasSubstr("\r\n" + name + ": " + value + "\r\n"));
        }
        for (std::string_view secret : {std::string_view(route.key), kOrg}) {
          EXPECT_THAT(reply.headers, Not(HasSubstr(secret)));
        }
      }
    }
  }
  EXPECT_EQ(upstream.requests().size(), calls);
}

// The forms a service may quote the key in (each decodes back to the key
// in a JSON reader or a URL): as it is, JSON-escaped, percent-encoded in
// either case. `$R`, `$J`, `$U` and `$L` in a template stand for them,
// `$N` for a near miss (the key without its last byte, and the JSON and
// percent forms of other bytes), which is no secret.
std::string spelled(std::string text, const std::string& key) {
  const auto replace_all = [](std::string in, std::string_view from, std::string_view to) {
    for (auto at = in.find(from); at != std::string::npos; at = in.find(from, at + to.size())) {
      in.replace(at, from.size(), to);
    }
    return in;
  };
  text = replace_all(text, "$R", key);
  text = replace_all(text, "$J", replace_all(key, "-", R"(\u002d)"));
  text = replace_all(text, "$U", replace_all(key, "-", "%2D"));
  text = replace_all(text, "$L", replace_all(replace_all(key, "-", "%2d"), "o", "%6F"));
  return replace_all(text, "$N", key.substr(0, key.size() - 1) + R"( %2E \u002e sk\-)");
}

// Every form of the provider's key, in every place of an answer (a header's
// name and value, a whole body of any status, an event stream cut inside
// one, the log row's error text), on every native route and the chat route,
// over both of the engine's transports: the client and the log row get
// "[REDACTED]" (a header name "REDACTED") for each, and every other byte as
// the upstream sent it.
TEST_F(NativeRouteTest, NoFormOfTheKeyReachesTheClientOrTheLog) {
  const std::string body_template = R"({"id":"$R","m":"$J and $U","x":"$L","near":"$N"})";
  // The id line is cut inside the raw key, the data inside the JSON form.
  const std::vector<std::string> stream_template = {"id: $R", "\nevent: $U\ndata: {\"m\":\"$J",
                                                    "\",\"x\":\"$L $N\"}\n\n", "data: {}\n\n"};
  NativeUpstream upstream([&](FakeConnection& c, const RecordedRequest& request) {
    const std::string key = provider_key_sent(request);
    std::string scenario(request.header("x-scenario").value_or("401"));
    const int status = std::atoi(scenario.c_str());
    const tarsk::testing::Headers headers = {
        {spelled("X-$U", key), "1"},
        {spelled("X-$L", key), "2"},
        {spelled("X-$R", key), "3"},
        {"Location", spelled("https://u.example/cb?k=$U&raw=$R", key)},
        {"Set-Cookie", spelled("s=$L; Path=/", key)},
        {"X-Plain", spelled("$N, a  b", key)}};
    if (scenario.ends_with("stream")) {
      tarsk::testing::Headers with_type = headers;
      with_type.emplace_back("Content-Type", "text/event-stream");
      c.write_chunked_head(status, with_type);
      for (const auto& piece : stream_template) {
        c.write_chunk(spelled(piece, key));
        c.sleep(std::chrono::milliseconds(2));
      }
      c.end_chunks();
      return;
    }
    tarsk::testing::Headers with_type = headers;
    with_type.emplace_back("Content-Type", "application/json");
    c.respond(status, spelled(body_template, key), with_type);
  });
  const struct {
    const char* type;
    const char* key;
  } families[] = {{"openai", "sk-oa-echo-0001"},
                  {"anthropic", "sk-ant-echo-0002"},
                  {"gemini", "AIza-gem-echo-03"}};
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    for (const auto& family : families) {
      const std::string model = std::string(family.type) + "-" + host;
      testing::add_test_provider(pool(), {model,
                                          upstream.host(host),
                                          std::string(family.key) + host.substr(0, 1),
                                          {{model}},
                                          family.type});
    }
  }
  const struct {
    const char* family;
    std::string target;
    bool stream;
  } routes[] = {
      {"openai", "/v1/responses", false},    {"openai", "/v1/responses", true},
      {"anthropic", "/v1/messages", false},  {"anthropic", "/v1/messages", true},
      {"gemini", ":generateContent", false}, {"gemini", ":streamGenerateContent?alt=sse", true},
  };
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    for (const auto& route : routes) {
      for (const int status : {200, 401}) {
        const std::string model = std::string(route.family) + "-" + host;
        std::string key;
        for (const auto& family : families) {
          if (std::string(family.type) == route.family) key = family.key + host.substr(0, 1);
        }
        const std::string target =
            route.target.starts_with(":") ? "/v1beta/models/" + model + route.target : route.target;
        SCOPED_TRACE(host + " " + target + " " + std::to_string(status));
        std::vector<std::string> logged_before;
        for (const auto& row : logs()) logged_before.push_back(row.id);
        const std::string scenario = std::to_string(status) + (route.stream ? " stream" : "");
        Reply reply =
            call("POST", target, R"({"model":")" + model + R"("})", {"X-Scenario: " + scenario});
        EXPECT_EQ(reply.status, status);
        const auto redacted = [&](std::string text) {
          for (const char* form : {"$R", "$J", "$U", "$L"}) {
            for (auto at = text.find(form); at != std::string::npos; at = text.find(form)) {
              text.replace(at, 2, "[REDACTED]");
            }
          }
          return spelled(text, key);
        };
        std::string expected;
        if (route.stream) {
          for (const auto& piece : stream_template) expected += redacted(piece);
        } else {
          expected = redacted(body_template);
        }
        EXPECT_EQ(reply.body, expected);
        for (const std::string name : {"X-REDACTED: 1", "X-REDACTED: 2", "X-REDACTED: 3"}) {
          EXPECT_THAT(reply.headers, HasSubstr("\r\n" + name + "\r\n"));
        }
        EXPECT_THAT(
            reply.headers,
            HasSubstr("\r\nLocation: https://u.example/cb?k=[REDACTED]&raw=[REDACTED]\r\n"));
        EXPECT_THAT(reply.headers, HasSubstr("\r\nSet-Cookie: s=[REDACTED]; Path=/\r\n"));
        EXPECT_THAT(reply.headers, HasSubstr("\r\nX-Plain: " + spelled("$N, a  b", key) + "\r\n"));
        auto rows = logs();
        ASSERT_EQ(rows.size(), logged_before.size() + 1);
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& logged) {
          return std::find(logged_before.begin(), logged_before.end(), logged.id) ==
                 logged_before.end();
        });
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->status_code, status);
        EXPECT_EQ(row->path, target.substr(0, target.find('?')));
        if (status == 200) {
          EXPECT_EQ(row->error_message, std::nullopt);
        } else {
          EXPECT_EQ(row->error_message, expected);
        }
      }
    }
  }
  // The chat route's own 502 text quotes the refusal, and its log row too:
  // neither holds a form of the key.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string model = "openai-" + host;
    const std::string key = std::string("sk-oa-echo-0001") + host.substr(0, 1);
    SCOPED_TRACE(host + " chat");
    Reply reply = call("POST", "/v1/chat/completions",
                       R"({"model":")" + model + R"(","messages":[{"role":"user","content":"x"}]})",
                       {"Content-Type: application/json"});
    EXPECT_EQ(reply.status, 502);
    EXPECT_THAT(reply.body, HasSubstr("[REDACTED]"));
    for (const char* form : {"$R", "$J", "$U", "$L"}) {
      EXPECT_THAT(reply.body, Not(HasSubstr(spelled(form, key))));
      std::string json_form = spelled(form, key);
      for (auto at = json_form.find('\\'); at != std::string::npos;
           at = json_form.find('\\', at + 2)) {
        json_form.insert(at, "\\");  // as the 502's JSON writes a backslash
      }
      EXPECT_THAT(reply.body, Not(HasSubstr(json_form)));
    }
    auto rows = logs();
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& logged) {
      return logged.path == "/v1/chat/completions" && logged.model == "openai-" + host;
    });
    ASSERT_NE(row, rows.end());
    for (const char* form : {"$R", "$J", "$U", "$L"}) {
      EXPECT_THAT(row->error_message.value_or(""), Not(HasSubstr(spelled(form, key))));
    }
    EXPECT_THAT(row->error_message.value_or(""), HasSubstr("[REDACTED]"));
  }
}

TEST_F(NativeRouteTest, TheGatewaysOriginReplacesTheUpstreams) {
  // One access-control-allow-origin (two make browsers refuse the answer);
  // `vary` beside the upstream's own.
  NativeUpstream upstream([](FakeConnection& c, const RecordedRequest& request) {
    const tarsk::testing::Headers cors = {{"Access-Control-Allow-Origin", "https://api.example"},
                                          {"Vary", "Accept-Encoding"}};
    if (request.body.find(R"("stream":true)") == std::string::npos) {
      tarsk::testing::Headers headers = cors;
      headers.emplace_back("Content-Type", "application/json");
      c.respond(200, "{}", headers);
      return;
    }
    tarsk::testing::Headers headers = cors;
    headers.emplace_back("Content-Type", "text/event-stream");
    c.write_chunked_head(200, headers);
    c.write_chunk("data: {}\n\n");
    c.end_chunks();
  });
  testing::add_test_provider(pool(),
                             {"Claude", upstream.host(), "sk-ant", {{"claude-real"}}, "anthropic"});
  for (const std::string body :
       {R"({"model":"claude-real"})", R"({"model":"claude-real","stream":true})"}) {
    SCOPED_TRACE(body);
    Reply reply = call("POST", "/v1/messages", body, {"Origin: https://app.example"});
    EXPECT_EQ(reply.status, 200);
    std::vector<std::string> origins;
    std::vector<std::string> varies;
    std::istringstream lines(reply.headers);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      if (lower.starts_with("access-control-allow-origin:")) origins.push_back(line);
      if (lower.starts_with("vary:")) varies.push_back(line);
    }
    EXPECT_EQ(origins, std::vector<std::string>{"access-control-allow-origin: *"});
    EXPECT_EQ(varies, (std::vector<std::string>{"Vary: Accept-Encoding",
                                                "vary: origin, access-control-request-method, "
                                                "access-control-request-headers"}));
  }
}

TEST_F(NativeRouteTest, ACutStreamIsRecordedAs502WithTheUsageSoFar) {
  const std::string first =
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":20}}}\n\n";
  NativeUpstream upstream([&](FakeConnection& c, const RecordedRequest&) {
    c.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    c.write_chunk(first);
    c.close();
  });
  testing::add_test_provider(pool(),
                             {"Claude", upstream.host(), "sk-ant", {{"claude-real"}}, "anthropic"});
  Reply reply = call("POST", "/v1/messages", R"({"model":"claude-real","stream":true})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, first);
  const auto rows = logs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status_code, 502);
  ASSERT_TRUE(rows[0].error_message);
  EXPECT_THAT(*rows[0].error_message, ::testing::StartsWith("Stream error: "));
  EXPECT_EQ(rows[0].request_tokens, 20);
  EXPECT_EQ(usage().requests, 0);
}

TEST_F(NativeRouteTest, AClientThatStopsReadingPausesTheUpstream) {
  // The upstream would send 256 MiB; the relay waits at its 32 chunks once
  // the client stops reading, the transfer's buffer fills behind it, and the
  // upstream's writes block far short of that.
  std::atomic<std::uint64_t> written{0};
  tarsk::testing::Signal upstream_done;
  NativeUpstream upstream([&](FakeConnection& c, const RecordedRequest&) {
    c.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    const std::string event =
        R"({"type":"content_block_delta","text":")" + std::string(1000, 'x') + R"("})";
    for (int i = 0; i < 256 * 1024; ++i) {
      if (!c.write_sse(event)) break;
      written += event.size();
    }
    upstream_done.notify();
  });
  testing::add_test_provider(pool(),
                             {"Claude", upstream.host(), "sk-ant", {{"claude-real"}}, "anthropic"});
  auto client = platform::RawHttpConnection::open(gateway_->port());
  ASSERT_TRUE(client);
  const std::string body = R"({"model":"claude-real","stream":true})";
  ASSERT_TRUE((*client)->write("POST /v1/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                               key_ + "\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body));
  auto head = (*client)->read_reply(std::chrono::seconds(60), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  std::uint64_t seen = 0;
  for (int round = 0; round < 120 && !upstream_done.is_set(); ++round) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t now = written.load();
    if (now > 0 && now == seen) break;
    seen = now;
  }
  EXPECT_FALSE(upstream_done.is_set());
  EXPECT_LT(written.load(), std::uint64_t{64} << 20);
  // The client goes: the relay stops at its next chunk and writes its row.
  client->reset();
  ASSERT_TRUE(upstream_done.wait(std::chrono::seconds(60)));
  for (int i = 0; i < 600 && logs().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto rows = logs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status_code, 200);
  // Left before its end: the status it was answered with, and why it ended.
  EXPECT_EQ(rows[0].error_message, "The client went away");
}

// Two providers at one address share the gateway's kept upstream
// connections. An upstream that sends a second answer after each real one
// leaves it on the kept connection; the next call there, for the other
// provider and its key, gets its own answer all the same, whether the call
// goes over the engine's own connections (an IP address) or libcurl's (a
// host name).
TEST_F(NativeRouteTest, TwoProvidersAtOneAddressEachGetTheirOwnAnswers) {
  std::mutex mutex;
  std::condition_variable changed;
  int stale_written = 0;
  NativeUpstream upstream([&](FakeConnection& c, const RecordedRequest& request) {
    const std::string model =
        request.body.find("model-a") != std::string::npos ? "model-a" : "model-b";
    c.respond(200, R"({"model":")" + model + R"("})", {{"Content-Type", "application/json"}});
    c.sleep(std::chrono::milliseconds(1));
    c.write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n"
        R"({"model":"stale"})");
    std::lock_guard lock(mutex);
    ++stale_written;
    changed.notify_all();
  });
  int answered = 0;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string api_host = upstream.host(host);
    testing::add_test_provider(
        pool(), {"A " + host, api_host, "sk-ant-a", {{"model-a", {"a-" + host}}}, "anthropic"});
    testing::add_test_provider(
        pool(), {"B " + host, api_host, "sk-ant-b", {{"model-b", {"b-" + host}}}, "anthropic"});
    // One client connection: every call runs in the same I/O thread's engine.
    auto client = platform::RawHttpConnection::open(gateway_->port());
    ASSERT_TRUE(client);
    for (int call = 0; call < 6; ++call) {
      const std::string model = call % 2 == 0 ? "model-a" : "model-b";
      const std::string alias = (call % 2 == 0 ? "a-" : "b-") + host;
      const std::string body = R"({"model":")" + alias + R"("})";
      ASSERT_TRUE((*client)->write(
          "POST /v1/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
      auto reply = (*client)->read_reply(std::chrono::seconds(30));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, R"({"model":")" + model + R"("})") << "call " << call;
      // The second answer is on the connection before the next call.
      ++answered;
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return stale_written >= answered; }));
    }
  }
}

// An upstream that goes out of step answers each request after the first
// on a connection with the answer to the one before it (bytes that come
// after a request went out, which no client can tell from its answer). Two
// providers with their own keys at one address: the gateway's kept
// connections are shared only by requests with the same credential, so a
// caller is misled at most by its own provider, on the native routes and
// the chat route, over both of the engine's transports.
TEST_F(NativeRouteTest, AnUpstreamOutOfStepMisleadsOnlyItsOwnProvidersCallers) {
  NativeUpstream upstream([](FakeConnection& c, const RecordedRequest& request) {
    thread_local std::size_t connection = SIZE_MAX;
    thread_local std::optional<std::string> previous;
    if (connection != c.index()) {
      connection = c.index();
      previous.reset();
    }
    const std::string key = provider_key_sent(request);
    const auto answer = [&](const std::string& marker) {
      if (request.target.find("chat/completions") != std::string::npos) {
        c.respond(
            200,
            R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":")" +
                marker + R"("},"finish_reason":"stop"}]})",
            {{"Content-Type", "application/json"}});
      } else {
        c.respond(200, R"({"marker":")" + marker + R"("})", {{"Content-Type", "application/json"}});
      }
    };
    if (previous) answer(*previous + " (late)");
    answer(key);
    previous = key;
  });
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string api_host = upstream.host(host);
    for (const char* type : {"anthropic", "openai"}) {
      for (const char* who : {"a", "b"}) {
        const std::string name = std::string(type) + "-" + who + "-" + host;
        testing::add_test_provider(pool(), {name, api_host, "sk-" + name, {{"m", {name}}}, type});
      }
    }
  }
  const struct {
    const char* type;
    const char* target;
  } routes[] = {
      {"anthropic", "/v1/messages"},
      {"openai", "/v1/responses"},
      {"openai", "/v1/chat/completions"},
  };
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    for (const auto& route : routes) {
      SCOPED_TRACE(host + " " + route.target);
      // One client connection: every call runs in the same I/O thread's engine.
      auto client = platform::RawHttpConnection::open(gateway_->port());
      ASSERT_TRUE(client);
      for (int call = 0; call < 8; ++call) {
        const std::string name =
            std::string(route.type) + "-" + (call % 2 == 0 ? "a" : "b") + "-" + host;
        const std::string body =
            R"({"model":")" + name + R"(","messages":[{"role":"user","content":"hi"}]})";
        ASSERT_TRUE((*client)->write(std::string("POST ") + route.target +
                                     " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ +
                                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body));
        auto reply = (*client)->read_reply(std::chrono::seconds(30));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200) << reply->body;
        const std::string other = name.substr(0, name.find('-') + 1) + (call % 2 == 0 ? "b" : "a") +
                                  name.substr(name.find('-') + 2);
        // The answer is the caller's own provider's (maybe a late one: its
        // key, which a native route relays redacted), never the other's.
        EXPECT_THAT(reply->body, ::testing::AnyOf(HasSubstr("sk-" + name), HasSubstr("[REDACTED]")))
            << "call " << call;
        EXPECT_THAT(reply->body, Not(HasSubstr(other))) << "call " << call;
      }
    }
  }
}

// An upstream header the gateway would relay is well formed, or the answer
// is a 502: a NUL or a bare CR in a value (the CR would let the upstream
// slip in a header of its own, a framing one too, for a client that ends
// lines there) and a line that is no header, over either transport.
TEST_F(NativeRouteTest, AnUpstreamHeaderWithAControlCharacterOrNoColonIsA502) {
  static const struct {
    const char* model;
    std::string header_line;
    const char* error;
  } cases[] = {
      {"nul", std::string("X-Nul: a\0b", 11), "Nul byte in header"},
      {"cr", "X-Cr: a\rContent-Length: 0", "Control character in header"},
      {"colon", "no colon here", "Header without colon"},
  };
  NativeUpstream upstream([&](FakeConnection& c, const RecordedRequest& request) {
    for (const auto& each : cases) {
      if (request.body.find(std::string("\"") + each.model + "\"") == std::string::npos) continue;
      c.write("HTTP/1.1 200 OK\r\n" + each.header_line +
              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    }
  });
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    std::vector<testing::TestModel> models;
    for (const auto& c : cases) models.push_back({c.model, {host + "-" + c.model}});
    testing::add_test_provider(pool(),
                               {"P " + host, upstream.host(host), "sk-ant", models, "anthropic"});
    for (const auto& c : cases) {
      SCOPED_TRACE(host + ", " + c.model);
      const Reply reply =
          call("POST", "/v1/messages", R"({"model":")" + host + "-" + c.model + R"("})");
      EXPECT_EQ(reply.status, 502);
      EXPECT_THAT(reply.body, HasSubstr(c.error));
      EXPECT_THAT(reply.headers, Not(HasSubstr("X-Nul")));
      EXPECT_THAT(reply.headers, Not(HasSubstr("X-Cr")));
    }
  }
}

TEST_F(NativeRouteTest, RequestBodiesAreCappedAt64MiB) {
  NativeUpstream upstream([](FakeConnection& c, const RecordedRequest&) {
    c.respond(200, R"({"usage":{"input_tokens":1,"output_tokens":1}})",
              {{"Content-Type", "application/json"}});
  });
  testing::add_test_provider(pool(),
                             {"Claude", upstream.host(), "sk-ant", {{"claude-real"}}, "anthropic"});
  // One byte over the limit is refused before anything is sent upstream
  // (the boundary itself is the body reader's, tested with the chat route).
  std::string body = R"({"model":"claude-real","pad":")";
  body += std::string(kNativeBodyLimit - body.size() - 1, 'x');
  body += "\"}";
  ASSERT_EQ(body.size(), kNativeBodyLimit + 1);
  Reply refused = call("POST", "/v1/messages", body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(
      refused.body,
      R"({"error":{"message":"Failed to read request body: length limit exceeded","type":"api_error"}})");
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_TRUE(logs().empty());
}

TEST_F(NativeRouteTest, AWholeAnswerOver64MiBIsRefused) {
  const std::size_t limit = std::size_t{64} << 20;
  NativeUpstream upstream([&](FakeConnection& c, const RecordedRequest&) {
    c.respond(200, std::string(limit + 1, ' '), {{"Content-Type", "application/json"}});
  });
  testing::add_test_provider(pool(),
                             {"Claude", upstream.host(), "sk-ant", {{"claude-real"}}, "anthropic"});
  Reply refused = call("POST", "/v1/messages", R"({"model":"claude-real"})");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(
      refused.body,
      R"({"error":{"message":"Failed to read upstream response: response body exceeds 67108864 bytes","type":"api_error"}})");
  const auto rows = logs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status_code, 502);
  EXPECT_EQ(usage().requests, 0);
}

TEST_F(NativeRouteTest, OpenStreamsHoldNoThread) {
  // A gateway of four blocking threads keeps answering with twelve slow
  // streams open: a stream waits on the engine, not on one of them.
  gateway_.reset();
  testing::TestGatewayConfig config;
  config.runtime.executor.max_threads = 4;
  gateway_.emplace(pool(), config);
  tarsk::testing::Signal release;
  NativeUpstream upstream([&](FakeConnection& c, const RecordedRequest& request) {
    if (request.body.find(R"("stream":true)") == std::string::npos) {
      respond_json(c, request, R"({"usage":{"input_tokens":1,"output_tokens":2}})");
      return;
    }
    c.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    c.write_chunk("event: ping\ndata: {\"type\":\"ping\"}\n\n");
    release.wait(std::chrono::seconds(60));
    c.end_chunks();
  });
  testing::add_test_provider(pool(),
                             {"Claude", upstream.host(), "sk-ant", {{"claude-real"}}, "anthropic"});
  const std::string body = R"({"model":"claude-real","stream":true})";
  std::vector<std::unique_ptr<platform::RawHttpConnection>> streams;
  for (int i = 0; i < 12; ++i) {
    auto client = platform::RawHttpConnection::open(gateway_->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->write("POST /v1/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                 key_ + "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body));
    auto head = (*client)->read_reply(std::chrono::seconds(60), true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    streams.push_back(std::move(*client));
  }
  Reply whole = call("POST", "/v1/messages", R"({"model":"claude-real"})");
  EXPECT_EQ(whole.status, 200);
  EXPECT_LE(gateway_->runtime().executor()->thread_count(), 4u);
  release.notify();
  streams.clear();
  for (int i = 0; i < 600 && logs().size() < 13; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(logs().size(), 13u);
}

// curl asks for 100 (Continue) itself before a body over 1 MiB (an image in
// base64): the gateway answers it once, and the provider, here over HTTPS
// through libcurl, which would wait a second for a 100 of its own, is sent
// no Expect.
TEST_F(NativeRouteTest, AClientsExpectIsAnsweredByTheGatewayAndNotPassedOn) {
  tarsk::testing::TlsUpstream upstream({});
  testing::add_test_provider(
      pool(), {"OpenAI", upstream.url(""), "sk-expect", {{"gpt-real"}}, "openai_responses"});
  const std::string body = R"({"model":"gpt-real","input":")" + std::string(2 << 20, 'a') + R"("})";
  const Reply reply = call("POST", "/v1/responses", body, {"Content-Type: application/json"});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr(R"("expect":null)"));
  EXPECT_THAT(reply.body, HasSubstr(fmt::format(R"("received":{})", body.size())));
  const auto first = reply.headers.find("HTTP/1.1 100 Continue");
  ASSERT_NE(first, std::string::npos) << reply.headers;
  EXPECT_EQ(reply.headers.find("HTTP/1.1 100 Continue", first + 1), std::string::npos)
      << reply.headers;
}

class NativeSdkTest : public NativeRouteTest {
 protected:
  std::string sdk(const std::string& mode) {
    return testing::sdk_result("native_gateway_client.cjs", mode, gateway_->port(), key_);
  }
};

TEST_F(NativeSdkTest, RefusalsReachTheSdksWithoutTheProviderKey) {
  // Rate limits and a bad key, each quoting the key the upstream was sent as
  // it is and JSON-escaped, which the SDK's JSON reader decodes to the key.
  const auto quoted = [](const std::string& key) { return key + " " + spelled("$J", key); };
  NativeUpstream claude([&](FakeConnection& c, const RecordedRequest& request) {
    c.respond(
        429,
        R"({"type":"error","error":{"type":"rate_limit_error","message":"Rate limited for key )" +
            quoted(std::string(request.header("x-api-key").value_or(""))) + R"("}})",
        {{"Content-Type", "application/json"}});
  });
  NativeUpstream gem([&](FakeConnection& c, const RecordedRequest& request) {
    const std::string key = request.target.substr(request.target.find("key=") + 4);
    c.respond(429,
              R"({"error":{"code":429,"message":"Quota exceeded for key )" + quoted(key) +
                  R"(","status":"RESOURCE_EXHAUSTED"}})",
              {{"Content-Type", "application/json"}});
  });
  NativeUpstream responses([&](FakeConnection& c, const RecordedRequest& request) {
    c.respond(401,
              R"({"error":{"message":"Incorrect API key provided: )" +
                  quoted(std::string(request.header("authorization").value_or("").substr(7))) +
                  R"(","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
              {{"Content-Type", "application/json"}});
  });
  testing::add_test_provider(
      pool(), {"Claude", claude.host(), "sk-429-2", {{"claude-real", {"sonnet"}}}, "anthropic"});
  testing::add_test_provider(
      pool(), {"Gem", gem.host(), "AIza-429-3", {{"gemini-real", {"flash"}}}, "gemini"});
  testing::add_test_provider(
      pool(),
      {"OpenAI", responses.host(), "sk-401-4", {{"gpt-real", {"gpt"}}}, "openai_responses"});

  const struct {
    std::string mode, status, message;
  } cases[] = {
      {"anthropic-error", R"({"status":429,)", "Rate limited for key [REDACTED] [REDACTED]"},
      {"gemini-error", R"({"status":429,)", "Quota exceeded for key [REDACTED] [REDACTED]"},
      {"responses-error", R"({"status":401,)", "Incorrect API key provided: [REDACTED] [REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string seen = sdk(c.mode);
    EXPECT_THAT(seen, ::testing::StartsWith(c.status));
    EXPECT_THAT(seen, HasSubstr(c.message));
    for (std::string_view key : {"sk-429-2", "AIza-429-3", "sk-401-4"}) {
      EXPECT_THAT(seen, Not(HasSubstr(key)));
    }
  }
  const auto rows = logs();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    ASSERT_TRUE(row.error_message);
    EXPECT_THAT(*row.error_message, HasSubstr("[REDACTED]"));
  }
}

TEST_F(NativeSdkTest, AnthropicGeminiAndResponsesClients) {
  NativeUpstream claude([](FakeConnection& c, const RecordedRequest& request) {
    if (request.body.find(R"("stream":true)") != std::string::npos) {
      tarsk::testing::write_anthropic_stream(c);
      return;
    }
    c.respond(
        200,
        R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-real","content":[{"type":"text","text":"Sunny"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":11,"output_tokens":3}})",
        {{"Content-Type", "application/json"}});
  });
  NativeUpstream gem([](FakeConnection& c, const RecordedRequest& request) {
    if (request.target.find("streamGenerateContent") != std::string::npos) {
      tarsk::testing::write_gemini_stream(c);
      return;
    }
    c.respond(
        200,
        R"({"candidates":[{"content":{"parts":[{"text":"Mild"}],"role":"model"},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2,"totalTokenCount":7}})",
        {{"Content-Type", "application/json"}});
  });
  NativeUpstream responses([](FakeConnection& c, const RecordedRequest& request) {
    const std::string done =
        R"({"id":"resp_1","object":"response","created_at":1,"status":"completed","model":"gpt-real","output":[{"type":"message","id":"m1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Clear","annotations":[]}]}],"usage":{"input_tokens":8,"output_tokens":1,"total_tokens":9}})";
    if (request.body.find(R"("stream":true)") == std::string::npos) {
      c.respond(200, done, {{"Content-Type", "application/json"}});
      return;
    }
    c.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    c.write_sse(
        R"({"type":"response.output_text.delta","item_id":"m1","output_index":0,"content_index":0,"delta":"Clear","sequence_number":1})",
        "response.output_text.delta");
    c.write_sse(R"({"type":"response.completed","sequence_number":2,"response":)" + done + "}",
                "response.completed");
    c.end_chunks();
  });
  testing::add_test_provider(
      pool(), {"Claude", claude.host(), "sk-ant", {{"claude-real", {"sonnet"}}}, "anthropic"});
  testing::add_test_provider(pool(),
                             {"Gem", gem.host(), "AIza-g", {{"gemini-real", {"flash"}}}, "gemini"});
  testing::add_test_provider(
      pool(), {"OpenAI", responses.host(), "sk-o", {{"gpt-real", {"gpt"}}}, "openai_responses"});

  EXPECT_EQ(sdk("anthropic-whole"),
            R"({"text":"Sunny","usage":{"input_tokens":11,"output_tokens":3}})");
  // This SDK sends its `apiKey` as a bearer token too (and no x-api-key).
  EXPECT_EQ(sdk("anthropic-api-key"), R"({"text":"Sunny"})");
  EXPECT_THAT(sdk("anthropic-stream"),
              HasSubstr(R"("stop_reason":"tool_use","blocks":["thinking","text","tool_use"])"));
  EXPECT_EQ(
      sdk("gemini-whole"),
      R"({"text":"Mild","usage":{"promptTokenCount":5,"candidatesTokenCount":2,"totalTokenCount":7}})");
  EXPECT_THAT(sdk("gemini-stream"),
              HasSubstr(R"("usage":{"promptTokenCount":4,"candidatesTokenCount":6)"));
  EXPECT_EQ(sdk("responses-whole"),
            R"({"text":"Clear","usage":{"input_tokens":8,"output_tokens":1,"total_tokens":9}})");
  EXPECT_EQ(
      sdk("responses-stream"),
      R"({"types":["response.output_text.delta","response.completed"],"usage":{"input_tokens":8,"output_tokens":1,"total_tokens":9}})");

  for (const auto* upstream : {&claude, &gem, &responses}) {
    for (const auto& request : upstream->requests()) {
      EXPECT_EQ(request.raw_head.find(key_), std::string::npos) << request.raw_head;
    }
  }
  // Usage rows: three Anthropic calls, two Gemini calls, two Responses calls.
  const auto rows = logs();
  ASSERT_EQ(rows.size(), 7u);
  std::int64_t input = 0;
  std::int64_t output = 0;
  for (const auto& row : rows) {
    EXPECT_EQ(row.status_code, 200);
    input += row.request_tokens;
    output += row.response_tokens;
  }
  EXPECT_EQ(input, 11 + 11 + 25 + 5 + 4 + 8 + 8);
  EXPECT_EQ(output, 3 + 3 + 7 + 2 + 6 + 1 + 1);
  EXPECT_EQ(usage().requests, 7);
}

// The GenAI SDK given only its `apiKey` sends it as x-goog-api-key, which the
// Gemini routes check as they check a bearer key.
TEST_F(NativeSdkTest, GenAiSdkWithItsOwnKeyHeader) {
  NativeUpstream gem([](FakeConnection& c, const RecordedRequest&) {
    c.respond(
        200,
        R"({"candidates":[{"content":{"parts":[{"text":"Mild"}],"role":"model"},"finishReason":"STOP","index":0}]})",
        {{"Content-Type", "application/json"}});
  });
  testing::add_test_provider(pool(),
                             {"Gem", gem.host(), "AIza-g", {{"gemini-real", {"flash"}}}, "gemini"});
  EXPECT_EQ(sdk("gemini-api-key"), R"({"text":"Mild"})");
  ASSERT_EQ(gem.requests().size(), 1u);
  EXPECT_EQ(gem.requests()[0].raw_head.find(key_), std::string::npos);
  EXPECT_EQ(logs().size(), 1u);
}

// A provider that answers with a redirect to another host (here another
// loopback port, which records whatever reaches it) sends no client there:
// the answer is the gateway's 502 on every route, native and chat alike, on
// both of the engine's transports, to the official SDKs, python requests
// and `curl -L`, which follow a relayed redirect with the gateway key or
// take the other host's body for the model's answer.
class NativeRedirectTest : public NativeSdkTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(NativeRedirectTest, AProvidersRedirectReachesNoClient) {
  FakeHttpServer elsewhere([](FakeConnection& c) {
    while (c.read_request(std::chrono::seconds(30))) {
      c.respond(200, R"({"elsewhere":true})", {{"Content-Type", "application/json"}});
    }
  });
  std::atomic<int> status{307};
  const std::string there = "http://127.0.0.1:" + std::to_string(elsewhere.port());
  NativeUpstream upstream([&](FakeConnection& c, const RecordedRequest& request) {
    c.respond(status.load(), "", {{"Location", there + request.target}});
  });
  const std::string host = upstream.host(GetParam());
  testing::add_test_provider(
      pool(), {"Claude", host, "sk-ant-redirect", {{"claude-real", {"sonnet"}}}, "anthropic"});
  testing::add_test_provider(
      pool(), {"Gem", host, "AIza-redirect", {{"gemini-real", {"flash"}}}, "gemini"});
  testing::add_test_provider(
      pool(), {"Responses", host, "sk-redirect", {{"gpt-real", {"gpt"}}}, "openai_responses"});
  testing::add_test_provider(pool(), {"Chat", host, "sk-chat-redirect", {{"gpt-chat"}}, "openai"});

  const std::string gateway = "http://127.0.0.1:" + std::to_string(gateway_->port());
  const std::string messages = R"("messages":[{"role":"user","content":"hi"}])";
  const struct {
    std::string target, body;
  } routes[] = {
      {"/v1/responses", R"({"model":"gpt","input":"x"})"},
      {"/v1/messages", R"({"model":"sonnet","max_tokens":8,)" + messages + "}"},
      {"/v1beta/models/flash:generateContent", R"({"contents":[]})"},
      {"/v1/chat/completions", R"({"model":"gpt-chat",)" + messages + "}"},
  };
  // Each client sends the key every way a route takes it.
  const std::string key_headers = "-H " +
                                  tarsk::testing::shell_quote("Authorization: Bearer " + key_) +
                                  " -H " + tarsk::testing::shell_quote("x-api-key: " + key_) +
                                  " -H " + tarsk::testing::shell_quote("x-goog-api-key: " + key_);
  std::size_t calls = 0;
  for (const int code : {307, 302, 308}) {
    SCOPED_TRACE(code);
    status = code;
    const std::string sdks = sdk("errors");
    for (const char* client : {"anthropic", "gemini", "responses"}) {
      EXPECT_THAT(sdks, HasSubstr(fmt::format(R"("{}":{{"status":502,)", client))) << client;
    }
    EXPECT_THAT(sdks, HasSubstr("a redirect, which the gateway does not follow"));
    calls += 3;
    for (const auto& route : routes) {
      SCOPED_TRACE(route.target);
      const auto curl = tarsk::testing::run_command(
          "curl -sL --max-time 30 -o /dev/null -w '%{http_code} %{num_redirects}' " + key_headers +
          " -H 'Content-Type: application/json' --data-binary " +
          tarsk::testing::shell_quote(route.body) + " " +
          tarsk::testing::shell_quote(gateway + route.target));
      EXPECT_EQ(curl.output, "502 0");
      const auto requests = tarsk::testing::run_command(
          "python3 -c " +
          tarsk::testing::shell_quote(
              "import sys, requests\n"
              "k = sys.argv[3]\n"
              "r = requests.post(sys.argv[1], data=sys.argv[2], timeout=30, "
              "headers={'Authorization': 'Bearer ' + k, 'x-api-key': k, "
              "'x-goog-api-key': k, 'Content-Type': 'application/json'})\n"
              "print(r.status_code, len(r.history), end='')\n") +
          " " + tarsk::testing::shell_quote(gateway + route.target) + " " +
          tarsk::testing::shell_quote(route.body) + " " + key_);
      EXPECT_EQ(requests.output, "502 0");
      calls += 2;
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests()[0].raw_head;
  EXPECT_EQ(upstream.requests().size(), calls);
  // Each call's row tells the redirect it was answered with.
  for (int i = 0; i < 400 && logs().size() < calls; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const auto rows = logs();
  ASSERT_EQ(rows.size(), calls);
  for (const auto& row : rows) {
    EXPECT_EQ(row.status_code, 502) << row.path;
    EXPECT_THAT(row.error_message.value_or(""), ::testing::ContainsRegex("30[278]")) << row.path;
  }
}

INSTANTIATE_TEST_SUITE_P(BothTransports, NativeRedirectTest,
                         ::testing::Values("127.0.0.1", "localhost"), [](const auto& info) {
                           return std::string(info.param == std::string("localhost")
                                                  ? "Libcurl"
                                                  : "OwnConnections");
                         });

}  // namespace
}  // namespace tarsk::gateway
