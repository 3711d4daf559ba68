// Quick Connect with the real coding CLIs, from a home where the user has
// set up each CLI for a service of their own: the program connects Claude
// Code, Codex, Gemini CLI and OpenCode to its running gateway, and each CLI
// prints the answer of a scripted model service behind the gateway; after
// "Remove Fields Only" every file is the user's again, byte for byte, and
// each CLI reads it and goes to the user's own service with the user's own
// key. The CLIs come from tests/coding_cli/install_coding_clis.sh; their
// telemetry and update checks are turned off with their own variables and
// settings, and a proxy on a closed port keeps everything else they might
// reach for off the network.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_model_services.hpp"
#include "tests/support/files.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::shell_quote;

constexpr std::string_view kAnswer = "Harbour lights answer from upstream";

std::string sse(const Json& data, std::string_view event = {}) {
  return testing::sse_frame(data.dump(), event);
}

// One streamed answer per wire, each saying kAnswer.
std::string chat_stream(const std::string& model) {
  const auto chunk = [&](const Json& delta, const Json& finish) {
    return sse({{"id", "c1"},
                {"object", "chat.completion.chunk"},
                {"created", 1},
                {"model", model},
                {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}});
  };
  return chunk({{"role", "assistant"}, {"content", ""}}, nullptr) +
         chunk({{"content", kAnswer}}, nullptr) + chunk(Json::object(), "stop") +
         sse({{"id", "c1"},
              {"object", "chat.completion.chunk"},
              {"created", 1},
              {"model", model},
              {"choices", Json::array()},
              {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}}}) +
         testing::sse_frame("[DONE]");
}

std::string responses_stream(const std::string& model) {
  const Json item = {
      {"id", "msg_1"},
      {"type", "message"},
      {"status", "completed"},
      {"role", "assistant"},
      {"content", {{{"type", "output_text"}, {"text", kAnswer}, {"annotations", Json::array()}}}}};
  const Json done = {{"id", "resp_1"},
                     {"object", "response"},
                     {"created_at", 1},
                     {"status", "completed"},
                     {"model", model},
                     {"output", {item}},
                     {"usage", {{"input_tokens", 3}, {"output_tokens", 2}, {"total_tokens", 5}}}};
  Json started = done;
  started["status"] = "in_progress";
  started["output"] = Json::array();
  Json open_item = item;
  open_item["status"] = "in_progress";
  open_item["content"] = Json::array();
  const auto event = [](const char* type, Json data) {
    data["type"] = type;
    return sse(data, type);
  };
  const Json at = {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}};
  Json part = at;
  part["part"] = {{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}};
  Json delta = at;
  delta["delta"] = kAnswer;
  Json text_done = at;
  text_done["text"] = kAnswer;
  return event("response.created", {{"response", started}}) +
         event("response.output_item.added", {{"output_index", 0}, {"item", open_item}}) +
         event("response.content_part.added", part) + event("response.output_text.delta", delta) +
         event("response.output_text.done", text_done) +
         event("response.output_item.done", {{"output_index", 0}, {"item", item}}) +
         event("response.completed", {{"response", done}});
}

std::string gemini_stream() {
  return sse({{"candidates",
               {{{"content", {{"role", "model"}, {"parts", {{{"text", kAnswer}}}}}},
                 {"finishReason", "STOP"},
                 {"index", 0}}}},
              {"usageMetadata",
               {{"promptTokenCount", 3}, {"candidatesTokenCount", 2}, {"totalTokenCount", 5}}}});
}

// The model service behind the gateway: every provider of the test points
// here, each wire answered on its own path.
void serve_upstream(testing::FakeConnection& c) {
  while (auto request = c.read_request(std::chrono::seconds(120))) {
    const std::string path = request->target.substr(0, request->target.find('?'));
    const Json body = Json::parse(request->body.empty() ? "{}" : request->body, nullptr, false);
    const std::string model =
        body.is_object() && body.contains("model") && body["model"].is_string() ? body["model"]
                                                                                : "m";
    const testing::Headers event_stream = {{"Content-Type", "text/event-stream"}};
    if (path.ends_with("/chat/completions")) {
      if (body.is_object() && body.value("stream", false)) {
        c.respond(200, chat_stream(model), event_stream);
      } else {
        c.respond(200,
                  Json{{"id", "c1"},
                       {"object", "chat.completion"},
                       {"created", 1},
                       {"model", model},
                       {"choices",
                        {{{"index", 0},
                          {"message", {{"role", "assistant"}, {"content", kAnswer}}},
                          {"finish_reason", "stop"}}}}}
                      .dump(),
                  {{"Content-Type", "application/json"}});
      }
    } else if (path.ends_with("/responses")) {
      c.respond(200, responses_stream(model), event_stream);
    } else if (path.ends_with("/messages/count_tokens")) {
      c.respond(200, R"({"input_tokens":3})", {{"Content-Type", "application/json"}});
    } else if (path.ends_with("/messages")) {
      c.respond(200, testing::anthropic_text_stream(model, kAnswer), event_stream);
    } else if (path.ends_with(":streamGenerateContent")) {
      c.respond(200, gemini_stream(), event_stream);
    } else if (path.ends_with(":countTokens")) {
      c.respond(200, R"({"totalTokens":3})", {{"Content-Type", "application/json"}});
    } else {
      c.respond(404, R"({"error":"not scripted"})", {{"Content-Type", "application/json"}});
    }
  }
}

class CodingCliE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    bin_ = fs::path(testing::source_dir()) / ".cache/coding-cli-node/node_modules/.bin";
    for (const char* cli : {"claude", "codex", "gemini", "opencode"}) {
      ASSERT_TRUE(fs::exists(bin_ / cli))
          << cli << " is not installed: run tests/coding_cli/install_coding_clis.sh";
    }
    ASSERT_NO_FATAL_FAILURE(start());
    command_timeout_ = std::chrono::seconds(60);
  }

  // A provider of `type` at the scripted service, with one enabled model and
  // its own upstream key.
  void provider(const std::string& type, const std::string& model) {
    add_chat_provider(upstream_.url(""), model, "sk-upstream-" + type, type, type + " upstream");
  }

  // Runs a CLI in a folder of the program's HOME, with HOME pointing there
  // and `env` before it; its standard output and error together.
  testing::CommandResult run_cli(const std::string& env, const std::string& cli,
                                 const std::string& arguments) {
    const fs::path work = home_ / "project";
    fs::create_directories(work);
    return testing::run_command("cd " + shell_quote(work.string()) +
                                " && HOME=" + shell_quote(home_.path().string()) + " " + env +
                                " timeout 120 " + shell_quote((bin_ / cli).string()) + " " +
                                arguments + " </dev/null 2>&1");
  }

  testing::FakeHttpServer upstream_{serve_upstream};
  fs::path bin_;
};

// The user's own files: each CLI set up for the service at `url` with the
// user's own key (Gemini CLI's update checks off in its own settings).
struct UserFile {
  std::string path;
  std::string bytes;
};
std::vector<UserFile> users_files(const std::string& url) {
  return {
      {".claude/settings.json",
       R"({"env": {"ANTHROPIC_BASE_URL": ")" + url +
           R"(", "ANTHROPIC_AUTH_TOKEN": "user-own-anthropic"}, "permissions": {"allow": []}})"},
      {".claude/config.json", "{\n  \"theme\": \"dark\"\n}\n"},
      {".codex/auth.json", "{\"OPENAI_API_KEY\": \"user-own-openai\"}\n"},
      {".codex/config.toml",
       "# my own service\nmodel_provider = \"mine\"\n\n[model_providers.mine]\nname = \"Mine\"\n"
       "base_url = \"" +
           url + "/v1\"\nwire_api = \"responses\"\nrequires_openai_auth = true\n"},
      {".gemini/.env",
       "# mine\r\nGEMINI_API_KEY=user-own-gemini\r\nGOOGLE_GEMINI_BASE_URL=" + url + "\r\n"},
      {".gemini/settings.json",
       R"({"security": {"auth": {"selectedType": "gemini-api-key"}}, "general": )"
       R"({"enableAutoUpdate": false, "enableAutoUpdateNotification": false}})"},
      {".config/opencode/opencode.json",
       R"({"model": "mine/m1", "provider": {"mine": {"npm": "@ai-sdk/openai-compatible", )"
       R"("options": {"baseURL": ")" +
           url + R"(/v1", "apiKey": "user-own-opencode"}, "models": {"m1": {"name": "M1"}}}}})"},
  };
}

// How each CLI is run, and what it sends where.
struct CliRun {
  const char* cli;
  std::string env;
  const char* arguments;
  const char* upstream_path;
  const char* upstream_key;
  const char* own_key;  // the user's key as the CLI sends it to the user's service
};

class CodingCliRunsTest : public CodingCliE2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CodingCliE2eTest::SetUp());
    provider("anthropic", "claude-sonnet-4-5");
    provider("openai", "gpt-5");
    provider("gemini", "gemini-2.5-pro");
    // OpenCode asks for the one model its file names, "default".
    provider("custom", "default");
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('gateway_port', '0')");
    key_id_ = ok("create_gateway_key", {{"name", "clis"}})["gateway_key"]["id"];
    gateway_key_ = ok("decrypt_gateway_key", {{"id", key_id_}});
    ASSERT_EQ(ok("start_gateway"), nullptr);
  }

  void connect_all() {
    for (const char* tool : kTools) {
      EXPECT_EQ(ok("connect_cli_tool", {{"tool", tool}, {"keyId", key_id_}, {"protocol", "http"}}),
                nullptr)
          << tool;
    }
  }

  void disconnect_all(bool restore) {
    for (const char* tool : kTools) {
      EXPECT_EQ(ok("disconnect_cli_tool", {{"tool", tool}, {"restoreBackup", restore}}), nullptr)
          << tool;
    }
  }

  // Gemini CLI reads ~/.gemini/.env only in a folder the user trusts, and
  // Tarsk trusts none on the user's behalf: the test trusts its project as
  // the user would.
  void trust_project() {
    testing::write_file(home_ / ".gemini/trustedFolders.json",
                        Json{{(home_ / "project").string(), "TRUST_FOLDER"}}.dump());
  }

  // Each CLI answers through the gateway, which asks the model service with
  // the provider's own key, never the gateway key.
  void expect_each_cli_through_the_gateway() {
    for (const auto& c : runs_) {
      SCOPED_TRACE(c.cli);
      const std::size_t before = upstream_.requests().size();
      const auto result = run_cli(network_ + c.env, c.cli, c.arguments);
      EXPECT_EQ(result.exit_code, 0) << result.output;
      EXPECT_NE(result.output.find(kAnswer), std::string::npos) << result.output;
      EXPECT_EQ(result.output.find("Both GOOGLE_API_KEY and GEMINI_API_KEY are set"),
                std::string::npos)
          << result.output;
      bool reached = false;
      const auto requests = upstream_.requests();
      for (std::size_t i = before; i < requests.size(); ++i) {
        const auto& request = requests[i];
        if (!request.target.starts_with(c.upstream_path)) continue;
        reached = true;
        if (c.upstream_key) {
          const std::string expected = std::string("Bearer ") + c.upstream_key;
          const auto authorization = request.header("authorization");
          const auto api_key = request.header("x-api-key");
          EXPECT_TRUE(authorization == expected || api_key == std::string(c.upstream_key))
              << request.raw_head;
        } else {
          EXPECT_NE(request.target.find("key=sk-upstream-gemini"), std::string::npos)
              << request.target;
        }
      }
      EXPECT_TRUE(reached) << result.output;
    }
  }

  // Each CLI reads its files again and asks the user's own service with
  // the user's own key; nothing goes through the gateway.
  void expect_each_cli_through(testing::FakeHttpServer& own) {
    const auto key_sent = [](const testing::RecordedRequest& request) {
      for (const char* name : {"authorization", "x-api-key", "x-goog-api-key"})
        if (auto value = request.header(name)) return *value;
      return std::string();
    };
    for (const auto& c : runs_) {
      SCOPED_TRACE(c.cli);
      const std::size_t before = own.requests().size();
      const std::size_t through_gateway = upstream_.requests().size();
      const auto result = run_cli(network_ + c.env, c.cli, c.arguments);
      EXPECT_EQ(result.exit_code, 0) << result.output;
      EXPECT_NE(result.output.find(kAnswer), std::string::npos) << result.output;
      const auto requests = own.requests();
      bool reached = false;
      for (std::size_t i = before; i < requests.size(); ++i) {
        if (key_sent(requests[i]).empty()) continue;
        reached = true;
        EXPECT_EQ(key_sent(requests[i]), c.own_key) << requests[i].raw_head;
      }
      EXPECT_TRUE(reached) << result.output;
      EXPECT_EQ(upstream_.requests().size(), through_gateway);
    }
  }

  // The gateway key is left in no file of the home, the slots included.
  void expect_no_gateway_key_left() {
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(testing::read_file(entry.path()).find(gateway_key_), std::string::npos)
            << entry.path();
      }
    }
  }

  // While connected every CLI answers through the gateway and nothing goes
  // to the user's own service; after "Remove Fields Only" every file is the
  // user's again, byte for byte, no gateway key is left, and each CLI goes
  // to the user's service.
  void expect_through_the_gateway_then_back_to(testing::FakeHttpServer& own,
                                               const std::vector<UserFile>& originals) {
    trust_project();
    expect_each_cli_through_the_gateway();
    EXPECT_EQ(own.requests().size(), 0u);

    disconnect_all(false);
    for (const auto& file : originals)
      EXPECT_EQ(testing::read_file(home_ / file.path), file.bytes) << file.path;
    expect_no_gateway_key_left();
    expect_each_cli_through(own);
  }

  static constexpr const char* kTools[] = {"claude_code", "codex", "gemini", "opencode"};
  std::string key_id_;
  std::string gateway_key_;
  // Anything a CLI reaches for beyond loopback meets a closed port.
  const std::string closed_ = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  const std::string network_ = "HTTPS_PROXY=" + closed_ + " HTTP_PROXY=" + closed_ +
                               " https_proxy=" + closed_ + " http_proxy=" + closed_ +
                               " NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost ";
  const std::vector<CliRun> runs_ = {
      {"claude",
       "DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 DISABLE_ERROR_REPORTING=1 "
       "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
       "-p 'Say hello' --model claude-sonnet-4-5", "/v1/messages", "sk-upstream-anthropic",
       "Bearer user-own-anthropic"},
      {"codex", "",
       "exec --skip-git-repo-check -c check_for_update_on_startup=false "
       "-c analytics.enabled=false -m gpt-5 'Say hello'",
       "/v1/responses", "sk-upstream-openai", "Bearer user-own-openai"},
      {"gemini", "GEMINI_TELEMETRY_ENABLED=false", "-p 'Say hello' -m gemini-2.5-pro",
       "/v1beta/models/gemini-2.5-pro:streamGenerateContent", nullptr, "user-own-gemini"},
      // No -m: OpenCode takes the model its file names, the gateway's while
      // connected and the user's own after the remove.
      {"opencode",
       "OPENCODE_DISABLE_AUTOUPDATE=1 OPENCODE_DISABLE_MODELS_FETCH=1 "
       "OPENCODE_DISABLE_LSP_DOWNLOAD=1",
       "run 'Say hello'", "/v1/chat/completions", "sk-upstream-custom", "Bearer user-own-opencode"},
  };
};

TEST_F(CodingCliRunsTest, EachCliAnswersThroughTheGatewayAndThenThroughTheUsersOwnService) {
  testing::FakeHttpServer own{serve_upstream};
  const std::vector<UserFile> originals = users_files(own.url(""));
  for (const auto& file : originals) testing::write_file(home_ / file.path, file.bytes);

  connect_all();
  for (const Json& status : ok("get_all_cli_tool_statuses")) {
    if (status["id"] == "cursor") continue;
    EXPECT_EQ(status["status"], "connected") << status.dump();
    EXPECT_EQ(status["note"].is_string(), status["id"] == "gemini") << status.dump();
  }
  EXPECT_FALSE(fs::exists(home_ / ".gemini/trustedFolders.json"));
  expect_through_the_gateway_then_back_to(own, originals);
}

// A home kept in a dotfiles folder (as stow and chezmoi lay it out), with
// the user's own proxy line in Gemini CLI's .env and a file of the user's
// beside a configuration: every link stays a link through a connect and a
// restore, the files behind them come back byte for byte, and the status
// follows the key.
TEST_F(CodingCliRunsTest, LinkedConfigurationsStayLinksAndTheStatusFollowsTheKey) {
  testing::FakeHttpServer own{serve_upstream};
  std::vector<UserFile> originals = users_files(own.url(""));
  for (auto& file : originals) {
    if (file.path == ".gemini/.env") file.bytes += "GEMINI_API_BASE_URL=" + own.url("") + "\r\n";
    std::string stored = file.path;
    std::replace(stored.begin(), stored.end(), '/', '_');
    testing::write_file(home_ / "dotfiles" / stored, file.bytes);
    fs::create_directories((home_ / file.path).parent_path());
    fs::create_symlink(
        fs::path("..") / (file.path.starts_with(".config/") ? ".." : "") / "dotfiles" / stored,
        home_ / file.path);
  }
  testing::write_file(home_ / ".claude/settings.tmp", "the user's own notes");
  ASSERT_EQ(testing::read_file(home_ / ".claude/settings.json"), originals[0].bytes);

  connect_all();
  trust_project();
  expect_each_cli_through_the_gateway();
  for (const auto& file : originals) EXPECT_TRUE(fs::is_symlink(home_ / file.path)) << file.path;

  // The key disabled, then known to no gateway: the CLIs would be refused,
  // and the status says so.
  EXPECT_EQ(ok("toggle_gateway_key", {{"id", key_id_}, {"enabled", false}}), nullptr);
  for (const Json& status : ok("get_all_cli_tool_statuses")) {
    if (status["id"] == "cursor") continue;
    EXPECT_EQ(status["status"], "not_connected") << status.dump();
    EXPECT_EQ(status["note"],
              "The key Tarsk wrote (clis) is disabled: enable it or connect again with another "
              "key.");
    EXPECT_EQ(status["hasBackup"], true);
  }
  const auto refused = run_cli(network_ + runs_[3].env, "opencode", "run 'Say hello'");
  EXPECT_NE(refused.output.find("Invalid or disabled API key"), std::string::npos)
      << refused.output;
  EXPECT_EQ(ok("toggle_gateway_key", {{"id", key_id_}, {"enabled", true}}), nullptr);

  disconnect_all(true);
  for (const auto& file : originals) {
    EXPECT_TRUE(fs::is_symlink(home_ / file.path)) << file.path;
    EXPECT_EQ(testing::read_file(home_ / file.path), file.bytes) << file.path;
  }
  EXPECT_EQ(testing::read_file(home_ / ".claude/settings.tmp"), "the user's own notes");
  for (const Json& status : ok("get_all_cli_tool_statuses")) {
    EXPECT_EQ(status["hasBackup"], false) << status.dump();
    EXPECT_NE(status["status"], "connected") << status.dump();
  }
  expect_no_gateway_key_left();
  expect_each_cli_through(own);
}

// Settings files as their users write them: Gemini CLI's with comments,
// OpenCode's opencode.jsonc with comments and closing commas, Claude Code's
// in a layout of the user's own (Claude Code reads no comments, and a
// connect refuses a file with one, saying so). Each connects, each CLI
// answers through the gateway, and a remove gives every byte back.
TEST_F(CodingCliRunsTest, CommentedSettingsConnectAndComeBackByteForByte) {
  testing::FakeHttpServer own{serve_upstream};
  const std::string url = own.url("");

  const std::string commented = "{\n  // mine\n  \"model\": \"opus\"\n}\n";
  testing::write_file(home_ / ".claude/settings.json", commented);
  const auto refused = run_cli(network_ + runs_[0].env, "claude", "-p 'Say hello'");
  EXPECT_NE(refused.output.find("Invalid or malformed JSON"), std::string::npos) << refused.output;
  EXPECT_EQ(error("connect_cli_tool",
                  {{"tool", "claude_code"}, {"keyId", key_id_}, {"protocol", "http"}}),
            "Gateway error: Failed to write Claude Code config (rolled back): Gateway error: "
            "Failed to parse JSON: a comment at line 2 column 3 (this file takes none)");
  EXPECT_EQ(testing::read_file(home_ / ".claude/settings.json"), commented);
  EXPECT_FALSE(fs::exists(home_ / ".tarsk/backups/claude_code/settings.json"));

  std::vector<UserFile> originals;
  for (const UserFile& file : users_files(url)) {
    if (file.path == ".claude/settings.json" || file.path == ".gemini/settings.json" ||
        file.path == ".config/opencode/opencode.json")
      continue;
    originals.push_back(file);
  }
  originals.push_back(
      {".claude/settings.json",
       "{\n    \"env\" : {\n        \"ANTHROPIC_BASE_URL\" : \"" + url +
           "\",\n        \"ANTHROPIC_AUTH_TOKEN\" : \"user-own-anthropic\"\n    },\n\n"
           "    \"permissions\" : { \"allow\" : [ ] }\n}\n"});
  originals.push_back(
      {".gemini/settings.json",
       "{\n  \"security\": {\"auth\": {\"selectedType\": \"gemini-api-key\"}}, // key\n"
       "  /* no update checks */\n  \"general\": {\"enableAutoUpdate\": false, "
       "\"enableAutoUpdateNotification\": false}\n}\n"});
  originals.push_back(
      {".config/opencode/opencode.jsonc",
       "{\n  // mine\n  \"model\": \"mine/m1\",\n  \"provider\": {\n    \"mine\": {\n      "
       "\"npm\": "
       "\"@ai-sdk/openai-compatible\",\n      \"options\": {\"baseURL\": \"" +
           url +
           "/v1\", \"apiKey\": \"user-own-opencode\"},\n      \"models\": {\"m1\": {\"name\": "
           "\"M1\"}},\n    },\n  },\n}\n"});
  for (const auto& file : originals) testing::write_file(home_ / file.path, file.bytes);

  connect_all();
  for (const Json& status : ok("get_all_cli_tool_statuses")) {
    if (status["id"] != "cursor") {
      EXPECT_EQ(status["status"], "connected") << status.dump();
    }
  }
  EXPECT_FALSE(fs::exists(home_ / ".config/opencode/opencode.json"));
  // The user's comments are still there while connected.
  EXPECT_NE(testing::read_file(home_ / ".gemini/settings.json").find("/* no update checks */"),
            std::string::npos);
  EXPECT_NE(testing::read_file(home_ / ".config/opencode/opencode.jsonc").find("// mine"),
            std::string::npos);
  expect_through_the_gateway_then_back_to(own, originals);
}

}  // namespace
}  // namespace tarsk
