/*
 * Runs execute_web_search, mostly against fake HTTP servers, and checks both what is sent and what
 * comes back. A typical test scripts the server's answer, points the request's `endpoint` at that
 * server, and compares the outcome with the requests the server recorded. The table tests start a
 * new server for each row, so what it records belongs to one search. A failing service must give a
 * response with `ok` false, while an unknown type must give an error and send nothing.
 */
#include "core/search/web_search.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeHttpServer;

// A service that answers every request with `status` and `body`.
FakeHttpServer answering(int status, std::string body, testing::Headers headers = {}) {
  // The handler captures copies because it runs after this function has returned and its
  // parameters are gone.
  return FakeHttpServer([status, body, headers](FakeConnection& conn) {
    while (conn.read_request()) conn.respond(status, body, headers);
  });
}

// Pointing the endpoint at the fake server keeps the search off the service's real address. The
// quotation marks in the query make the compared bodies show JSON escaping, and the key is the
// text looked for in errors and logs.
WebSearchRequest request_to(const FakeHttpServer& server, std::string type, std::string path,
                            std::int32_t n) {
  WebSearchRequest request;
  request.provider_type = std::move(type);
  request.api_key = "sk-secret";
  request.query = "q \"x\"";
  request.endpoint = server.url(path);
  request.result_limit = n;
  request.timeout_ms = 10'000;
  return request;
}

constexpr const char* kThree = R"([{"title":"a"},{"title":"b"},{"title":"c"}])";

// The number asked for and the number kept differ by service. For Tavily, n = -4 asks for 1 result
// and keeps 0; for Exa, n = 500 asks for 100, and n = 0 asks for 1 and keeps 1. Bocha is sent 500
// as it stands. Zhipu's body has no count, so there the limit shows only in the results kept.
TEST(WebSearch, SendsEachServiceItsRequestAndKeepsTheLimit) {
  static const struct {
    const char* type;
    std::int32_t n;
    const char* answer;
    const char* body;
    const char* key_header;  // name, or "" when the key is in the body
    const char* key_value;
    std::size_t kept;
  } cases[] = {
      {"tavily", 2, R"({"results":%})",
       R"({"api_key":"sk-secret","query":"q \"x\"","max_results":2})", "", "", 2},
      {"tavily", 0, R"({"results":%})",
       R"({"api_key":"sk-secret","query":"q \"x\"","max_results":1})", "", "", 0},
      {"tavily", -4, R"({"results":%})",
       R"({"api_key":"sk-secret","query":"q \"x\"","max_results":1})", "", "", 0},
      {"exa", 500, R"({"results":%})",
       R"({"query":"q \"x\"","numResults":100,"type":"auto","contents":{"highlights":true}})",
       "x-api-key", "sk-secret", 3},
      {"exa", 0, R"({"results":%})",
       R"({"query":"q \"x\"","numResults":1,"type":"auto","contents":{"highlights":true}})",
       "x-api-key", "sk-secret", 1},
      {"bocha", 500, R"({"code":200,"data":{"webPages":{"value":%}}})",
       R"({"query":"q \"x\"","count":500,"summary":true,"page":1})", "Authorization",
       "Bearer sk-secret", 3},
      {"zhipu", 2, R"({"search_result":%})",
       R"({"search_query":"q \"x\"","search_engine":"search_std"})", "Authorization",
       "Bearer sk-secret", 2},
      {"zhipu", 0, R"({"search_result":%})",
       R"({"search_query":"q \"x\"","search_engine":"search_std"})", "Authorization",
       "Bearer sk-secret", 0},
  };
  for (const auto& c : cases) {
    std::string answer = c.answer;
    std::string items = kThree;
    // Bocha's items carry their title under `name`, so the shared array does not fit its answer.
    if (std::string_view(c.type) == "bocha") items = R"([{"name":"a"},{"name":"b"},{"name":"c"}])";
    if (std::string_view(c.type) == "zhipu") items = kThree;
    // Each answer template has exactly one '%', which marks where the array goes; without one,
    // find would return npos and replace would throw.
    answer.replace(answer.find('%'), 1, items);
    auto server = answering(200, answer);
    auto response = execute_web_search(request_to(server, c.type, "/custom/path", c.n));
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_TRUE(response->ok) << c.type << " " << response->error.value_or("");
    EXPECT_EQ(response->results.size(), c.kept) << c.type << " " << c.n;
    EXPECT_EQ(response->query, "q \"x\"");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/custom/path");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // Compared as text, so the order of the fields and the spacing count as well as the values.
    EXPECT_EQ(requests[0].body, c.body) << c.type;
    // An empty name starts with the terminating zero, which reads as false: the key is then
    // expected in the body and in neither header.
    if (*c.key_header) {
      EXPECT_EQ(requests[0].header(c.key_header), c.key_value) << c.type;
    } else {
      EXPECT_FALSE(requests[0].header("Authorization"));
      EXPECT_FALSE(requests[0].header("x-api-key"));
    }
    EXPECT_FALSE(response->to_json().contains("error"));
  }
}

// Each row is a failure of the service, so the call itself succeeds and the outcome carries the
// text. The key is echoed in two ways that reach the message: in the body of the 401 answer, and
// as a value of the wrong type that the parse error quotes.
TEST(WebSearch, FailuresComeBackAsAnswersWithoutTheKey) {
  static const struct {
    const char* type;
    int status;
    const char* body;
    const char* error;  // the whole text, or its start when it ends in "…"
  } cases[] = {
      {"exa", 401, "bad key sk-secret",
       "Provider error: Exa API error 401 Unauthorized: bad key [REDACTED]"},
      {"tavily", 500, "", "Provider error: Tavily API error 500 Internal Server Error: "},
      {"tavily", 200, "<html>busy</html>", "Provider error: Tavily response parse error: …"},
      {"tavily", 200, R"({"results": []} trailing)",
       "Provider error: Tavily response parse error: …"},
      {"tavily", 200, R"({"answer": "sk-secret"})",
       "Provider error: Tavily response parse error: missing field `results`"},
      {"tavily", 200, R"({"results": ["sk-secret"]})",
       "Provider error: Tavily response parse error: invalid type: string \"[REDACTED]\"…"},
      {"bocha", 200, R"({"data": {}})", "Provider error: Bocha search failed: Unknown error"},
      {"bocha", 200, R"({"code": 429, "msg": "quota"})",
       "Provider error: Bocha search failed: quota"},
      {"zhipu", 200, "{", "Provider error: Zhipu response parse error: …"},
  };
  // Set up before the loop so that the checks after it cover the log of all the cases.
  testing::LogCapture log(base::log::Level::Trace);
  for (const auto& c : cases) {
    auto server = answering(c.status, c.body);
    auto response = execute_web_search(request_to(server, c.type, "/", 5));
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->ok);
    EXPECT_TRUE(response->results.empty());
    ASSERT_TRUE(response->error);
    std::string expected = c.error;
    if (expected.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its length is measured rather than taken as 1.
      expected.resize(expected.size() - std::string_view("…").size());
      EXPECT_TRUE(response->error->starts_with(expected)) << *response->error;
    } else {
      EXPECT_EQ(*response->error, expected);
    }
    EXPECT_EQ(response->error->find("sk-secret"), std::string::npos) << *response->error;
    const auto json = response->to_json();
    EXPECT_TRUE(json.contains("latencyMs"));
    EXPECT_EQ(json["error"], *response->error);
  }
  // Shows that the failures were logged at all; on an empty log the check for the key below would
  // pass without proving anything.
  EXPECT_NE(log.text().find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(log.text().find("sk-secret"), std::string::npos);
}

// Tavily needs `results` to be present, even if empty, while Zhipu may leave out `search_result`
// and Bocha may leave out `data` when `code` is 200.
TEST(WebSearch, SucceedsWithEmptyAnswersWhereTheServiceAllowsThem) {
  static const struct {
    const char* type;
    const char* body;
  } cases[] = {{"bocha", R"({"code": 200})"}, {"zhipu", "{}"}, {"tavily", R"({"results": []})"}};
  for (const auto& c : cases) {
    auto server = answering(200, c.body);
    auto response = execute_web_search(request_to(server, c.type, "/", 5));
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->ok) << c.type << " " << response->error.value_or("");
    EXPECT_TRUE(response->results.empty());
  }
}

// Types are matched with their case, so "Tavily" is as unknown as "google". One server stands by
// for all three tries, so the final count of 0 covers them together.
TEST(WebSearch, UnknownTypesAreRefusedBeforeAnyRequest) {
  auto server = answering(200, "{}");
  for (const char* type : {"Tavily", "", "google"}) {
    auto response = execute_web_search(request_to(server, type, "/", 5));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().display(),
              std::string("Validation error: Unsupported provider type: ") + type);
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

// An endpoint that is set but empty still counts as given: the search fails on it as a failed
// request.
TEST(WebSearch, AnUnusableEndpointFailsWithoutFallingBackToTheDefault) {
  for (const char* endpoint : {"", "not a url", "ftp://127.0.0.1/x"}) {
    WebSearchRequest request;
    request.provider_type = "zhipu";
    request.query = "q";
    request.endpoint = endpoint;
    auto response = execute_web_search(request);
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->ok);
    EXPECT_TRUE(response->error->starts_with("Provider error: Zhipu request failed: "))
        << endpoint << ": " << *response->error;
  }
}

// The server reads the request and then stays silent for up to 30 s unless the client hangs up, so
// the 200 ms limit is what ends the search.
TEST(WebSearch, AStallPastTheLimitEndsTheSearch) {
  FakeHttpServer server([](FakeConnection& conn) {
    conn.read_request();
    conn.wait_for_disconnect(30s);
  });
  auto request = request_to(server, "bocha", "/", 5);
  request.timeout_ms = 200;
  auto response = execute_web_search(request);
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->ok);
  EXPECT_TRUE(response->error->starts_with("Provider error: Bocha request failed: "))
      << *response->error;
}

TEST(WebSearch, ALimitOfZeroOrBelowRunsWithTheDefault) {
  // A late but complete answer: without a limit of its own the search would
  // fail at once or never end.
  FakeHttpServer server([](FakeConnection& conn) {
    conn.read_request();
    conn.sleep(100ms);
    conn.respond(200, R"({"results": [{"title": "t"}]})");
  });
  auto request = request_to(server, "tavily", "/", 5);
  // Replaced by 5000 ms, which leaves ample room for the server's delay of 100 ms.
  request.timeout_ms = -1;
  auto response = execute_web_search(request);
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->ok) << response->error.value_or("");
  EXPECT_EQ(response->results.size(), 1u);
}

}  // namespace
}  // namespace tarsk::core
