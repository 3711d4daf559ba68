#include "app/commands/providers/provider_import_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/command_fixture.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "core/crypto.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "platform/invocation.hpp"
#include "tests/support/files.hpp"
#include "tests/support/json_print.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarsk::app {
namespace {

using OptText = std::optional<std::string>;
using platform::InvokeAnswer;

using tarsk::testing::LogCapture;
using tarsk::testing::read_file;
using tarsk::testing::ScopedEnv;

// The import commands run through the dispatcher against a migrated database
// in a temporary folder, with HOME pointing at a temporary home folder where
// the tests lay out a CC Switch database.
class ProviderImportTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(provider_import_commands());
    home_ = db_.dir().path() / "home";
    std::filesystem::create_directories(home_);
    home_env_.emplace("HOME", home_.string());
    profile_env_.emplace("USERPROFILE", std::nullopt);
    cc_path_ = home_ / ".cc-switch" / "cc-switch.db";
  }

  nlohmann::ordered_json deep_link(const std::string& name, const std::string& baseurl,
                                   const std::string& apikey, const std::string& type) {
    return {{"input", {{"name", name}, {"baseurl", baseurl}, {"apikey", apikey}, {"type", type}}}};
  }

  // ---- The CC Switch database, laid out as the tool keeps it.
  void create_cc_switch() {
    std::filesystem::create_directories(cc_path_.parent_path());
    auto conn = base::sqlite::Connection::open(cc_path_);
    ASSERT_TRUE(conn);
    auto done = conn->execute(
        "CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, api_format TEXT, "
        "  settings_config TEXT, is_current BOOLEAN NOT NULL DEFAULT 0);");
    ASSERT_TRUE(done) << done.error().message;
  }
  void add_cc_provider(const std::string& id, const std::string& app_type, const std::string& name,
                       OptText api_format, const std::string& settings) {
    auto conn = base::sqlite::Connection::open(cc_path_);
    ASSERT_TRUE(conn);
    auto done = conn->run(
        "INSERT INTO providers (id, app_type, name, api_format, settings_config) "
        "VALUES (?, ?, ?, ?, ?)",
        id, app_type, name, api_format, settings);
    ASSERT_TRUE(done) << done.error().message;
  }
  // A Claude configuration: anthropic type, key and base URL in `env`.
  void add_claude(const std::string& id, const std::string& name, const std::string& key,
                  const std::string& url, const std::string& model) {
    add_cc_provider(id, "claude", name, std::nullopt,
                    base::json::compact(nlohmann::ordered_json{{"env",
                                                                {{"ANTHROPIC_AUTH_TOKEN", key},
                                                                 {"ANTHROPIC_BASE_URL", url},
                                                                 {"ANTHROPIC_MODEL", model}}}}));
  }

  // The scan's candidates by name.
  std::map<std::string, nlohmann::ordered_json> scan_by_name() {
    std::map<std::string, nlohmann::ordered_json> out;
    for (const auto& candidate :
         ok("scan_cc_switch_provider_imports", nlohmann::ordered_json::object())) {
      out[candidate["name"].get<std::string>()] = candidate;
    }
    return out;
  }

  // A stored provider with the given plain keys.
  core::ProviderConfig store_provider(core::ProviderType type, const std::string& name,
                                      const std::string& host, OptText path,
                                      const std::vector<std::string>& keys) {
    core::CreateProviderInput input;
    input.name = name;
    input.provider_type = type;
    input.api_host = host;
    input.api_path = std::move(path);
    input.enabled = true;
    auto created = core::create_provider_record(db_.pool(), input);
    EXPECT_TRUE(created) << created.error().display();
    for (const auto& key : keys) {
      auto added = core::add_provider_key_record(
          db_.pool(), created->id, core::encrypt_secret(key, state_->master_key).value(), "x...");
      EXPECT_TRUE(added) << added.error().display();
    }
    return *created;
  }

  std::vector<std::string> decrypted_keys(const std::string& provider_id) {
    std::vector<std::string> out;
    const auto keys = core::list_provider_keys(db_.pool(), provider_id).value();
    for (const auto& key : keys) {
      out.push_back(core::decrypt_secret(key.key_encrypted, state_->master_key).value_or("?"));
    }
    return out;
  }

  std::filesystem::path home_;
  std::filesystem::path cc_path_;
  std::optional<ScopedEnv> home_env_;
  std::optional<ScopedEnv> profile_env_;
};

// ---- Deep link

TEST_F(ProviderImportTest, DeepLinkValidationTextsInOrderAndNothingWritten) {
  const std::string cmd = "import_provider_from_deep_link";
  static const struct {
    const char* name;
    const char* baseurl;
    const char* apikey;
    const char* type;
    const char* error;
  } cases[] = {
      // Name, key, type, base URL: the first failing check answers.
      {" \t ", "ftp://x", "", "nope", "Validation error: Provider name is required"},
      {"Relay", "ftp://x", " \n ", "nope", "Validation error: API key is required"},
      {"Relay", "ftp://x", "sk-1", "nope", "Validation error: Unsupported provider type: nope"},
      {"Relay", "https://h", "sk-1", " OpenAI ",
       "Validation error: Unsupported provider type: OpenAI"},
      {"Relay", "https://h", "sk-1", "  bedrock ",
       "Validation error: Unsupported provider type: bedrock"},
      {"Relay", "https://h", "sk-1", "   ", "Validation error: Unsupported provider type: "},
      {"Relay", "   ", "sk-1", "openai", "Validation error: Base URL is required"},
      {"Relay", "not a url", "sk-1", "openai", "Validation error: Base URL must be a valid URL"},
      {"Relay", "ftp://files.example.com", "sk-1", "openai",
       "Validation error: Base URL must use http or https"},
      {"Relay", "https://h.example.com/v1?x=1", "sk-1", "openai",
       "Validation error: Base URL must not contain query or fragment"},
      {"Relay", "https://h.example.com/v1#top", "sk-1", "custom",
       "Validation error: Base URL must not contain query or fragment"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(cmd, deep_link(c.name, c.baseurl, c.apikey, c.type)), c.error)
        << c.name << " | " << c.baseurl << " | " << c.type;
  }

  // The argument itself is checked by the shell before the command runs.
  static const struct {
    nlohmann::ordered_json args;
    const char* error;
  } arg_cases[] = {
      {nlohmann::ordered_json::object(),
       "invalid args `input` for command `import_provider_from_deep_link`: command "
       "import_provider_from_deep_link missing required key input"},
      {{{"input", {{"name", "n"}, {"baseurl", "https://h"}, {"type", "openai"}}}},
       "invalid args `input` for command `import_provider_from_deep_link`: missing field "
       "`apikey`"},
      {{{"input", {{"name", "n"}, {"baseurl", "https://h"}, {"apikey", 5}, {"type", "openai"}}}},
       "invalid args `input` for command `import_provider_from_deep_link`: invalid type: integer "
       "`5`, expected a string"},
      {{{"input", "https://h"}},
       "invalid args `input` for command `import_provider_from_deep_link`: invalid type: string "
       "\"https://h\", expected struct DeepLinkProviderImportInput"},
  };
  for (const auto& c : arg_cases)
    EXPECT_EQ(error(cmd, c.args), c.error) << base::json::compact(c.args);

  EXPECT_EQ(db_.value("SELECT count(*) FROM providers"), "0");
  EXPECT_EQ(db_.value("SELECT count(*) FROM provider_keys"), "0");
}

TEST_F(ProviderImportTest, DeepLinkCreatesThenReusesProviderAndKey) {
  LogCapture log(base::log::Level::Trace);
  const std::string cmd = "import_provider_from_deep_link";
  const std::string key = "sk-live-0123456789abcdef";

  // The array form, with blanks around every value.
  auto first = ok(
      cmd,
      {{"input", {"  Relay  ", " https://relay.example.com/v1// ", "  " + key + " ", " openai "}}});
  ASSERT_TRUE(first.is_object());
  const std::string id = first["provider_id"];
  EXPECT_EQ(base::json::compact(first), R"({"provider_id":")" + id +
                                            R"(","provider_name":"Relay","created_provider":true,)"
                                            R"("added_key":true,"reused_key":false})");
  EXPECT_EQ(db_.value("SELECT name || '|' || provider_type || '|' || api_host || '|' || "
                      "ifnull(api_path, 'NULL') || '|' || enabled FROM providers"),
            "Relay|openai|https://relay.example.com/v1|NULL|1");
  EXPECT_EQ(db_.value("SELECT key_prefix FROM provider_keys"), "sk-live-...");
  EXPECT_EQ(decrypted_keys(id), std::vector<std::string>{key});
  // The key is stored only encrypted.
  db_.conn().execute("PRAGMA wal_checkpoint(TRUNCATE)").value();
  EXPECT_EQ(read_file(db_.database_file()).find(key), std::string::npos);

  // The same link again writes nothing.
  EXPECT_EQ(base::json::compact(
                ok(cmd, deep_link("Relay", "https://relay.example.com/v1", key, "openai"))),
            R"({"provider_id":")" + id +
                R"(","provider_name":"Relay","created_provider":false,)"
                R"("added_key":false,"reused_key":true})");
  EXPECT_EQ(db_.value("SELECT count(*) FROM provider_keys"), "1");

  // A new key under another name: one more key of the same provider, whose
  // name and host stay as stored.
  auto rotated =
      ok(cmd, deep_link("Other name", "https://relay.example.com/v1/", "sk-second", "openai"));
  EXPECT_EQ(rotated["provider_id"], id);
  EXPECT_EQ(rotated["provider_name"], "Relay");
  EXPECT_EQ(rotated["created_provider"], false);
  EXPECT_EQ(rotated["added_key"], true);
  EXPECT_EQ(db_.value("SELECT group_concat(rotation_index || ':' || key_prefix, ',') FROM "
                      "(SELECT * FROM provider_keys ORDER BY rotation_index)"),
            "0:sk-live-...,1:sk-s...");
  EXPECT_EQ(db_.value("SELECT name || '|' || api_host FROM providers"),
            "Relay|https://relay.example.com/v1");

  // A disabled key counts as held and stays disabled.
  db_.exec("UPDATE provider_keys SET enabled = 0 WHERE rotation_index = 1");
  auto disabled =
      ok(cmd, deep_link("Relay", "https://relay.example.com/v1", "sk-second", "openai"));
  EXPECT_EQ(disabled["reused_key"], true);
  EXPECT_EQ(db_.value("SELECT enabled FROM provider_keys WHERE rotation_index = 1"), "0");

  // The same address under another type is another provider.
  auto other_type = ok(cmd, deep_link("Relay", "https://relay.example.com/v1", key, "custom"));
  EXPECT_EQ(other_type["created_provider"], true);
  EXPECT_NE(other_type["provider_id"], id);
  EXPECT_EQ(db_.value("SELECT count(*) FROM providers"), "2");

  EXPECT_EQ(log.text().find("sk-live-0123"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("sk-second"), std::string::npos) << log.text();
}

TEST_F(ProviderImportTest, DeepLinkMatchesTheRawEndpointMarkerAndSkipsUndecryptableKeys) {
  const std::string cmd = "import_provider_from_deep_link";
  // A stored host with the "!" marker matches only a link that keeps it;
  // a stored host that does not normalise never matches.
  auto raw = store_provider(core::ProviderType::custom, "Raw", " https://raw.example.com/api/!",
                            std::nullopt, {});
  store_provider(core::ProviderType::custom, "Broken", "not a url", std::nullopt, {});
  ASSERT_TRUE(core::add_provider_key_record(db_.pool(), raw.id, "bm90IGEgc2VjcmV0", "garb..."));

  auto marked =
      ok(cmd, deep_link("Link", "https://raw.example.com/api//!!", "sk-raw-key-1", "custom"));
  EXPECT_EQ(marked["provider_id"], raw.id);
  EXPECT_EQ(marked["provider_name"], "Raw");
  // The undecryptable key is passed over and the new one added after it.
  EXPECT_EQ(marked["added_key"], true);
  EXPECT_EQ(decrypted_keys(raw.id), (std::vector<std::string>{"?", "sk-raw-key-1"}));

  auto plain = ok(cmd, deep_link("Link", "https://raw.example.com/api", "sk-raw-key-1", "custom"));
  EXPECT_EQ(plain["created_provider"], true);
  EXPECT_NE(plain["provider_id"], raw.id);
  EXPECT_EQ(db_.value("SELECT api_host FROM providers WHERE id = '" +
                      plain["provider_id"].get<std::string>() + "'"),
            "https://raw.example.com/api");
}

// ---- CC Switch

TEST_F(ProviderImportTest, CcSwitchWithoutDatabaseOrHome) {
  EXPECT_EQ(
      base::json::compact(ok("scan_cc_switch_provider_imports", nlohmann::ordered_json::object())),
      "[]");
  EXPECT_EQ(
      base::json::compact(ok("import_cc_switch_provider_configs", {{"candidateIds", {"a", "b"}}})),
      R"({"created_count":0,"added_key_count":0,"reused_count":0,"skipped_count":0,)"
      R"("provider_ids":[]})");
  EXPECT_FALSE(std::filesystem::exists(cc_path_.parent_path()));
  EXPECT_EQ(error("import_cc_switch_provider_configs", {{"candidateIds", "a"}}),
            "invalid args `candidateIds` for command `import_cc_switch_provider_configs`: invalid "
            "type: string \"a\", expected a sequence");

  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(error("scan_cc_switch_provider_imports", nlohmann::ordered_json::object()),
            "Not found: Could not determine home directory");
  EXPECT_EQ(error("import_cc_switch_provider_configs",
                  {{"candidateIds", nlohmann::ordered_json::array()}}),
            "Not found: Could not determine home directory");
  // USERPROFILE stands in for HOME.
  ScopedEnv profile("USERPROFILE", home_.string());
  EXPECT_EQ(
      base::json::compact(ok("scan_cc_switch_provider_imports", nlohmann::ordered_json::object())),
      "[]");
}

TEST_F(ProviderImportTest, CcSwitchScanAndImportEndToEnd) {
  LogCapture log(base::log::Level::Trace);
  const std::string relay_key = "sk-ant-relay-0000000001";
  const std::string second_key = "sk-ant-relay-0000000002";
  const std::string custom_key = "sk-custom-abcdefgh";
  const std::string held_key = "sk-held-key-9999";
  const std::string official_key = "sk-ant-official-77777";
  ASSERT_NO_FATAL_FAILURE(create_cc_switch());
  add_claude("1", "Relay A", relay_key, "https://relay.example.com/claude/", "claude-relay-1");
  add_claude("2", "Relay B", second_key, "https://relay.example.com/claude", "claude-relay-2");
  add_cc_provider("3", "codex", "Custom chat", "chat_completions",
                  base::json::compact(nlohmann::ordered_json{
                      {"apiKey", custom_key},
                      {"baseUrl", "https://chat.example.org/v1/chat/completions"},
                      {"models", {"zeta-chat", "alpha-embedding"}}}));
  add_cc_provider("4", "claude", "Masked", std::nullopt,
                  R"({"apiKey": "sk-****abcd", "baseUrl": "https://m.example.com"})");
  add_cc_provider(
      "5", "codex", "Held", "chat_completions",
      base::json::compact(nlohmann::ordered_json{{"apiKey", held_key},
                                                 {"baseUrl", "https://held.example.com"},
                                                 {"models", {"existing-model", "new-model"}}}));
  add_claude("6", "Official", official_key, "https://api.anthropic.com", "claude-extra-1");
  add_claude("7", "Not chosen", "sk-ant-unchosen-123", "https://other.example.com", "m");

  // A stored provider matching "Held", with its key disabled and one model.
  auto held = store_provider(core::ProviderType::custom, "Held here", "https://held.example.com/",
                             std::nullopt, {held_key});
  db_.exec("UPDATE provider_keys SET enabled = 0");
  core::Model existing;
  existing.model_id = "existing-model";
  existing.name = "Existing";
  existing.enabled = false;
  ASSERT_TRUE(core::replace_provider_models(db_.pool(), held.id, {existing}));

  auto scanned = scan_by_name();
  ASSERT_EQ(scanned.size(), 7u);
  const auto& relay = scanned["Relay A"];
  EXPECT_EQ(base::json::compact(relay),
            R"({"id":")" + relay["id"].get<std::string>() +
                R"(","source_app":"claude","name":"Relay A","provider_type":"anthropic",)"
                R"("api_host":"https://relay.example.com/claude","api_path":null,)"
                R"("key_prefix":"sk-ant-r...","models":["claude-relay-1"],"status":"ready",)"
                R"("reason":null})");
  EXPECT_EQ(scanned["Custom chat"]["provider_type"], "custom");
  EXPECT_EQ(scanned["Custom chat"]["api_path"], "/v1/chat/completions");
  EXPECT_EQ(scanned["Masked"]["status"], "unsupported");
  EXPECT_EQ(scanned["Masked"]["reason"],
            "No readable API key was found in this CC Switch provider");
  EXPECT_EQ(scanned["Held"]["status"], "already_exists");
  EXPECT_EQ(scanned["Official"]["status"], "add_key");
  // No key leaves the core.
  for (const auto& [name, candidate] : scanned) {
    for (const auto* key : {&relay_key, &custom_key, &held_key, &official_key}) {
      EXPECT_EQ(base::json::compact(candidate).find(*key), std::string::npos) << name;
    }
  }

  std::vector<std::string> ids;
  for (const char* name : {"Held", "Relay A", "Masked", "Relay B", "Custom chat", "Official"}) {
    ids.push_back(scanned[name]["id"]);
  }
  ids.push_back(ids[1]);               // repeated
  ids.push_back("no-such-candidate");  // unknown
  auto imported = ok("import_cc_switch_provider_configs", {{"candidateIds", ids}});
  ASSERT_TRUE(imported.is_object());
  // Relay A and Custom chat created; Relay B (Relay A's provider) and
  // Official (the stored template) added keys; Held reused; Masked skipped;
  // "Not chosen" and the unknown id count nowhere.
  ASSERT_EQ(imported["provider_ids"].size(), 4u);
  // In the reader's order, each provider once.
  const std::string relay_id = imported["provider_ids"][0];
  const std::string custom_id = imported["provider_ids"][1];
  const std::string official_id = imported["provider_ids"][3];
  EXPECT_EQ(base::json::compact(imported),
            R"({"created_count":2,"added_key_count":2,"reused_count":1,"skipped_count":1,)"
            R"("provider_ids":[")" +
                relay_id + R"(",")" + custom_id + R"(",")" + held.id + R"(",")" + official_id +
                R"("]})");
  EXPECT_EQ(db_.value("SELECT count(*) FROM providers"), "4");

  auto model_of = [](const core::ProviderConfig& provider, const std::string& model_id) {
    for (const auto& model : provider.models) {
      if (model.model_id == model_id) return model;
    }
    ADD_FAILURE() << provider.name << " lacks " << model_id;
    return core::Model();
  };
  auto profile_of = [](const core::Model& model) {
    return model.param_overrides ? model.param_overrides->reasoning_profile : std::nullopt;
  };

  const auto relay_provider = core::get_provider(db_.pool(), relay_id).value();
  EXPECT_EQ(relay_provider.name, "Relay A");
  EXPECT_EQ(relay_provider.provider_type, core::ProviderType::anthropic);
  EXPECT_EQ(relay_provider.api_host, "https://relay.example.com/claude");
  EXPECT_TRUE(relay_provider.enabled);
  EXPECT_EQ(decrypted_keys(relay_id), (std::vector<std::string>{relay_key, second_key}));
  EXPECT_EQ(relay_provider.keys[0].key_prefix, "sk-ant-r...");
  ASSERT_EQ(relay_provider.models.size(), 2u);
  for (const auto& model : relay_provider.models) {
    EXPECT_EQ(model.name, model.model_id);
    EXPECT_TRUE(model.enabled);
    EXPECT_EQ(profile_of(model), "anthropic_adaptive") << model.model_id;
    // The metadata refresh ran over the models the import added.
    EXPECT_TRUE(model.metadata_state.has_value()) << model.model_id;
  }

  const auto custom_provider = core::get_provider(db_.pool(), custom_id).value();
  EXPECT_EQ(custom_provider.provider_type, core::ProviderType::custom);
  EXPECT_EQ(custom_provider.api_path, "/v1/chat/completions");
  EXPECT_EQ(profile_of(model_of(custom_provider, "zeta-chat")), "openai_reasoning_effort");
  EXPECT_EQ(model_of(custom_provider, "alpha-embedding").model_type, core::ModelType::Embedding);

  // The held key was reused (disabled as it was); the missing model was
  // added and the existing one left exactly as stored.
  const auto held_provider = core::get_provider(db_.pool(), held.id).value();
  ASSERT_EQ(held_provider.keys.size(), 1u);
  EXPECT_FALSE(held_provider.keys[0].enabled);
  ASSERT_EQ(held_provider.models.size(), 2u);
  const auto kept = model_of(held_provider, "existing-model");
  EXPECT_EQ(kept.name, "Existing");
  EXPECT_FALSE(kept.enabled);
  EXPECT_EQ(kept.metadata_state, std::nullopt);
  EXPECT_EQ(profile_of(kept), std::nullopt);
  EXPECT_TRUE(model_of(held_provider, "new-model").metadata_state.has_value());

  // The built-in template was stored (disabled, with its presets) and got
  // the key and the extra model.
  const auto official = core::get_provider(db_.pool(), official_id).value();
  EXPECT_EQ(official.builtin_id, "anthropic");
  EXPECT_FALSE(official.enabled);
  EXPECT_EQ(decrypted_keys(official_id), std::vector<std::string>{official_key});
  EXPECT_GT(official.models.size(), 1u);
  EXPECT_EQ(profile_of(model_of(official, "claude-extra-1")), "anthropic_adaptive");

  // Keys are stored only encrypted and never logged.
  db_.conn().execute("PRAGMA wal_checkpoint(TRUNCATE)").value();
  const std::string db_bytes = read_file(db_.database_file());
  const std::string logged = log.text();
  for (const auto* key : {&relay_key, &second_key, &custom_key, &held_key, &official_key}) {
    EXPECT_EQ(db_bytes.find(*key), std::string::npos) << *key;
    EXPECT_EQ(logged.find(*key), std::string::npos) << *key;
  }

  EXPECT_EQ(scan_by_name()["Relay A"]["status"], "already_exists");
}

TEST_F(ProviderImportTest, CcSwitchImportDecidesAgainAtImportTime) {
  ASSERT_NO_FATAL_FAILURE(create_cc_switch());
  add_claude("1", "Relay", "sk-ant-relay-key-1", "https://relay.example.com", "claude-a");
  add_claude("2", "Gone", "sk-ant-gone-key-22", "https://gone.example.com", "claude-b");
  auto scanned = scan_by_name();
  ASSERT_EQ(scanned["Relay"]["status"], "ready");
  const std::string relay_candidate = scanned["Relay"]["id"];
  const std::string gone_candidate = scanned["Gone"]["id"];

  // Between scan and import a provider with the same key appears, and the
  // other configuration is edited in CC Switch (which gives it a new id).
  auto stored = store_provider(core::ProviderType::anthropic, "Mine", "https://relay.example.com/",
                               std::nullopt, {"sk-ant-relay-key-1"});
  {
    auto cc = base::sqlite::Connection::open(cc_path_);
    ASSERT_TRUE(cc);
    ASSERT_TRUE(cc->execute(
        "UPDATE providers SET settings_config = replace(settings_config, 'gone-key', 'new-key') "
        "WHERE id = '2'"));
  }

  auto imported = ok("import_cc_switch_provider_configs",
                     {{"candidateIds", {relay_candidate, gone_candidate}}});
  EXPECT_EQ(base::json::compact(imported),
            R"({"created_count":0,"added_key_count":0,"reused_count":1,)"
            R"("skipped_count":0,"provider_ids":[")" +
                stored.id + R"("]})");
  EXPECT_EQ(db_.value("SELECT count(*) FROM providers"), "1");
  EXPECT_EQ(db_.value("SELECT count(*) FROM provider_keys"), "1");
  EXPECT_EQ(db_.value("SELECT group_concat(model_id) FROM models"), "claude-a");
}

}  // namespace
}  // namespace tarsk::app
