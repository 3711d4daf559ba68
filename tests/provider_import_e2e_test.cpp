// The provider imports in the real program: a CC Switch database made by the
// test in the temporary HOME is scanned and imported through the bridge, and
// a deep link is imported; keys reach neither the answers, the log nor the
// database in clear.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/sqlite/connection.hpp"
#include "platform/bridge.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/json_print.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

using testing::read_file;

class ProviderImportE2eTest : public testing::ProgramTest {
 protected:
  // A CC Switch database as the tool keeps it, in the temporary HOME.
  void write_cc_switch() {
    const auto file = home_.path() / ".cc-switch" / "cc-switch.db";
    std::filesystem::create_directories(file.parent_path());
    auto conn = base::sqlite::Connection::open(file);
    ASSERT_TRUE(conn);
    auto created = conn->execute(
        "CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, api_format TEXT, "
        "  settings_config TEXT, is_current BOOLEAN NOT NULL DEFAULT 0);"
        "CREATE TABLE provider_endpoints (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "  provider_id TEXT, app_type TEXT, url TEXT, is_default, added_at INTEGER);");
    ASSERT_TRUE(created) << created.error().message;
    const Json relay = {
        {"env", {{"ANTHROPIC_AUTH_TOKEN", kRelayKey}, {"ANTHROPIC_MODEL", "claude-relay-model"}}}};
    ASSERT_TRUE(
        conn->run("INSERT INTO providers (id, app_type, name, settings_config) VALUES "
                  "('relay', 'claude', 'Relay', ?)",
                  base::json::compact(relay)));
    ASSERT_TRUE(
        conn->run("INSERT INTO provider_endpoints (provider_id, app_type, url, is_default) "
                  "VALUES ('relay', 'claude', 'https://relay.example.com/v1/messages', 1)"));
    ASSERT_TRUE(conn->run(
        "INSERT INTO providers (id, app_type, name, settings_config) VALUES "
        "('oauth', 'gemini', 'Gemini login', ?)",
        R"({"authType": "oauth", "apiKey": "AIzaSyNotReusable", "baseUrl": "https://g.example.com"})"));
  }

  static constexpr const char* kRelayKey = "sk-ant-e2e-relay-0123456789";
  static constexpr const char* kLinkKey = "sk-deep-link-0123456789";
};

TEST_F(ProviderImportE2eTest, CcSwitchScanAndImportThenDeepLink) {
  ASSERT_NO_FATAL_FAILURE(write_cc_switch());
  ASSERT_NO_FATAL_FAILURE(start());

  auto scanned = call("scan_cc_switch_provider_imports", Json::object());
  ASSERT_EQ(scanned.status, 200) << scanned.body;
  EXPECT_EQ(scanned.body.find(kRelayKey), std::string::npos);
  const Json candidates = scanned.json();
  ASSERT_EQ(candidates.size(), 2u);
  const Json& relay = candidates[0];
  EXPECT_EQ(base::json::compact(relay),
            R"({"id":")" + relay["id"].get<std::string>() +
                R"(","source_app":"claude","name":"Relay","provider_type":"anthropic",)"
                R"("api_host":"https://relay.example.com","api_path":"/v1/messages",)"
                R"("key_prefix":"sk-ant-e...","models":["claude-relay-model"],"status":"ready",)"
                R"("reason":null})");
  EXPECT_EQ(candidates[1]["status"], "unsupported");
  EXPECT_EQ(candidates[1]["reason"],
            "OAuth providers cannot be imported because no reusable API key is available");

  auto imported = call("import_cc_switch_provider_configs",
                       {{"candidateIds", {relay["id"], candidates[1]["id"], "unknown"}}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  const Json result = imported.json();
  ASSERT_EQ(result["provider_ids"].size(), 1u);
  const std::string provider_id = result["provider_ids"][0];
  EXPECT_EQ(imported.body, R"({"created_count":1,"added_key_count":0,"reused_count":0,)"
                           R"("skipped_count":1,"provider_ids":[")" +
                               provider_id + R"("]})");

  // Scanned again, the configuration is there with its key.
  auto rescanned = call("scan_cc_switch_provider_imports", Json::object()).json();
  EXPECT_EQ(rescanned[0]["status"], "already_exists");

  auto refused = call("import_provider_from_deep_link", {{"input",
                                                          {{"name", "Link"},
                                                           {"baseurl", "ftp://files.example.com"},
                                                           {"apikey", kLinkKey},
                                                           {"type", "openai"}}}});
  EXPECT_NE(refused.status, 200);
  EXPECT_EQ(refused.body, "\"Validation error: Base URL must use http or https\"");
  auto linked =
      call("import_provider_from_deep_link", {{"input",
                                               {{"name", "Link"},
                                                {"baseurl", "https://link.example.com/v1/"},
                                                {"apikey", kLinkKey},
                                                {"type", "openai"}}}});
  ASSERT_EQ(linked.status, 200) << linked.body;
  const Json link = linked.json();
  EXPECT_EQ(link["provider_name"], "Link");
  EXPECT_EQ(link["created_provider"], true);
  EXPECT_EQ(link["added_key"], true);
  EXPECT_EQ(link["reused_key"], false);

  const auto db_file = run_->data_dir() / "tarsk.db";
  {
    auto db = testing::open_test_database(db_file);
    EXPECT_EQ(testing::query_value(db, "SELECT count(*) FROM providers"), "2");
    EXPECT_EQ(testing::query_value(
                  db,
                  "SELECT name || '|' || provider_type || '|' || api_host || '|' || api_path "
                  "FROM providers WHERE id = '" +
                      provider_id + "'"),
              "Relay|anthropic|https://relay.example.com|/v1/messages");
    EXPECT_EQ(testing::query_value(db,
                                   "SELECT group_concat(model_id) FROM models WHERE "
                                   "provider_id = '" +
                                       provider_id + "'"),
              "claude-relay-model");
    EXPECT_EQ(testing::query_value(db,
                                   "SELECT group_concat(key_prefix, ',') FROM "
                                   "(SELECT key_prefix FROM provider_keys ORDER BY key_prefix)"),
              "sk-ant-e...,sk-deep-...");
  }
  ASSERT_EQ(run_->stop(), 128 + SIGTERM);
  // Neither the database nor the log holds a key in clear.
  const std::string stored = read_file(db_file) + read_file(db_file.string() + "-wal");
  const std::string logged = run_->output();
  for (const char* key : {kRelayKey, kLinkKey}) {
    EXPECT_EQ(stored.find(key), std::string::npos) << key;
    EXPECT_EQ(logged.find(key), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace tarsk
