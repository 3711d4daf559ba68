// Polling and cancelling remote image tasks against a loopback service: the
// URLs, methods and headers on the wire, the outcomes of a poll, the error
// texts (never holding the key), and the provider's proxy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "providers/image_adapters/registry.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::providers {
namespace {

using testing::FakeConnection;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using ::testing::StartsWith;

// The server answers, targets and headers below spell this text out again, so a change here must
// be made there too.
constexpr const char* kTaskKey = "sk-task-secret";

// The request's path below the base URL's "/api/v1", without the query.
std::string task_path(const RecordedRequest& request) {
  // Without a query, find gives npos and substr keeps the whole target. "/api/v1/done/t-1?key=x"
  // comes out as "/done/t-1": 7 is the length of "/api/v1", and a target without that prefix is
  // not shortened.
  std::string path = request.target.substr(0, request.target.find('?'));
  if (path.starts_with("/api/v1")) path.erase(0, 7);
  return path;
}

// Fixture with a live server for each test and a generic_json configuration that the test bends
// before it polls or cancels. poll_text and cancel_text flatten a result or an error to one
// string, so a single comparison states the whole outcome.
class RemoteImageTaskTest : public ::testing::Test {
 protected:
  using Route = std::function<void(FakeConnection&, const RecordedRequest&)>;

  // The handler looks up route_ at each request, so a test may replace it after construction while
  // no request is under way. This relies on route_ being declared before server_: the route exists
  // before the server can call it and outlives the server at teardown. The loop serves further
  // requests on the same connection until read_request yields none.
  RemoteImageTaskTest()
      : server_([this](FakeConnection& connection) {
          while (auto request = connection.read_request()) route_(connection, *request);
        }) {
    ctx_.api_key = kTaskKey;
    ctx_.base_url = server_.url("/api/v1");
    ctx_.custom_headers = CustomHeaders{{"X-Team", "blue"}};
    config_.adapter_id = "generic_json";
    // This endpoint has no leading slash and names the task twice, the cancel endpoint has the
    // slash; both must end up below "/api/v1" with each placeholder filled.
    config_.poll_endpoint = "tasks/{task_id}?again={task_id}";
    config_.cancel_endpoint = "/tasks/{task_id}/cancel";
    config_.mapping.status_path = "/status";
    config_.mapping.task_id_path = "/id";
    config_.mapping.success_statuses = {"done"};
    config_.mapping.failure_statuses = {"failed"};
    config_.mapping.pending_statuses = {"running"};
  }

  const ImageAdapter& adapter(std::string_view id = "generic_json") { return *registry_.get(id); }

  // A pending result without a status shows "-" in its place. For a completed result without
  // images, at(0) throws, so the test fails instead of comparing a misleading text.
  std::string poll_text(std::string_view adapter_id = "generic_json") {
    auto result = adapter(adapter_id).poll(ctx_, "t-1", config_);
    if (!result) return result.error().display();
    if (const auto* pending = std::get_if<ImageResult::Pending>(&result->outcome)) {
      return "pending " + pending->task_id + " " + pending->status.value_or("-");
    }
    const auto& completed = std::get<ImageResult::Completed>(result->outcome);
    return "completed " + completed.images.at(0).data;
  }

  std::string cancel_text() {
    auto result = adapter().cancel(ctx_, "t-1", config_);
    return result ? "ok" : result.error().display();
  }

  // Declared first: the environment is clean before the server starts.
  testing::ProxyEnvironmentGuard clean_environment_;
  // "running" is among the pending statuses, so a test that sets no route of its own gets "pending
  // t-1 running" from a poll, and a cancellation takes the 200 as success.
  Route route_ = [](FakeConnection& connection, const RecordedRequest&) {
    connection.respond(200, R"({"status":"running","id":"t-1"})");
  };
  FakeHttpServer server_;
  ImageAdapterRegistry registry_ = build_image_adapter_registry();
  ProviderRequestContext ctx_;
  ImageAdapterConfig config_;
};

TEST_F(RemoteImageTaskTest, PollSendsAGetToTheFilledEndpointWithKeyThenCustomHeaders) {
  EXPECT_EQ(poll_text(), "pending t-1 running");
  ASSERT_EQ(server_.requests().size(), 1u);
  const RecordedRequest sent = server_.requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/api/v1/tasks/t-1?again=t-1");
  EXPECT_EQ(sent.body, "");
  // One contiguous match pins the order as well as the values: the key, then the custom header,
  // then User-Agent, with nothing between them.
  EXPECT_THAT(sent.raw_head, HasSubstr("Authorization: Bearer sk-task-secret\r\nX-Team: blue\r\n"
                                       "User-Agent: "));

  // An absolute endpoint is used as it stands, but for the task id.
  config_.poll_endpoint = server_.url("/elsewhere/{task_id}");
  // The base URL now points at a port server_ does not use, so the poll can arrive only if the
  // absolute endpoint replaces it.
  ctx_.base_url = "http://127.0.0.1:1/unused";
  EXPECT_EQ(poll_text(), "pending t-1 running");
  EXPECT_EQ(server_.requests().back().target, "/elsewhere/t-1");
}

TEST_F(RemoteImageTaskTest, PollCarriesTheKeyAsTheAuthModeSays) {
  // In Bearer mode gemini_images sends x-goog-api-key rather than Authorization. ApiKeyHeader mode
  // uses the configured header name, or x-api-key when there is none, and Query mode puts the key
  // in the target instead.
  const struct {
    const char* adapter;
    ImageAuthMode mode;
    std::optional<std::string> header;
    const char* target;
    const char* key_header;  // nullptr: the key is in no header
  } cases[] = {
      {"generic_json", ImageAuthMode::Bearer, std::nullopt, "/api/v1/tasks/t-1", "Authorization"},
      {"gemini_images", ImageAuthMode::Bearer, std::nullopt, "/api/v1/tasks/t-1", "x-goog-api-key"},
      {"gemini_images", ImageAuthMode::ApiKeyHeader, std::nullopt, "/api/v1/tasks/t-1",
       "x-api-key"},
      {"generic_json", ImageAuthMode::ApiKeyHeader, "X-Key", "/api/v1/tasks/t-1", "X-Key"},
      {"generic_json", ImageAuthMode::Query, std::nullopt, "/api/v1/tasks/t-1?key=sk-task-secret",
       nullptr},
      {"generic_json", ImageAuthMode::None, std::nullopt, "/api/v1/tasks/t-1", nullptr},
  };
  config_.poll_endpoint = "tasks/{task_id}";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.adapter) + " " + std::string(image_auth_mode_name(c.mode)));
    config_.auth_mode = c.mode;
    config_.auth_header = c.header;
    // server_ keeps the requests of earlier rows, so the count is compared with this value to show
    // that the row sent exactly one.
    const std::size_t before = server_.requests().size();
    // Any adapter polls: only generic_json gives a task back.
    const std::string outcome = poll_text(c.adapter);
    ASSERT_EQ(server_.requests().size(), before + 1);
    const RecordedRequest sent = server_.requests().back();
    EXPECT_EQ(sent.target, c.target);
    const bool key_in_head = sent.raw_head.find(kTaskKey) != std::string::npos;
    // raw_head includes the request line, so in Query mode the key is found there although no
    // header holds it. In None mode it may appear nowhere in the head.
    EXPECT_EQ(key_in_head, c.key_header != nullptr || c.mode == ImageAuthMode::Query);
    if (c.key_header != nullptr) {
      EXPECT_THAT(sent.header(c.key_header).value_or(""), HasSubstr(kTaskKey));
      // A key sent in another header must not go out as Authorization too: for "X-Key" the count
      // is 0, for generic_json in Bearer mode it is 1.
      EXPECT_EQ(sent.header_count("Authorization"),
                std::string_view(c.key_header) == "Authorization" ? 1u : 0u);
    }
  }
}

TEST_F(RemoteImageTaskTest, PollOutcomesAndErrorTexts) {
  route_ = [](FakeConnection& connection, const RecordedRequest& request) {
    const std::string path = task_path(request);
    if (path == "/done/t-1") {
      // "SU1H" is base64 for "IMG", the text the first row expects, so a completed image holds
      // decoded bytes.
      connection.respond(200, R"({"status":"done","data":[{"b64_json":"SU1H"}]})");
    } else if (path == "/failed/t-1") {
      connection.respond(200, R"({"status":"failed","id":"t-1"})");
    } else if (path == "/odd/t-1") {
      connection.respond(200, R"({"status":"odd","id":"t-1"})");
    } else if (path == "/leak/t-1") {
      // The key stands twice in the body, so a redaction that stopped after the first hit would
      // fail the comparison.
      connection.respond(500, R"({"error":"bad key sk-task-secret, sk-task-secret!"})");
    } else {
      connection.respond(200, "not json");
    }
  };
  const struct {
    const char* endpoint;
    const char* adapter;
    const char* expected;
  } cases[] = {
      {"/done/{task_id}", "generic_json", "completed IMG"},
      {"/failed/{task_id}", "generic_json", "Provider error: Image task failed with status failed"},
      {"/odd/{task_id}", "generic_json", "Provider error: Unknown image task status: odd"},
      {"/leak/{task_id}", "generic_json",
       "Provider error: Image API error (500 Internal Server Error): "
       R"({"error":"bad key [REDACTED], [REDACTED]!"})"},
      {"/junk/{task_id}", "generic_json",
       "Provider error: Invalid image API response: parse error at line 1, "
       "column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    config_.poll_endpoint = c.endpoint;
    EXPECT_EQ(poll_text(c.adapter), c.expected);
  }
}

TEST_F(RemoteImageTaskTest, WithoutEndpointsPollFailsAndCancelSucceedsWithoutTraffic) {
  config_.poll_endpoint.reset();
  config_.cancel_endpoint.reset();
  EXPECT_EQ(poll_text("xai_images"),
            "Provider error: xai_images does not define a polling endpoint");
  EXPECT_EQ(cancel_text(), "ok");
  // Connections are counted rather than requests, so even one opened and left idle would fail the
  // test.
  EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(RemoteImageTaskTest, CancelPostsWithoutABodyAndLeavesTheAnswerUnread) {
  route_ = [](FakeConnection& connection, const RecordedRequest& request) {
    const std::string path = task_path(request);
    if (path == "/tasks/t-1/cancel") {
      connection.respond(202, "accepted");
    } else if (path.starts_with("/gone/")) {
      connection.respond(404, "no task sk-task-secret");
    } else {
      // A large answer the cancellation does not wait for.
      connection.write_head(200, {{"Content-Length", "100000000"}});
      // Far fewer bytes than the announced 100000000 are sent, and the handler then waits for the
      // client to leave. A cancellation that read the answer to its end would be held up here;
      // "ok" has to come from the status alone.
      connection.write("partial");
      connection.wait_for_disconnect();
    }
  };
  EXPECT_EQ(cancel_text(), "ok");
  const RecordedRequest sent = server_.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/v1/tasks/t-1/cancel");
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.header("Content-Length"), "0");
  EXPECT_THAT(sent.raw_head, HasSubstr("Authorization: Bearer sk-task-secret\r\nX-Team: blue\r\n"));

  config_.cancel_endpoint = "/endless/{task_id}";
  EXPECT_EQ(cancel_text(), "ok");

  config_.cancel_endpoint = "/gone/{task_id}";
  EXPECT_EQ(cancel_text(), "Provider error: Image cancellation failed: HTTP status 404 Not Found");
}

TEST_F(RemoteImageTaskTest, TransportFailuresNameNoKey) {
  // A key that the transport's own message holds, sent in the URL's query.
  ctx_.api_key = "Couldn't connect to server";
  config_.auth_mode = ImageAuthMode::Query;
  ctx_.base_url = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  const std::string polled = poll_text();
  EXPECT_THAT(polled, StartsWith("Provider error: Image polling failed: Failed to connect to"));
  // The marker proves that the key's text did occur in the message; without it the next check
  // would also pass on a message that never held the key.
  EXPECT_THAT(polled, HasSubstr("[REDACTED]"));
  EXPECT_THAT(polled, Not(HasSubstr(ctx_.api_key)));
  const std::string cancelled = cancel_text();
  EXPECT_THAT(cancelled, StartsWith("Provider error: Image cancellation failed: "
                                    "Failed to connect to"));
  EXPECT_THAT(cancelled, HasSubstr("[REDACTED]"));
  EXPECT_THAT(cancelled, Not(HasSubstr(ctx_.api_key)));
}

TEST_F(RemoteImageTaskTest, PollAndCancelGoThroughTheProvidersProxy) {
  if (testing::tinyproxy_program().empty()) GTEST_SKIP() << "tinyproxy not found";
  auto proxy = testing::ProxyProcess::start_tinyproxy(testing::tinyproxy_program());
  ASSERT_TRUE(proxy);
  ctx_.proxy_config = core::ProviderProxyConfig{"http", "127.0.0.1", proxy->port()};
  EXPECT_EQ(poll_text(), "pending t-1 running") << proxy->log();
  EXPECT_EQ(cancel_text(), "ok") << proxy->log();
  ASSERT_EQ(server_.requests().size(), 2u);
  // A proxy adds Via to what it forwards, so a request that went direct would arrive without it
  // and fail here.
  for (const RecordedRequest& sent : server_.requests()) {
    EXPECT_THAT(sent.header("Via").value_or(""), HasSubstr("tinyproxy")) << sent.target;
  }

  // With the proxy down nothing goes direct.
  proxy->stop();
  // server_ is still up and ctx_ still points at it, so a fallback to a direct connection would
  // succeed and show up as a third request in the count below.
  EXPECT_THAT(poll_text(), StartsWith("Provider error: Image polling failed: "));
  EXPECT_THAT(cancel_text(), StartsWith("Provider error: Image cancellation "
                                        "failed: "));
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
}  // namespace tarsk::providers
