#include "app/commands/gateway/gateway_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/testing/command_fixture.hpp"
#include "gateway/gateway_control.hpp"
#include "tests/support/command.hpp"

namespace tarsk::app {
namespace {

class GatewayCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(gateway_commands());
    states_.manage(std::make_shared<gateway::GatewayService>(
        state_->db, std::shared_ptr<const core::MasterKey>(state_, &state_->master_key)));
  }
};

TEST_F(GatewayCommandsTest, TemplatesAreFixedTexts) {
  const Json list = ok("list_gateway_templates");
  ASSERT_EQ(list.size(), 4u);
  const std::pair<const char*, std::size_t> lengths[] = {
      {"cursor", 84}, {"vscode", 147}, {"claude_code", 91}, {"openai_compatible", 89}};
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& entry = list[i];
    EXPECT_EQ(entry["id"], lengths[i].first);
    EXPECT_EQ(entry["target"], entry["id"]);
    EXPECT_EQ(entry["content"].get<std::string>().size(), lengths[i].second) << entry["id"];
    EXPECT_EQ(ok("copy_gateway_template", {{"templateId", entry["id"]}}), entry["content"]);
  }
  EXPECT_EQ(
      list[2].dump(),
      R"({"id":"claude_code","name":"Claude Code","target":"claude_code","format":"markdown",)"
      R"("content":"export ANTHROPIC_AUTH_TOKEN=\"YOUR_KEY\"\nexport )"
      R"(ANTHROPIC_BASE_URL=\"http://localhost:8080/v1\"","copyHint":"Add to your shell )"
      R"x(profile (~/.bashrc or ~/.zshrc)"})x");
  EXPECT_EQ(list[0]["content"],
            "{\n  \"openai.apiKey\": \"YOUR_KEY\",\n  \"openai.apiBaseUrl\": "
            "\"http://localhost:8080/v1\"\n}");
  EXPECT_EQ(ok("list_gateway_templates"), list);
  for (const char* id : {"continue", "Cursor", ""}) {
    EXPECT_EQ(error("copy_gateway_template", {{"templateId", id}}),
              std::string("Template '") + id + "' not found");
  }
}

TEST_F(GatewayCommandsTest, KeyCommands) {
  EXPECT_EQ(ok("list_gateway_keys"), Json::array());
  const Json created = ok("create_gateway_key", {{"name", "editor"}});
  const std::string plain = created["plain_key"];
  const Json& key = created["gateway_key"];
  std::vector<std::string> keys;
  for (const auto& [name, value] : created.items()) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"gateway_key", "plain_key"}));
  keys.clear();
  for (const auto& [name, value] : key.items()) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "key_hash", "key_prefix", "enabled",
                                            "created_at", "last_used_at", "has_encrypted_key"}));
  EXPECT_EQ(ok("list_gateway_keys"), Json::array({key}));
  EXPECT_EQ(ok("decrypt_gateway_key", {{"id", key["id"]}}), plain);

  EXPECT_EQ(ok("toggle_gateway_key", {{"id", key["id"]}, {"enabled", false}}), nullptr);
  EXPECT_EQ(ok("list_gateway_keys")[0]["enabled"], false);
  EXPECT_EQ(ok("decrypt_gateway_key", {{"id", key["id"]}}), plain);  // disabled keys too
  EXPECT_EQ(ok("delete_gateway_key", {{"id", key["id"]}}), nullptr);
  const std::string gone = "Not found: GatewayKey " + key["id"].get<std::string>();
  EXPECT_EQ(error("delete_gateway_key", {{"id", key["id"]}}), gone);
  EXPECT_EQ(error("toggle_gateway_key", {{"id", key["id"]}, {"enabled", true}}), gone);
  EXPECT_EQ(error("decrypt_gateway_key", {{"id", key["id"]}}), gone);
  EXPECT_EQ(error("toggle_gateway_key", {{"id", "x"}}),
            "invalid args `enabled` for command `toggle_gateway_key`: command toggle_gateway_key "
            "missing required key enabled");
}

TEST_F(GatewayCommandsTest, PolicyCommandsReadTheirInputStrictly) {
  db_.exec(
      "INSERT INTO providers (id, name, provider_type, api_host, enabled, sort_order, created_at, "
      "updated_at) VALUES ('a', 'A', 'openai', 'http://x', 1, 0, 0, 0), "
      "('b', 'B', 'openai', 'http://x', 1, 1, 0, 0)");
  EXPECT_EQ(ok("get_program_policies"), Json::array());
  const Json saved = ok("save_program_policy", {{"input",
                                                 {{"programName", "cursor"},
                                                  {"allowedProviderIds", {"a", "b", "a"}},
                                                  {"allowedModelIds", Json::array()},
                                                  {"defaultModelId", ""},
                                                  {"rateLimitPerMinute", 2147483647},
                                                  {"other", 1}}}});
  EXPECT_EQ(saved.dump(),
            R"({"id":")" + saved["id"].get<std::string>() +
                R"(","programName":"cursor","allowedProviderIdsJson":"[\"a\",\"b\",\"a\"]",)"
                R"("allowedModelIdsJson":"[]","defaultProviderId":null,"defaultModelId":"",)"
                R"("rateLimitPerMinute":2147483647})");
  EXPECT_EQ(ok("get_program_policies"), Json::array({saved}));

  const std::string prefix = "invalid args `input` for command `save_program_policy`: ";
  const std::pair<Json, std::string> refused[] = {
      {{{"programName", "p"}, {"allowedProviderIds", Json::array()}},
       "missing field `allowedModelIds`"},
      {{{"programName", "p"}, {"allowedProviderIds", Json::array()}, {"allowedModelIds", nullptr}},
       "invalid type: null, expected a sequence"},
      {{{"programName", "p"}, {"allowedProviderIds", Json::array()}, {"allowedModelIds", {1}}},
       "invalid type: integer `1`, expected a string"},
      {{{"programName", "p"},
        {"allowedProviderIds", Json::array()},
        {"allowedModelIds", Json::array()},
        {"rateLimitPerMinute", 2147483648LL}},
       "invalid value: integer `2147483648`, expected i32"},
      {{{"programName", "p"},
        {"allowedProviderIds", Json::array()},
        {"allowedModelIds", Json::array()},
        {"rateLimitPerMinute", 1.5}},
       "invalid type: floating point `1.5`, expected i32"},
  };
  for (const auto& [input, message] : refused) {
    EXPECT_EQ(error("save_program_policy", {{"input", input}}), prefix + message) << input.dump();
  }
  EXPECT_EQ(ok("get_program_policies").size(), 1u);

  EXPECT_EQ(ok("delete_program_policy", {{"id", saved["id"]}}), nullptr);
  EXPECT_EQ(error("delete_program_policy", {{"id", saved["id"]}}),
            "Not found: ProgramPolicy " + saved["id"].get<std::string>());
}

TEST_F(GatewayCommandsTest, StartStatusStop) {
  db_.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('gateway_port', '0')");
  EXPECT_EQ(ok("get_gateway_status")["is_running"], false);
  EXPECT_EQ(ok("start_gateway"), nullptr);
  EXPECT_EQ(error("start_gateway"), "Gateway is already running");
  const Json status = ok("get_gateway_status");
  EXPECT_EQ(status["is_running"], true);
  const std::string port = std::to_string(status["port"].get<int>());
  EXPECT_EQ(tarsk::testing::run_command("curl -s http://127.0.0.1:" + port + "/health").output,
            R"({"status":"ok"})");
  EXPECT_EQ(ok("stop_gateway"), nullptr);
  EXPECT_EQ(ok("get_gateway_status")["is_running"], false);
  EXPECT_EQ(ok("stop_gateway"), nullptr);
}

}  // namespace
}  // namespace tarsk::app
