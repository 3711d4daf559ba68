// The local API gateway end to end: the real program with a temporary HOME,
// its gateway commands called through the bridge, and other programs (curl)
// reaching the gateway over HTTP/1.1, HTTP/2 and HTTPS with a generated
// certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "platform/loopback_http.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::run_command;
using testing::shell_quote;

class GatewayE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start({{"TARSK_LOG", "trace"}})); }

  // A settings row as the settings store writes it (JSON text).
  void setting(const std::string& key, const std::string& json) {
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('" + key + "', '" + json + "')");
  }
  std::string curl(const std::string& arguments) {
    return run_command("curl -s --max-time 30 " + arguments).output;
  }
};

TEST_F(GatewayE2eTest, ChatTrafficShowsInLogsUsageAndConnectedPrograms) {
  testing::FakeHttpServer upstream([](testing::FakeConnection& c) {
    while (auto request = c.read_request()) {
      c.respond(
          200,
          R"({"id":"cmpl-e2e","model":"m-2026","choices":[{"index":0,"message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6}})",
          {{"Content-Type", "application/json"}});
    }
  });
  setting("gateway_port", "0");
  const Json created = ok("create_gateway_key", {{"name", "editor"}});
  const std::string key = created["plain_key"];
  const std::string provider = ok("create_provider", {{"input",
                                                       {{"name", "Local"},
                                                        {"provider_type", "openai"},
                                                        {"api_host", upstream.url("/v1")},
                                                        {"enabled", true}}}})["id"];
  ok("save_models", {{"providerId", provider},
                     {"models",
                      {{{"provider_id", provider},
                        {"model_id", "m"},
                        {"name", "m"},
                        {"model_type", "Chat"},
                        {"capabilities", {"TextChat"}},
                        {"enabled", true}}}}});
  ok("add_provider_key", {{"providerId", provider}, {"rawKey", "sk-upstream-e2e-key"}});
  EXPECT_EQ(ok("start_gateway"), nullptr);
  const std::string base =
      "http://127.0.0.1:" + std::to_string(ok("get_gateway_status")["port"].get<int>());

  EXPECT_EQ(curl("-H 'Authorization: Bearer " + key + "' " + base + "/v1/models"),
            R"({"object":"list","data":[{"id":"m","object":"model","created":)" +
                std::to_string(ok("list_providers")[0]["created_at"].get<long long>()) +
                R"(,"owned_by":"Local"}]})");
  EXPECT_EQ(
      curl("-H 'Authorization: Bearer " + key + "' -H 'Content-Type: application/json' -d " +
           shell_quote(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})") + " " +
           base + "/v1/chat/completions"),
      R"({"id":"cmpl-e2e","object":"chat.completion","model":"m-2026","choices":[{"index":0,"message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6}})");
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].header("authorization"), "Bearer sk-upstream-e2e-key");

  const Json logs = ok("list_gateway_request_logs");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["keyName"], "editor");
  EXPECT_EQ(logs[0]["statusCode"], 200);
  EXPECT_EQ(logs[0]["providerId"], provider);
  EXPECT_EQ(ok("get_gateway_metrics")["today_tokens"], 6);
  EXPECT_EQ(ok("get_gateway_usage_by_provider")[0]["provider_name"], "Local");
  const Json programs = ok("get_connected_programs");
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(programs[0]["key_name"], "editor");
  EXPECT_EQ(programs[0]["today_requests"], 1);
  EXPECT_EQ(ok("stop_gateway"), nullptr);
  expect_secret_nowhere("sk-upstream-e2e-key");
}

TEST_F(GatewayE2eTest, OtherProgramsReachTheGatewayWithAKey) {
  setting("gateway_port", "0");
  const Json created = ok("create_gateway_key", {{"name", "script"}});
  const std::string key = created["plain_key"];
  EXPECT_EQ(ok("start_gateway"), nullptr);
  const Json status = ok("get_gateway_status");
  ASSERT_EQ(status["is_running"], true);
  const std::string base = "http://127.0.0.1:" + std::to_string(status["port"].get<int>());

  EXPECT_EQ(curl(base + "/health"), R"({"status":"ok"})");
  EXPECT_EQ(curl("--http2-prior-knowledge -w ' %{http_version}' " + base + "/health"),
            R"({"status":"ok"} 2)");
  EXPECT_EQ(curl("-H 'Authorization: Bearer wrong' " + base + "/v1/models"),
            R"({"error":{"message":"Invalid or disabled API key","type":"invalid_request_error",)"
            R"("code":"invalid_api_key"}})");
  const std::string preflight =
      curl("-i -X OPTIONS -H 'Origin: https://app.test' " + base + "/v1/models");
  EXPECT_THAT(preflight, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(preflight, ::testing::HasSubstr("access-control-allow-methods: *"));

  // An accepted key reaches the route and has its last use stamped.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " + key + "' " + base +
                 "/v1/models"),
            "200");
  bool stamped = false;
  for (int i = 0; i < 400 && !stamped; ++i) {
    stamped = ok("list_gateway_keys")[0]["last_used_at"].is_number_integer();
    if (!stamped) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(stamped);

  ok("toggle_gateway_key", {{"id", created["gateway_key"]["id"]}, {"enabled", false}});
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " + key + "' " + base +
                 "/v1/models"),
            "401");
  EXPECT_EQ(ok("decrypt_gateway_key", {{"id", created["gateway_key"]["id"]}}), key);

  EXPECT_EQ(ok("stop_gateway"), nullptr);
  EXPECT_EQ(ok("get_gateway_status")["is_running"], false);
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + base + "/health"), "000");
  // The plain key is in no file of the data folder and in no log line.
  expect_secret_nowhere(key);
}

TEST_F(GatewayE2eTest, HttpsWithAGeneratedCertificateAndAStopThatDrains) {
  const Json paths = ok("generate_self_signed_cert");
  EXPECT_EQ(paths["cert_path"], (run_->data_dir() / "ssl" / "cert.pem").string());
  const std::string ssl_port = std::to_string(testing::unused_port());
  setting("gateway_port", "0");
  setting("gateway_ssl_port", ssl_port);
  setting("gateway_ssl_enabled", "true");
  // Stored with the home folder's placeholder, as the interface stores paths.
  setting("gateway_ssl_cert_path", R"("{{TARSK_HOME}}/ssl/cert.pem")");
  setting("gateway_ssl_key_path", R"("{{TARSK_HOME}}/ssl/key.pem")");
  EXPECT_EQ(ok("start_gateway"), nullptr);
  const Json status = ok("get_gateway_status");
  EXPECT_EQ(status["ssl_enabled"], true);
  EXPECT_EQ(std::to_string(status["https_port"].get<int>()), ssl_port);
  const std::string cacert = "--cacert " + shell_quote(paths["cert_path"].get<std::string>()) + " ";
  EXPECT_EQ(
      curl(cacert + "--http2 -w ' %{http_version}' https://127.0.0.1:" + ssl_port + "/health"),
      R"({"status":"ok"} 2)");
  EXPECT_EQ(curl(cacert + "https://localhost:" + ssl_port + "/health"), R"({"status":"ok"})");

  // A request left half-sent does not keep the gateway from stopping.
  auto half =
      platform::RawHttpConnection::open(static_cast<std::uint16_t>(status["port"].get<int>()));
  ASSERT_TRUE(half);
  ASSERT_TRUE((*half)->write("GET /health HTTP/1.1\r\nHost: 127.0.0.1"));
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("stop_gateway"), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 25s);
  EXPECT_TRUE((*half)->wait_closed(5s));
  EXPECT_EQ(ok("get_gateway_status")["is_running"], false);
}

}  // namespace
}  // namespace tarsk
