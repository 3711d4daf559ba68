// The real Claude Code against the running gateway, configured by hand as
// most users give it a key: ANTHROPIC_BASE_URL at the gateway and
// ANTHROPIC_API_KEY holding a gateway key, which it sends as x-api-key, in
// a HOME of its own where Tarsk wrote nothing. The model service behind the
// gateway is scripted at the wire level; the CLI comes from
// tests/coding_cli/install_coding_clis.sh.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_model_services.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kKeyedAnswer = "Answer reached through the x-api-key header";
constexpr std::string_view kProviderKey = "sk-ant-upstream-by-hand";

// The model service: each Messages call is answered with one text block as
// an event stream, a token count with 3, anything else with a 404.
void serve_claude_upstream(testing::FakeConnection& c) {
  while (auto request = c.read_request(std::chrono::seconds(120))) {
    const std::string path = request->target.substr(0, request->target.find('?'));
    if (path.ends_with("/count_tokens")) {
      c.respond(200, R"({"input_tokens":3})", {{"Content-Type", "application/json"}});
      continue;
    }
    if (!path.ends_with("/messages")) {
      c.respond(404, R"({"type":"error","error":{"type":"not_found_error","message":"no"}})",
                {{"Content-Type", "application/json"}});
      continue;
    }
    const Json body = Json::parse(request->body, nullptr, false);
    const std::string model = body.is_object() ? body.value("model", "m") : "m";
    c.respond(200, testing::anthropic_text_stream(model, kKeyedAnswer),
              {{"Content-Type", "text/event-stream"}});
  }
}

class GatewayCliKeyE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    claude_ =
        fs::path(testing::source_dir()) / ".cache/coding-cli-node/node_modules/.bin" / "claude";
    ASSERT_TRUE(fs::exists(claude_))
        << "Claude Code is not installed: run tests/coding_cli/install_coding_clis.sh";
    ASSERT_NO_FATAL_FAILURE(start());
    command_timeout_ = std::chrono::seconds(60);
  }

  testing::FakeHttpServer upstream_{serve_claude_upstream};
  fs::path claude_;
};

TEST_F(GatewayCliKeyE2eTest, ClaudeCodeWithOnlyItsOwnKeyVariables) {
  const std::string provider = ok("create_provider", {{"input",
                                                       {{"name", "Claude by hand"},
                                                        {"provider_type", "anthropic"},
                                                        {"api_host", upstream_.url("")},
                                                        {"enabled", true}}}})["id"];
  ok("save_models", {{"providerId", provider},
                     {"models",
                      {{{"provider_id", provider},
                        {"model_id", "claude-sonnet-4-5"},
                        {"name", "Claude Sonnet 4.5"},
                        {"model_type", "Chat"},
                        {"capabilities", {"TextChat"}},
                        {"enabled", true}}}}});
  ok("add_provider_key", {{"providerId", provider}, {"rawKey", std::string(kProviderKey)}});
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('gateway_port', '0')");
  const std::string key = ok("create_gateway_key", {{"name", "claude by hand"}})["plain_key"];
  ASSERT_EQ(ok("start_gateway"), nullptr);
  const int port = ok("get_gateway_status")["port"];

  testing::TempDir cli_home;
  const fs::path work = cli_home.path() / "project";
  fs::create_directories(work);
  const auto result =
      testing::run_command("cd " + testing::shell_quote(work.string()) +
                           " && HOME=" + testing::shell_quote(cli_home.path().string()) +
                           " ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(port) +
                           " ANTHROPIC_API_KEY=" + testing::shell_quote(key) +
                           " DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 DISABLE_ERROR_REPORTING=1"
                           " CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 timeout 120 " +
                           testing::shell_quote(claude_.string()) +
                           " -p 'Say hello' --model claude-sonnet-4-5 </dev/null 2>&1");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find(kKeyedAnswer), std::string::npos) << result.output;

  // The calls reached the model service with the provider's key alone in
  // x-api-key; the gateway key went nowhere upstream.
  bool reached = false;
  for (const auto& request : upstream_.requests()) {
    reached = reached || request.target.starts_with("/v1/messages");
    EXPECT_EQ(request.header("x-api-key"), std::string(kProviderKey)) << request.raw_head;
    EXPECT_EQ(request.header_count("x-api-key"), 1u) << request.raw_head;
    EXPECT_EQ(request.raw_head.find(key), std::string::npos) << request.raw_head;
    EXPECT_EQ(request.body.find(key), std::string::npos);
  }
  EXPECT_TRUE(reached) << result.output;
  // The gateway's own record names the key the CLI sent (a stop waits for
  // the rows of what it served).
  EXPECT_EQ(ok("stop_gateway"), nullptr);
  const auto names = column("SELECT DISTINCT key_name FROM gateway_request_logs");
  EXPECT_EQ(names, std::vector<std::string>{"claude by hand"});
}

}  // namespace
}  // namespace tarsk
