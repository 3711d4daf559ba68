// The provider, key, Bedrock credential and model list commands end to end:
// the real program with a temporary HOME, called through its bridge, against
// a loopback OpenAI-style service scripted at the wire level. Secrets must
// stay out of the database (only their encrypted form is stored) and out of
// the program's log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "platform/bridge.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/json_print.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

constexpr const char* kProviderApiKey = "sk-e2e-0123456789abcdefghijKLMNOP";
constexpr const char* kAccessKeyId = "AKIAE2EEXAMPLE123456";
constexpr const char* kSecretAccessKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYE2ESECRET";
constexpr const char* kSessionToken = "FwoGZXIvYXdzE2ESESSIONTOKEN";

class ProviderCommandsE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    server_.emplace([this](testing::FakeConnection& conn) {
      while (auto request = conn.read_request()) {
        std::function<bool(testing::FakeConnection&)> respond;
        {
          std::lock_guard lock(mutex_);
          respond = respond_;
        }
        if (!respond || !respond(conn)) return;
      }
    });
    // Bedrock requests go to a loopback port nothing listens on.
    ASSERT_NO_FATAL_FAILURE(
        start({{"TARSK_LOG", "trace"},
               {"TARSK_BEDROCK_ENDPOINT_URL",
                "http://127.0.0.1:" + std::to_string(testing::unused_port())}}));
  }

  void answer_with(int status, std::string body, std::string content_type) {
    std::lock_guard lock(mutex_);
    respond_ = [=](testing::FakeConnection& conn) {
      return conn.respond(status, body, {{"Content-Type", content_type}});
    };
  }

  std::mutex mutex_;
  std::function<bool(testing::FakeConnection&)> respond_;
  std::optional<testing::FakeHttpServer> server_;
};

using testing::read_file;

TEST_F(ProviderCommandsE2eTest, ProvidersKeysCredentialsAndModelsThroughTheBridge) {
  // A provider of the scripted service, with one key.
  const Json provider = ok("create_provider", {{"input",
                                                {{"name", "Local"},
                                                 {"provider_type", "custom"},
                                                 {"api_host", server_->url("/")},
                                                 {"enabled", true}}}});
  const std::string provider_id = provider["id"];
  const Json key =
      ok("add_provider_key", {{"providerId", provider_id}, {"rawKey", kProviderApiKey}});
  const std::string key_id = key["id"];
  EXPECT_EQ(key["key_prefix"], "sk-e2e-0...");
  EXPECT_EQ(key["rotation_index"], 0);
  EXPECT_EQ(ok("get_decrypted_provider_key", {{"keyId", key_id}}), Json(kProviderApiKey));

  // Its models, read back ordered by name.
  EXPECT_EQ(ok("save_models", {{"providerId", provider_id},
                               {"models",
                                {{{"provider_id", "ignored"},
                                  {"model_id", "zeta"},
                                  {"name", "Zeta"},
                                  {"model_type", "Chat"},
                                  {"capabilities", {"TextChat"}},
                                  {"enabled", true}},
                                 {{"provider_id", "ignored"},
                                  {"model_id", "alpha"},
                                  {"name", "Alpha"},
                                  {"model_type", "Embedding"},
                                  {"capabilities", Json::array()},
                                  {"enabled", false},
                                  {"aliases", {" a ", "a"}}}}}}),
            Json(nullptr));
  EXPECT_EQ(error("save_models", {{"providerId", provider_id},
                                  {"models",
                                   {{{"provider_id", ""},
                                     {"model_id", "x"},
                                     {"name", "X"},
                                     {"model_type", "Chat"},
                                     {"capabilities", Json::array()},
                                     {"enabled", true}},
                                    {{"provider_id", ""},
                                     {"model_id", "x"},
                                     {"name", "X2"},
                                     {"model_type", "Chat"},
                                     {"capabilities", Json::array()},
                                     {"enabled", true}}}}}),
            "Validation error: Model id 'x' appears more than once in the list");
  const Json toggled =
      ok("toggle_model", {{"providerId", provider_id}, {"modelId", "alpha"}, {"enabled", true}});
  EXPECT_EQ(toggled["aliases"], Json({"a"}));
  EXPECT_EQ(toggled["enabled"], true);
  Json listed;
  for (const Json& entry : ok("list_providers", Json::object())) {
    if (entry["id"] == provider_id) listed = entry;
  }
  ASSERT_FALSE(listed.is_null());
  ASSERT_EQ(listed["models"].size(), 2u);
  EXPECT_EQ(listed["models"][0]["name"], "Alpha");
  EXPECT_EQ(listed["keys"][0]["id"], key_id);

  // Key checks: accepted, refused, a failing server quoting the key, an HTML page.
  answer_with(200, R"({"object":"list","data":[{"id":"zeta","object":"model"}]})",
              "application/json");
  EXPECT_EQ(ok("validate_provider_key", {{"keyId", key_id}}), Json(true));
  answer_with(401, R"({"error":{"message":"Incorrect API key provided"}})", "application/json");
  EXPECT_EQ(ok("validate_provider_key", {{"keyId", key_id}}), Json(false));
  answer_with(502, std::string("bad gateway for Bearer ") + kProviderApiKey, "text/plain");
  const std::string server_error = error("validate_provider_key", {{"keyId", key_id}});
  EXPECT_EQ(server_error,
            "Provider error: OpenAI API error 502 Bad Gateway: bad gateway for "
            "Bearer [REDACTED]");
  answer_with(200, "<!doctype html><html><body>Welcome</body></html>", "text/html");
  const std::string html = error("validate_provider_key", {{"keyId", key_id}});
  EXPECT_THAT(html, HasSubstr("Provider error: Unsupported models response format"));
  for (const auto& request : server_->requests()) {
    EXPECT_EQ(request.target, "/v1/models");
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kProviderApiKey);
  }
  const Json after = ok("list_providers", Json::object());
  for (const Json& entry : after) {
    if (entry["id"] != provider_id) continue;
    EXPECT_EQ(entry["keys"][0]["last_error"], "Validation failed");
    EXPECT_TRUE(entry["keys"][0]["last_validated_at"].is_number());
  }

  // Bedrock credentials: stored trimmed, revealed, replaced.
  const Json bedrock = ok("create_provider", {{"input",
                                               {{"name", "AWS"},
                                                {"provider_type", "bedrock"},
                                                {"api_host", ""},
                                                {"aws_region", " us-west-2 "},
                                                {"enabled", true}}}});
  EXPECT_EQ(bedrock["aws_region"], "us-west-2");
  const Json aws =
      ok("add_bedrock_credentials", {{"providerId", bedrock["id"]},
                                     {"credentials",
                                      {{"access_key_id", std::string(" ") + kAccessKeyId},
                                       {"secret_access_key", kSecretAccessKey},
                                       {"session_token", kSessionToken}}}});
  EXPECT_EQ(aws["key_prefix"], "AKIAE2EE...");
  EXPECT_EQ(ok("get_decrypted_bedrock_credentials", {{"keyId", aws["id"]}}),
            Json({{"access_key_id", kAccessKeyId},
                  {"secret_access_key", kSecretAccessKey},
                  {"session_token", kSessionToken}}));
  ok("update_bedrock_credentials",
     {{"keyId", aws["id"]},
      {"credentials", {{"access_key_id", kAccessKeyId}, {"secret_access_key", kSecretAccessKey}}}});
  EXPECT_EQ(ok("get_decrypted_bedrock_credentials", {{"keyId", aws["id"]}})["session_token"],
            Json(nullptr));
  EXPECT_EQ(error("get_decrypted_provider_key", {{"keyId", aws["id"]}}),
            "Use the AWS credential editor for Bedrock providers");
  EXPECT_EQ(error("add_bedrock_credentials",
                  {{"providerId", provider_id},
                   {"credentials", {{"access_key_id", "A"}, {"secret_access_key", "S"}}}}),
            "AWS credentials can only be added to Bedrock providers");
  EXPECT_EQ(error("validate_provider_key", {{"keyId", aws["id"]}}),
            "Provider error: AWS Bedrock request failed: dispatch failure");

  // No secret in the log, nor anywhere in the database.
  ASSERT_EQ(run_->stop(), 128 + SIGTERM);
  const std::vector<std::string> secrets = {kProviderApiKey, kAccessKeyId, kSecretAccessKey,
                                            kSessionToken};
  const std::string output = run_->output();
  EXPECT_THAT(output, HasSubstr("Key validation failed for key " + key_id));
  for (const std::string& secret : secrets) EXPECT_THAT(output, Not(HasSubstr(secret)));

  const auto database = run_->data_dir() / "tarsk.db";
  for (const char* suffix : {"", "-wal", "-journal"}) {
    const std::string bytes = read_file(database.string() + suffix);
    for (const std::string& secret : secrets) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << suffix << " holds " << secret;
    }
  }
  auto conn = testing::open_test_database(database);
  const auto tables = testing::query_column(
      conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  ASSERT_THAT(tables, ::testing::Contains("provider_keys"));
  int columns_checked = 0;
  for (const std::string& table : tables) {
    const auto columns =
        testing::query_column(conn, "SELECT name FROM pragma_table_info('" + table + "')");
    for (const std::string& column : columns) {
      ++columns_checked;
      for (const std::string& secret : secrets) {
        EXPECT_EQ(testing::query_value(conn, "SELECT COUNT(*) FROM \"" + table +
                                                 "\" WHERE instr(CAST(\"" + column +
                                                 "\" AS TEXT), '" + secret + "') > 0"),
                  "0")
            << table << "." << column << " holds " << secret;
      }
    }
  }
  EXPECT_GT(columns_checked, 50);
  // The same scan does find stored text: the shown prefix of the key.
  EXPECT_EQ(testing::query_value(conn,
                                 "SELECT COUNT(*) FROM \"provider_keys\" WHERE "
                                 "instr(CAST(\"key_prefix\" AS TEXT), 'sk-e2e-0') > 0"),
            "1");
  EXPECT_EQ(testing::query_value(conn, "SELECT COUNT(*) FROM provider_keys"), "2");
}

}  // namespace
}  // namespace tarsk
