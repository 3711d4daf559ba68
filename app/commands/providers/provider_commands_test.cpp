#include "app/commands/providers/provider_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands/providers/model_list_commands.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "core/crypto.hpp"
#include "core/redaction.hpp"
#include "core/repo/provider/bedrock_credential.hpp"
#include "providers/registry.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/json_print.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class ProviderCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    states_.manage(std::make_shared<providers::ProviderRegistry>());
    add_commands(provider_commands());
    add_commands(model_list_command_specs());
  }
  void TearDown() override {
    set_key_validation_time_limit_for_testing(std::nullopt);
    base::log::set_sink_for_testing({});
  }

  Json create(const std::string& type, const std::string& host = "https://api.example.com",
              Json region = nullptr) {
    Json input = {
        {"name", "P " + type}, {"provider_type", type}, {"api_host", host}, {"enabled", true}};
    if (!region.is_null()) input["aws_region"] = region;
    return ok("create_provider", {{"input", input}});
  }

  std::string value(const std::string& sql) { return db_.value(sql); }
};

// ---- Providers

TEST_F(ProviderCommandsTest, CreateAnswersTheWholeRecordAndIgnoresWhatItDoesNotTake) {
  Json created = ok("create_provider", {{"input",
                                         {{"name", " Mine "},
                                          {"provider_type", "custom"},
                                          {"api_host", "http://h"},
                                          {"aws_region", "eu-west-1"},
                                          {"enabled", false},
                                          {"sort_order", 9},
                                          {"proxy_config", {{"proxy_type", "none"}}}}}});
  std::vector<std::string> keys;
  for (auto& [key, _] : created.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "provider_type", "api_host", "api_path",
                                            "aws_region", "enabled", "models", "keys",
                                            "proxy_config", "custom_headers", "icon", "builtin_id",
                                            "sort_order", "created_at", "updated_at"}));
  EXPECT_EQ(created["name"], " Mine ");
  EXPECT_TRUE(created["aws_region"].is_null());  // only Bedrock keeps a region
  EXPECT_TRUE(created["proxy_config"].is_null());
  EXPECT_EQ(created["sort_order"], 0);
  EXPECT_EQ(created["models"], Json::array());
  EXPECT_EQ(created["keys"], Json::array());

  EXPECT_EQ(error("create_provider", {{"input",
                                       {{"name", "B"},
                                        {"provider_type", "bedrock"},
                                        {"api_host", ""},
                                        {"aws_region", "  "},
                                        {"enabled", true}}}}),
            "Validation error: AWS region is required for Bedrock");
  EXPECT_EQ(
      error("create_provider",
            {{"input",
              {{"name", "x"}, {"provider_type", "OpenAI"}, {"api_host", ""}, {"enabled", true}}}}),
      "invalid args `input` for command `create_provider`: unknown variant `OpenAI`, "
      "expected one of `openai`, `openai_responses`, `deepseek`, `xai`, `glm`, "
      "`siliconflow`, `anthropic`, `gemini`, `jina`, `cohere`, `voyage`, `bedrock`, "
      "`custom`");
  EXPECT_EQ(value("SELECT COUNT(*) FROM providers"), "1");
}

TEST_F(ProviderCommandsTest, UpdateKeepsTheBedrockRulesAndStoresTemplatesFirst) {
  Json bedrock = create("bedrock", "", " us-east-1 ");
  EXPECT_EQ(bedrock["aws_region"], "us-east-1");
  const std::string id = bedrock["id"];

  Json updated = ok("update_provider", {{"id", id},
                                        {"input",
                                         {{"aws_region", " eu-central-1 "},
                                          {"api_path", nullptr},
                                          {"proxy_config", {{"proxy_type", "none"}}}}}});
  EXPECT_EQ(updated["aws_region"], "eu-central-1");
  EXPECT_EQ(updated["proxy_config"],
            Json({{"proxy_type", "none"}, {"proxy_address", nullptr}, {"proxy_port", nullptr}}));

  EXPECT_EQ(error("update_provider", {{"id", id}, {"input", {{"aws_region", nullptr}}}}),
            "Validation error: AWS region is required for Bedrock");
  EXPECT_EQ(error("update_provider", {{"id", id}, {"input", {{"provider_type", "openai"}}}}),
            "Validation error: AWS Bedrock providers cannot be converted to or from API-key "
            "providers");
  EXPECT_EQ(error("update_provider", {{"id", "nope"}, {"input", Json::object()}}),
            "Not found: Provider nope");
  EXPECT_EQ(error("update_provider", {{"id", "builtin_nope"}, {"input", Json::object()}}),
            "Not found: Built-in provider nope");

  // A template is stored on first use, even when the update is then refused.
  EXPECT_EQ(error("update_provider",
                  {{"id", "builtin_deepseek"}, {"input", {{"provider_type", "bedrock"}}}}),
            "Validation error: AWS Bedrock providers cannot be converted to or from API-key "
            "providers");
  EXPECT_EQ(value("SELECT COUNT(*) FROM providers WHERE builtin_id = 'deepseek'"), "1");
  Json renamed = ok("update_provider", {{"id", "builtin_deepseek"}, {"input", {{"name", "DS"}}}});
  EXPECT_EQ(renamed["builtin_id"], "deepseek");
  EXPECT_NE(renamed["id"], "builtin_deepseek");
  EXPECT_FALSE(renamed["models"].empty());
  EXPECT_EQ(value("SELECT COUNT(*) FROM providers WHERE builtin_id = 'deepseek'"), "1");
}

TEST_F(ProviderCommandsTest, ToggleReorderListAndDelete) {
  const std::string a = create("openai")["id"];
  const std::string b = create("custom")["id"];
  ok("toggle_provider", {{"id", "builtin_xai"}, {"enabled", true}});
  EXPECT_EQ(value("SELECT enabled FROM providers WHERE builtin_id = 'xai'"), "1");
  EXPECT_EQ(error("toggle_provider", {{"id", "missing"}, {"enabled", true}}),
            "Not found: Provider missing");

  // Unknown ids change nothing; a repeated id ends at its last position.
  EXPECT_EQ(ok("reorder_providers", {{"providerIds", {b, "ghost", a, b}}}), Json(nullptr));
  EXPECT_EQ(value("SELECT sort_order FROM providers WHERE id = '" + a + "'"), "2");
  EXPECT_EQ(value("SELECT sort_order FROM providers WHERE id = '" + b + "'"), "3");
  EXPECT_EQ(error("reorder_providers", {{"providerIds", {"builtin_glm", "builtin_nope"}}}),
            "Not found: Built-in provider nope");
  EXPECT_EQ(value("SELECT COUNT(*) FROM providers WHERE builtin_id = 'glm'"), "1");

  ok("toggle_provider", {{"id", a}, {"enabled", false}});
  Json listed = ok("list_providers");
  ASSERT_TRUE(listed.is_array());
  bool seen_disabled = false;
  for (const Json& provider : listed) {
    if (!provider["enabled"].get<bool>()) seen_disabled = true;
    EXPECT_FALSE(seen_disabled && provider["enabled"].get<bool>()) << "enabled after disabled";
  }
  EXPECT_EQ(listed.back()["id"], a);  // disabled, and last by position

  // Deleting takes the keys along.
  ok("add_provider_key", {{"providerId", b}, {"rawKey", "sk-b"}});
  EXPECT_EQ(ok("delete_provider", {{"id", b}}), Json(nullptr));
  EXPECT_EQ(value("SELECT COUNT(*) FROM provider_keys"), "0");
  EXPECT_EQ(error("delete_provider", {{"id", b}}), "Not found: Provider " + b);
  EXPECT_EQ(ok("delete_provider", {{"id", "builtin_no_such_template"}}), Json(nullptr));
  EXPECT_EQ(error("delete_provider", {{"id", "builtin"}}), "Not found: Provider builtin");
}

// ---- Keys

TEST_F(ProviderCommandsTest, KeysAreStoredEncryptedWithTheirPrefixAndRotation) {
  const std::string provider = create("openai")["id"];
  const std::string secret = "sk-proj-0123456789abcdefSECRET";
  Json first = ok("add_provider_key", {{"providerId", provider}, {"rawKey", secret}});
  std::vector<std::string> keys;
  for (auto& [key, _] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider_id", "key_encrypted", "key_prefix",
                                            "enabled", "last_validated_at", "last_error",
                                            "rotation_index", "created_at"}));
  EXPECT_EQ(first["key_prefix"], "sk-proj-...");
  EXPECT_EQ(first["rotation_index"], 0);
  EXPECT_EQ(first["enabled"], true);
  EXPECT_EQ(first["key_encrypted"].get<std::string>().find(secret), std::string::npos);
  EXPECT_EQ(ok("get_decrypted_provider_key", {{"keyId", first["id"]}}), Json(secret));

  // An empty key and one with spaces are kept as given.
  Json spaced = ok("add_provider_key", {{"providerId", provider}, {"rawKey", "  k  "}});
  EXPECT_EQ(ok("get_decrypted_provider_key", {{"keyId", spaced["id"]}}), Json("  k  "));
  Json third = ok("add_provider_key", {{"providerId", provider}, {"rawKey", ""}});
  EXPECT_EQ(third["rotation_index"], 2);
  ok("delete_provider_key", {{"keyId", spaced["id"]}});
  EXPECT_EQ(error("delete_provider_key", {{"keyId", spaced["id"]}}),
            "Not found: ProviderKey " + spaced["id"].get<std::string>());
  EXPECT_EQ(ok("add_provider_key", {{"providerId", provider}, {"rawKey", "x"}})["rotation_index"],
            3);

  // Replacing clears the check and keeps the flag and place.
  db_.exec(
      "UPDATE provider_keys SET last_validated_at = 5, last_error = 'Validation failed', "
      "enabled = 0 WHERE id = '" +
      first["id"].get<std::string>() + "'");
  Json replaced =
      ok("update_provider_key", {{"keyId", first["id"]}, {"rawKey", "sk-new-key-0123456789"}});
  EXPECT_TRUE(replaced["last_validated_at"].is_null());
  EXPECT_TRUE(replaced["last_error"].is_null());
  EXPECT_EQ(replaced["enabled"], false);
  EXPECT_EQ(replaced["rotation_index"], 0);
  EXPECT_EQ(replaced["key_prefix"], "sk-new-k...");

  EXPECT_EQ(ok("toggle_provider_key", {{"keyId", first["id"]}, {"enabled", true}}), Json(nullptr));
  EXPECT_EQ(error("toggle_provider_key", {{"keyId", "nope"}, {"enabled", true}}),
            "Not found: ProviderKey nope");
  EXPECT_EQ(error("get_decrypted_provider_key", {{"keyId", "nope"}}),
            "Not found: ProviderKey nope");

  // Under a template id the key goes to the stored provider.
  Json builtin = ok("add_provider_key", {{"providerId", "builtin_deepseek"}, {"rawKey", "sk-ds"}});
  EXPECT_EQ(builtin["provider_id"],
            value("SELECT id FROM providers WHERE builtin_id = 'deepseek'"));
  EXPECT_EQ(error("add_provider_key", {{"providerId", "builtin_zzz"}, {"rawKey", "k"}}),
            "Not found: Built-in provider zzz");
}

TEST_F(ProviderCommandsTest, RawKeyCommandsRefuseBedrockAndCredentialCommandsRefuseTheRest) {
  const std::string bedrock = create("bedrock", "", "us-east-1")["id"];
  const std::string openai = create("openai")["id"];
  EXPECT_EQ(error("add_provider_key", {{"providerId", bedrock}, {"rawKey", "k"}}),
            "Use AWS credentials for Bedrock providers");
  const std::string api_key =
      ok("add_provider_key", {{"providerId", openai}, {"rawKey", "k"}})["id"];
  const Json credentials = {{"access_key_id", "AKIAIOSFODNN7EXAMPLE"},
                            {"secret_access_key", "wJalrXUtnFEMI"}};
  EXPECT_EQ(
      error("add_bedrock_credentials", {{"providerId", openai}, {"credentials", credentials}}),
      "AWS credentials can only be added to Bedrock providers");
  EXPECT_EQ(error("update_bedrock_credentials", {{"keyId", api_key}, {"credentials", credentials}}),
            "AWS credentials can only update Bedrock providers");
  EXPECT_EQ(error("get_decrypted_bedrock_credentials", {{"keyId", api_key}}),
            "AWS credentials are only available for Bedrock providers");

  const std::string aws_key =
      ok("add_bedrock_credentials", {{"providerId", bedrock}, {"credentials", credentials}})["id"];
  EXPECT_EQ(error("update_provider_key", {{"keyId", aws_key}, {"rawKey", "k"}}),
            "Use AWS credentials for Bedrock providers");
  EXPECT_EQ(error("get_decrypted_provider_key", {{"keyId", aws_key}}),
            "Use the AWS credential editor for Bedrock providers");
  EXPECT_EQ(value("SELECT COUNT(*) FROM provider_keys"), "2");
}

TEST_F(ProviderCommandsTest, BedrockCredentialsRoundTrip) {
  const std::string provider = create("bedrock", "", "us-east-1")["id"];
  Json added = ok("add_bedrock_credentials", {{"providerId", provider},
                                              {"credentials",
                                               {{"access_key_id", "  AKIAIOSFODNN7EXAMPLE "},
                                                {"secret_access_key", " wJalrXUtnFEMI/K7MDENG "},
                                                {"session_token", "   "},
                                                {"other", 1}}}});
  EXPECT_EQ(added["key_prefix"], "AKIAIOSF...");
  EXPECT_EQ(added["rotation_index"], 0);
  Json revealed = ok("get_decrypted_bedrock_credentials", {{"keyId", added["id"]}});
  EXPECT_EQ(
      base::json::compact(revealed),
      R"({"access_key_id":"AKIAIOSFODNN7EXAMPLE","secret_access_key":"wJalrXUtnFEMI/K7MDENG","session_token":null})");
  // The stored secret is the versioned format, encrypted.
  auto plain = core::decrypt_secret(added["key_encrypted"].get<std::string>(), state_->master_key);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"version":1,"kind":"aws_sigv4","access_key_id":"AKIAIOSFODNN7EXAMPLE",)"
                    R"("secret_access_key":"wJalrXUtnFEMI/K7MDENG","session_token":null})");

  // A second set goes one index up; the array form is read too.
  Json second = ok("add_bedrock_credentials",
                   {{"providerId", provider}, {"credentials", {"ASIAXYZ", "s2", "tok"}}});
  EXPECT_EQ(second["rotation_index"], 1);
  EXPECT_EQ(second["key_prefix"], "ASIA...");

  db_.exec(
      "UPDATE provider_keys SET last_validated_at = 5, last_error = 'Validation failed', "
      "enabled = 0 WHERE id = '" +
      added["id"].get<std::string>() + "'");
  Json updated = ok(
      "update_bedrock_credentials",
      {{"keyId", added["id"]},
       {"credentials",
        {{"access_key_id", "AKIANEW"}, {"secret_access_key", "s3"}, {"session_token", " t3 "}}}});
  EXPECT_TRUE(updated["last_validated_at"].is_null());
  EXPECT_TRUE(updated["last_error"].is_null());
  EXPECT_EQ(updated["enabled"], false);
  EXPECT_EQ(base::json::compact(ok("get_decrypted_bedrock_credentials", {{"keyId", added["id"]}})),
            R"({"access_key_id":"AKIANEW","secret_access_key":"s3","session_token":"t3"})");

  const struct {
    Json credentials;
    std::string error;
  } refusals[] = {
      {{{"access_key_id", " "}, {"secret_access_key", ""}},
       "Validation error: AWS access key ID is required"},
      {{{"access_key_id", "A"}, {"secret_access_key", "\t"}},
       "Validation error: AWS secret access key is required"},
      {{{"access_key_id", "A"}},
       "invalid args `credentials` for command `update_bedrock_credentials`: missing field "
       "`secret_access_key`"},
  };
  for (const auto& refusal : refusals) {
    EXPECT_EQ(error("update_bedrock_credentials",
                    {{"keyId", added["id"]}, {"credentials", refusal.credentials}}),
              refusal.error);
  }
  EXPECT_EQ(ok("get_decrypted_bedrock_credentials", {{"keyId", added["id"]}})["access_key_id"],
            "AKIANEW");

  // Stored texts of another version or kind, or unreadable, are refused on reveal.
  const struct {
    std::string stored;
    std::string error;
  } stored_cases[] = {
      {R"({"version":2,"kind":"aws_sigv4","access_key_id":"a","secret_access_key":"s"})",
       "Validation error: Unsupported AWS credential data version"},
      {R"({"version":1,"kind":"other","access_key_id":"a","secret_access_key":"s"})",
       "Validation error: Unsupported AWS credential data version"},
      {R"({"version":256,"kind":"aws_sigv4","access_key_id":"a","secret_access_key":"s"})",
       "Validation error: Invalid AWS credential data"},
      {R"({"version":1,"kind":"aws_sigv4","secret_access_key":"s"})",
       "Validation error: Invalid AWS credential data"},
  };
  for (const auto& c : stored_cases) {
    auto sealed = core::encrypt_secret(c.stored, state_->master_key);
    ASSERT_TRUE(sealed);
    db_.exec("UPDATE provider_keys SET key_encrypted = '" + *sealed + "' WHERE id = '" +
             second["id"].get<std::string>() + "'");
    EXPECT_EQ(error("get_decrypted_bedrock_credentials", {{"keyId", second["id"]}}), c.error)
        << c.stored;
  }
}

// ---- Key validation against a scripted service

class KeyValidationTest : public ProviderCommandsTest {
 protected:
  void SetUp() override {
    ProviderCommandsTest::SetUp();
    log_.emplace(base::log::Level::Trace);
    server_ = std::make_unique<testing::FakeHttpServer>([this](testing::FakeConnection& conn) {
      while (auto request = conn.read_request()) {
        std::function<bool(testing::FakeConnection&)> respond;
        {
          std::lock_guard lock(respond_mutex_);
          respond = respond_;
        }
        if (!respond(conn)) return;
      }
    });
    provider_ = create("custom", server_->url("/"))["id"];
    key_id_ = ok("add_provider_key", {{"providerId", provider_}, {"rawKey", kKey}})["id"];
  }
  void TearDown() override {
    release_.notify();
    server_.reset();
    log_.reset();
    ProviderCommandsTest::TearDown();
  }

  // Everything logged since SetUp, one "<target> <message>" line each.
  std::string logs() { return log_->text(); }
  std::string key_column(const std::string& column) {
    return value("SELECT " + column + " FROM provider_keys WHERE id = '" + key_id_ + "'");
  }

  // How the service answers from now on. The server's thread takes a copy
  // for each request, so a test may change it while an answer is still
  // being written.
  void respond_with(std::function<bool(testing::FakeConnection&)> respond) {
    std::lock_guard lock(respond_mutex_);
    respond_ = std::move(respond);
  }

  static constexpr const char* kKey = "sk-live-abcdefghijklmnopqrstuvwxyz";
  std::mutex respond_mutex_;
  std::function<bool(testing::FakeConnection&)> respond_;
  testing::Signal release_;  // lets a stalled answer go
  std::unique_ptr<testing::FakeHttpServer> server_;
  std::string provider_;
  std::string key_id_;
  std::optional<tarsk::testing::LogCapture> log_;
};

TEST_F(KeyValidationTest, AcceptedAndRefusedKeysAreRecorded) {
  respond_with([](testing::FakeConnection& conn) {
    return conn.respond(200, R"({"object":"list","data":[{"id":"m1","object":"model"}]})",
                        {{"Content-Type", "application/json"}});
  });
  EXPECT_EQ(ok("validate_provider_key", {{"keyId", key_id_}}), Json(true));
  EXPECT_NE(key_column("last_validated_at"), "NULL");
  EXPECT_EQ(key_column("last_error"), "NULL");
  auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kKey);

  respond_with([](testing::FakeConnection& conn) {
    return conn.respond(401, R"({"error":{"message":"Incorrect API key provided"}})",
                        {{"Content-Type", "application/json"}});
  });
  // A disabled key is checked all the same, and stays disabled.
  ok("toggle_provider_key", {{"keyId", key_id_}, {"enabled", false}});
  EXPECT_EQ(ok("validate_provider_key", {{"keyId", key_id_}}), Json(false));
  EXPECT_EQ(key_column("last_error"), "Validation failed");
  EXPECT_EQ(key_column("enabled"), "0");
  EXPECT_EQ(logs().find(kKey), std::string::npos) << logs();
}

TEST_F(KeyValidationTest, FailedChecksAnswerTheRedactedProviderError) {
  const std::string long_tail(5000, 'z');
  const struct {
    const char* name;
    int status;
    std::string content_type;
    std::string body;
    std::string expected_start;
  } cases[] = {
      {"server error quoting the key", 500, "application/json",
       std::string(R"({"error":"upstream refused Bearer )") + kKey + "\"}", "Provider error: "},
      {"html page answered 200", 200, "text/html", "<html><body>Sign in</body></html>",
       "Provider error: Unsupported models response format"},
      {"rate limit", 429, "application/json", R"({"error":"slow down"})", "Provider error: "},
      {"long answer", 503, "text/plain", std::string("key=") + kKey + " " + long_tail,
       "Provider error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer may still be written after the test has its error text:
    // the server's copy owns what it sends.
    respond_with(
        [status = c.status, body = c.body, type = c.content_type](testing::FakeConnection& conn) {
          return conn.respond(status, body, {{"Content-Type", type}});
        });
    db_.exec("UPDATE provider_keys SET last_validated_at = NULL, last_error = NULL");
    const std::string text = error("validate_provider_key", {{"keyId", key_id_}});
    EXPECT_EQ(text.rfind(c.expected_start, 0), 0u) << text;
    EXPECT_THAT(text, Not(HasSubstr(kKey)));
    if (c.body.find(kKey) != std::string::npos) {
      EXPECT_THAT(text, HasSubstr("[REDACTED]"));
    }
    // The detail after the prefix is cut to the shown length.
    EXPECT_LE(text.size(), std::string("Provider error: ").size() + core::kMaxErrorDetailChars);
    EXPECT_NE(key_column("last_validated_at"), "NULL");
    EXPECT_EQ(key_column("last_error"), "Validation failed");
  }
  const std::string all = logs();
  EXPECT_THAT(all, HasSubstr("tarsk_lib::commands::providers Key validation failed for key " +
                             key_id_ + ": Provider error: "));
  EXPECT_THAT(all, Not(HasSubstr(kKey)));
}

TEST_F(KeyValidationTest, AStalledServiceIsAProviderTimeOut) {
  respond_with([this](testing::FakeConnection&) {
    release_.wait(20s);
    return false;
  });
  set_key_validation_time_limit_for_testing(2s);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error("validate_provider_key", {{"keyId", key_id_}}),
            "Provider error: Key validation timed out after 2 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(key_column("last_error"), "Validation failed");
}

TEST_F(KeyValidationTest, BedrockKeysGoToTheirAdapterAndMissingRecordsAreNotFound) {
  const std::string bedrock = create("bedrock", "", "us-east-1")["id"];
  const std::string aws_key = ok(
      "add_bedrock_credentials",
      {{"providerId", bedrock},
       {"credentials", {{"access_key_id", "AKIAEXAMPLE"}, {"secret_access_key", "secret"}}}})["id"];
  // Nothing listens where the Bedrock clients are sent.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  ::setenv("TARSK_BEDROCK_ENDPOINT_URL", nowhere.c_str(), 1);
  const std::string text = error("validate_provider_key", {{"keyId", aws_key}});
  ::unsetenv("TARSK_BEDROCK_ENDPOINT_URL");
  EXPECT_EQ(text, "Provider error: AWS Bedrock request failed: dispatch failure");
  EXPECT_EQ(error("validate_provider_key", {{"keyId", "nope"}}), "Not found: ProviderKey nope");
}

// ---- Model lists

Json model(const std::string& id, std::vector<std::string> aliases = {}) {
  return {{"provider_id", "elsewhere"},
          {"model_id", id},
          {"name", id},
          {"model_type", "Chat"},
          {"capabilities", {"TextChat"}},
          {"enabled", true},
          {"aliases", aliases}};
}

TEST_F(ProviderCommandsTest, SaveModelsReplacesTheListUnderTheResolvedProvider) {
  const std::string provider = create("openai")["id"];
  EXPECT_EQ(ok("save_models", {{"providerId", provider},
                               {"models", {model("b", {" fast ", "fast", ""}), model("a")}}}),
            Json(nullptr));
  EXPECT_EQ(db_.column("SELECT model_id || ':' || provider_id || ':' || IFNULL(aliases_json, '-') "
                       "FROM models ORDER BY model_id"),
            (std::vector<std::string>{"a:" + provider + ":-", "b:" + provider + R"(:["fast"])"}));

  const struct {
    Json models;
    std::string error;
  } refusals[] = {
      {{model("a"), model("a")},
       "Validation error: Model id 'a' appears more than once in the list"},
      {{model("a", {"b"}), model("b")},
       "Validation error: Alias 'b' conflicts with another model's model_id on this provider"},
      {{model("a", {"x"}), model("b", {" x"})},
       "Validation error: Alias 'x' is already used by another model on this provider"},
      {{model("a", {"a"})}, "Validation error: Alias 'a' must not equal the model's own model_id"},
      {{model("a", {std::string(129, 'q')})},
       "Validation error: Alias '" + std::string(129, 'q') + "' exceeds max length of 128"},
  };
  for (const auto& refusal : refusals) {
    EXPECT_EQ(error("save_models", {{"providerId", provider}, {"models", refusal.models}}),
              refusal.error);
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM models"), "2");  // nothing changed
  EXPECT_EQ(error("save_models", {{"providerId", "gone"}, {"models", Json::array()}}),
            "Not found: Provider gone");

  // A template is stored first; leaving its presets out marks them deleted.
  EXPECT_EQ(ok("save_models", {{"providerId", "builtin_deepseek"}, {"models", {model("mine")}}}),
            Json(nullptr));
  const std::string stored = value("SELECT id FROM providers WHERE builtin_id = 'deepseek'");
  EXPECT_EQ(db_.column("SELECT provider_id || '/' || model_id FROM models WHERE provider_id = '" +
                       stored + "'"),
            std::vector<std::string>{stored + "/mine"});
  EXPECT_NE(value("SELECT COUNT(*) FROM builtin_model_deletions WHERE builtin_id = 'deepseek'"),
            "0");
}

TEST_F(ProviderCommandsTest, ToggleModelAndParamsChangeOneColumn) {
  const std::string provider = create("openai")["id"];
  Json with_overrides = model("m");
  with_overrides["param_overrides"] = {{"temperature", 0.5}};
  with_overrides["context_window"] = 8192;
  ok("save_models", {{"providerId", provider}, {"models", {with_overrides}}});

  Json toggled =
      ok("toggle_model", {{"providerId", provider}, {"modelId", "m"}, {"enabled", false}});
  EXPECT_EQ(toggled["enabled"], false);
  EXPECT_EQ(toggled["context_window"], 8192);
  EXPECT_EQ(toggled["param_overrides"]["temperature"], 0.5);
  EXPECT_EQ(ok("toggle_model",
               {{"providerId", provider}, {"modelId", "m"}, {"enabled", false}})["enabled"],
            false);
  EXPECT_EQ(error("toggle_model", {{"providerId", provider}, {"modelId", "x"}, {"enabled", true}}),
            "Not found: Model " + provider + "/x");

  Json updated = ok("update_model_params",
                    {{"providerId", provider}, {"modelId", "m"}, {"overrides", Json::object()}});
  EXPECT_EQ(updated["enabled"], false);
  EXPECT_EQ(value("SELECT param_overrides FROM models"),
            R"({"temperature":null,"max_tokens":null,"top_p":null,"frequency_penalty":null,)"
            R"("use_max_completion_tokens":null,"no_system_role":null,"omit_sampling_params":null,)"
            R"("force_max_tokens":null,"thinking_param_style":null,"reasoning_profile":null,)"
            R"("reasoning_options":null,"reasoning_default":null,"extra_body":null})");
  EXPECT_EQ(error("update_model_params",
                  {{"providerId", provider}, {"modelId", "m"}, {"overrides", nullptr}}),
            "invalid args `overrides` for command `update_model_params`: invalid type: null, "
            "expected struct ModelParamOverrides");
  // Beyond the 32-bit range is refused, not stored as null.
  EXPECT_EQ(
      error("update_model_params",
            {{"providerId", provider}, {"modelId", "m"}, {"overrides", {{"temperature", 1e300}}}}),
      "invalid args `overrides` for command `update_model_params`: invalid value: floating "
      "point `1e300`, expected f32");
  EXPECT_EQ(error("update_model_params",
                  {{"providerId", provider}, {"modelId", "x"}, {"overrides", Json::object()}}),
            "Not found: Model " + provider + "/x");

  // A template's preset is switched on the stored provider.
  Json preset =
      ok("toggle_model",
         {{"providerId", "builtin_deepseek"}, {"modelId", "deepseek-chat"}, {"enabled", true}});
  EXPECT_EQ(preset["provider_id"], value("SELECT id FROM providers WHERE builtin_id = 'deepseek'"));
  EXPECT_EQ(preset["enabled"], true);
}

}  // namespace
}  // namespace tarsk::app
