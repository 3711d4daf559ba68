// The streamable HTTP session against a loopback server scripted at the wire
// level: what each POST carries, both answer forms, a server request met on
// the event stream, and the closing DELETE.

#include "core/mcp_client/http_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk::core::mcp {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeHttpServer;

TEST(HttpMcpClient, CarriesTheSessionAndAnswersServerRequests) {
  FakeHttpServer server([](FakeConnection& c) {
    while (auto request = c.read_request()) {
      if (request->method == "DELETE") {
        c.respond(200, "");
        continue;
      }
      auto message = base::json::parse(request->body).value();
      const std::string method = message.value("method", "");
      if (method == "initialize") {
        c.respond(200,
                  R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-03-26",)"
                  R"("capabilities":{},"serverInfo":{"name":"s","version":"1"}}})",
                  {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "abc"}});
      } else if (method == "tools/list") {
        const std::string id = base::json::compact(message["id"]);
        c.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
        c.write_chunk("data: {\"jsonrpc\":\"2.0\",\"id\":\"srv\",\"method\":\"ping\"}\n\n");
        c.write_chunk("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + id +
                      ",\"result\":{\"tools\":[{\"name\":\"a\"}],");
        c.write_chunk("\ndata: \"nextCursor\":null}}\n\n");
        c.end_chunks();
      } else {
        c.respond(202, "");  // notifications and our answer to the ping
      }
    }
  });
  auto client = http_client_transport(server.url("/mcp"), R"({"X-Key":"k"})");
  ASSERT_TRUE(client);
  auto version = initialize_session(**client, WaitLimit::within(10s));
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, "2025-03-26");
  auto tools = list_all_tools(**client, WaitLimit::within(10s));
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ(base::json::compact(**(*tools)[0].input_schema), "{}");
  (*client)->close();

  auto requests = server.requests();
  std::string seen;
  for (const auto& r : requests) seen += r.method + " " + r.body + "\n";
  ASSERT_EQ(requests.size(), 5u) << seen;  // initialize, initialized, tools/list, pong, DELETE
  EXPECT_EQ(requests[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(requests[0].header("Mcp-Session-Id"), std::nullopt);
  EXPECT_EQ(requests[0].header("X-Key"), "k");
  EXPECT_EQ(base::json::parse(requests[0].body).value()["params"]["protocolVersion"], "2025-06-18");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Mcp-Session-Id"), "abc") << i;
    EXPECT_EQ(requests[i].header("MCP-Protocol-Version"), "2025-03-26") << i;
  }
  EXPECT_EQ(requests[3].body, R"({"jsonrpc":"2.0","id":"srv","result":{}})");
  EXPECT_EQ(requests[4].method, "DELETE");
}

TEST(HttpMcpClient, AnAbandonedRequestIsCancelledAndAFailedOneNamesTheStatus) {
  FakeHttpServer server([](FakeConnection& c) {
    while (auto request = c.read_request()) {
      auto message = base::json::parse(request->body).value();
      const std::string method = message.value("method", "");
      if (method == "slow") {
        c.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
        c.wait_for_disconnect(5s);
        return;
      }
      if (method == "broken") {
        c.respond(404, "no such session");
        continue;
      }
      c.respond(202, "");
    }
  });
  HttpMcpClient client(server.url("/mcp"), {});
  auto slow = client.request("slow", Json::object(), WaitLimit::within(200ms));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), McpFailure::Kind::TimedOut);
  ASSERT_TRUE(server.wait_for_requests(2));
  EXPECT_EQ(base::json::parse(server.requests()[1].body).value()["method"],
            "notifications/cancelled");
  auto broken = client.request("broken", Json::object(), WaitLimit::within(10s));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "HTTP status 404 Not Found: no such session");
}

}  // namespace
}  // namespace tarsk::core::mcp
