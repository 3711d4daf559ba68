#include "core/repo/provider/cc_switch_import.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "core/repo/provider/import_helpers.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"
#include "tests/support/json_print.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;
using OptText = std::optional<std::string>;
using tarsk::testing::read_file;

MasterKey test_master_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return MasterKey(std::span<const std::uint8_t, 32>(bytes));
}

// ---- Pure rules ----

TEST(CcSwitchRulesTest, ProviderTypeFromWireFormatAppTypeAndSettingsUrl) {
  static const struct {
    std::string_view wire;
    std::string_view app;
    std::string_view url;
    ProviderType expected;
  } cases[] = {
      {"openai_responses", "claude", "", ProviderType::openai_responses},
      {"Anthropic", "codex", "", ProviderType::anthropic},
      {"messages", "", "", ProviderType::anthropic},
      {"codex-cli", "", "", ProviderType::openai_responses},
      {"", "claude", "https://api.openai.com/v1", ProviderType::anthropic},
      {"", "codex", "", ProviderType::openai_responses},
      {"", "Gemini", "", ProviderType::gemini},
      {"GEMINI_native", "claude", "", ProviderType::gemini},
      {"chat_completions", "claude", "https://API.OpenAI.com/v1", ProviderType::openai},
      {"chat-completions", "gemini", "", ProviderType::gemini},
      {"chat_completions", "claude", "https://relay.example.com", ProviderType::custom},
      {"chat_completions", "codex", "", ProviderType::custom},
      {"", "unknown", "https://api.openai.com", ProviderType::openai},
      {"", "opencode", "https://relay.example.com", ProviderType::custom},
      {"", "", "", ProviderType::custom},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cc_switch_provider_type(c.wire, c.app, c.url).as_str(), c.expected.as_str())
        << c.wire << " | " << c.app << " | " << c.url;
  }
}

TEST(CcSwitchRulesTest, EndpointSplitsKnownPathsOffTheOrigin) {
  static const struct {
    std::string_view url;
    std::string api_host;
    OptText api_path;
  } cases[] = {
      {"https://h.example.com:8443/v1/messages/", "https://h.example.com:8443", "/v1/messages"},
      {"https://h.example.com:443/v1/messages", "https://h.example.com", "/v1/messages"},
      {"http://h.example.com:80/v1/chat/completions?x=1#f", "http://h.example.com",
       "/v1/chat/completions"},
      {"  https://relay.example.com/api/  ", "https://relay.example.com/api", std::nullopt},
      {"https://relay.example.com/", "https://relay.example.com", std::nullopt},
      {"https://relay.example.com", "https://relay.example.com", std::nullopt},
      {"HTTPS://Relay.Example.COM/V1/Messages", "https://relay.example.com/V1/Messages",
       std::nullopt},
      {"https://h/a/../v1beta/models", "https://h", "/v1beta/models"},
      {"https://h\\v4\\chat\\completions", "https://h", "/v4/chat/completions"},
      {"https://h/my path/", "https://h/my%20path", std::nullopt},
      {"https://user:pw@h:9000/v2/rerank//", "https://h:9000", "/v2/rerank"},
      {"ftp://h/v1/messages", "", std::nullopt},
      {"not a url", "", std::nullopt},
      {"https://", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_cc_switch_endpoint(c.url), (CcSwitchEndpoint{c.api_host, c.api_path})) << c.url;
  }
}

TEST(CcSwitchRulesTest, MatchingNeedsTypeHostAndCompatiblePath) {
  auto provider = [](ProviderType type, std::string host, OptText path) {
    ProviderConfig config;
    config.id = "p";
    config.provider_type = type;
    config.api_host = std::move(host);
    config.api_path = std::move(path);
    return config;
  };
  auto candidate = [](ProviderType type, std::string host, OptText path) {
    CcSwitchImportCandidate c;
    c.provider_type = type;
    c.api_host = std::move(host);
    c.api_path = std::move(path);
    return c;
  };
  using T = ProviderType;
  static const struct {
    ProviderType provider_type;
    std::string provider_host;
    OptText provider_path;
    ProviderType candidate_type;
    std::string candidate_host;
    OptText candidate_path;
    bool matches;
  } cases[] = {
      {T::openai, " https://h/ ", std::nullopt, T::openai, "https://h", "/v1/chat/completions",
       true},
      {T::openai, "https://h", "/v1/chat/completions/", T::openai, "https://h!", std::nullopt,
       true},
      {T::openai, "https://h", "/v1/responses", T::openai, "https://h", std::nullopt, false},
      {T::openai_responses, "https://h", "", T::openai_responses, "https://h", "/v1/responses",
       true},
      {T::anthropic, "https://h", std::nullopt, T::anthropic, "https://h", "/v1/messages", true},
      {T::custom, "https://h", std::nullopt, T::custom, "https://h", "/v1/chat/completions", false},
      {T::gemini, "https://h", "", T::gemini, "https://h", std::nullopt, true},
      {T::custom, "https://h", "/v1/x", T::custom, "https://h", "v1/x/", true},
      {T::openai, "https://h", std::nullopt, T::custom, "https://h", std::nullopt, false},
      {T::openai, "https://H", std::nullopt, T::openai, "https://h", std::nullopt, false},
      // "/" goes before "!", so a host ending in "/!" keeps its "/".
      {T::custom, "https://h/!", std::nullopt, T::custom, "https://h", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_matches_cc_switch_candidate(
                  provider(c.provider_type, c.provider_host, c.provider_path),
                  candidate(c.candidate_type, c.candidate_host, c.candidate_path)),
              c.matches)
        << c.provider_host << " " << c.provider_path.value_or("<none>") << " vs "
        << c.candidate_host << " " << c.candidate_path.value_or("<none>");
  }
}

TEST(CcSwitchRulesTest, CandidateJsonForm) {
  CcSwitchImportCandidate c;
  c.id = std::string(64, 'a');
  c.source_app = "claude";
  c.name = "Relay";
  c.provider_type = ProviderType::openai_responses;
  c.api_host = "https://h";
  c.key_prefix = "sk-abcde...";
  c.models = {"m1", "m2"};
  c.status = CcSwitchImportStatus::already_exists;
  EXPECT_EQ(base::json::compact(c.to_json()),
            R"({"id":")" + c.id +
                R"(","source_app":"claude","name":"Relay","provider_type":"openai_responses",)"
                R"("api_host":"https://h","api_path":null,"key_prefix":"sk-abcde...",)"
                R"("models":["m1","m2"],"status":"already_exists","reason":null})");
  c.api_path = "/v1/responses";
  c.status = CcSwitchImportStatus::unsupported;
  c.reason = std::string(kCcSwitchNoKeyReason);
  const Json json = c.to_json();
  EXPECT_EQ(json["api_path"], "/v1/responses");
  EXPECT_EQ(json["status"], "unsupported");
  EXPECT_EQ(json["reason"], "No readable API key was found in this CC Switch provider");
  EXPECT_EQ(cc_switch_import_status_text(CcSwitchImportStatus::ready), "ready");
  EXPECT_EQ(cc_switch_import_status_text(CcSwitchImportStatus::add_key), "add_key");
}

// ---- The scan, on real database files ----

// A home folder with a CC Switch database laid out as CC Switch keeps it, and
// a migrated application database.
class CcSwitchScanTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MigratedDatabaseTest::SetUp());
    auto path = cc_switch_db_path(dir().path().string(), std::nullopt);
    ASSERT_TRUE(path);
    cc_path_ = *path;
  }

  // Creates the CC Switch database with the given schema.
  void create_cc_switch(const std::string& schema) {
    std::filesystem::create_directories(cc_path_.parent_path());
    auto conn = base::sqlite::Connection::open(cc_path_);
    ASSERT_TRUE(conn);
    auto done = conn->execute(schema);
    ASSERT_TRUE(done) << done.error().message;
  }

  void create_default_layout() {
    create_cc_switch(
        "CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, api_format TEXT, "
        "  settings_config TEXT, is_current BOOLEAN NOT NULL DEFAULT 0);"
        "CREATE TABLE provider_endpoints (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "  provider_id TEXT, app_type TEXT, url TEXT, is_default, added_at INTEGER);");
  }

  void add_provider(OptText id, OptText app_type, OptText name, OptText api_format,
                    OptText settings) {
    auto conn = base::sqlite::Connection::open(cc_path_);
    ASSERT_TRUE(conn);
    auto done = conn->run(
        "INSERT INTO providers (id, app_type, name, api_format, settings_config) "
        "VALUES (?, ?, ?, ?, ?)",
        id, app_type, name, api_format, settings);
    ASSERT_TRUE(done) << done.error().message;
  }

  template <typename Default>
  void add_endpoint(const std::string& provider_id, const std::string& url, Default is_default) {
    auto conn = base::sqlite::Connection::open(cc_path_);
    ASSERT_TRUE(conn);
    auto done = conn->run(
        "INSERT INTO provider_endpoints (provider_id, app_type, url, is_default) VALUES (?, ?, ?, "
        "?)",
        provider_id, "claude", url, is_default);
    ASSERT_TRUE(done) << done.error().message;
  }

  // A stored provider with the given plain keys (and one stored text that
  // does not decrypt).
  std::string store_provider(ProviderType type, const std::string& host, OptText path,
                             const std::vector<std::string>& keys) {
    CreateProviderInput input;
    input.name = "stored";
    input.provider_type = type;
    input.api_host = host;
    input.api_path = path;
    input.enabled = true;
    auto created = create_provider_record(pool(), input);
    EXPECT_TRUE(created) << created.error().display();
    if (!created) return {};
    auto garbage = add_provider_key_record(pool(), created->id, "bm90IGEgc2VjcmV0", "gar...");
    EXPECT_TRUE(garbage) << garbage.error().display();
    for (const auto& key : keys) {
      auto encrypted = encrypt_secret(key, master_key_);
      EXPECT_TRUE(encrypted);
      auto added =
          add_provider_key_record(pool(), created->id, *encrypted, candidate_key_prefix(key));
      EXPECT_TRUE(added) << added.error().display();
    }
    return created->id;
  }

  std::vector<CcSwitchScanEntry> scan() {
    auto entries = scan_cc_switch_providers(pool(), master_key_, cc_path_);
    EXPECT_TRUE(entries) << entries.error().display();
    return entries ? *entries : std::vector<CcSwitchScanEntry>();
  }

  static const CcSwitchScanEntry& by_name(const std::vector<CcSwitchScanEntry>& entries,
                                          const std::string& name) {
    for (const auto& entry : entries) {
      if (entry.candidate.name == name) return entry;
    }
    ADD_FAILURE() << "no candidate named " << name;
    static const CcSwitchScanEntry none;
    return none;
  }

  MasterKey master_key_ = test_master_key();
  std::filesystem::path cc_path_;
};

TEST_F(CcSwitchScanTest, MissingFileOrTableGivesNothingAndCreatesNothing) {
  auto entries = scan_cc_switch_providers(pool(), master_key_, cc_path_);
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_TRUE(entries->empty());
  EXPECT_FALSE(std::filesystem::exists(cc_path_));
  EXPECT_FALSE(std::filesystem::exists(cc_path_.parent_path()));

  create_cc_switch("CREATE TABLE settings (key TEXT, value TEXT);");
  entries = scan_cc_switch_providers(pool(), master_key_, cc_path_);
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_TRUE(entries->empty());
}

TEST_F(CcSwitchScanTest, AFileThatIsNoDatabaseFailsTheScan) {
  std::filesystem::create_directories(cc_path_.parent_path());
  std::ofstream(cc_path_) << "this is not an SQLite database, just some text padding it out";
  auto entries = scan_cc_switch_providers(pool(), master_key_, cc_path_);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().display(), "Database error: file is not a database");
}

TEST_F(CcSwitchScanTest, BuildsCandidatesFromEveryKindOfRow) {
  create_default_layout();
  add_provider("claude-1", "claude", "Claude relay", std::nullopt, R"({
      "env": {"ANTHROPIC_AUTH_TOKEN": "  sk-ant-api03-relaykey-0001  ",
              "ANTHROPIC_BASE_URL": "https://claude.relay.example/proxy/",
              "ANTHROPIC_MODEL": "claude-sonnet-4"}})");
  add_provider("codex-1", "codex", "Codex", "openai_responses", R"({
      "auth": {"OPENAI_API_KEY": "sk-codex-0123456789"},
      "config": {"base_url": "https://Codex.Example.com:8443/v1/responses/"},
      "model": "gpt-5", "models": ["o3", {"id": "gpt-5"}, {"name": "a-first"}]})");
  add_provider("broken", "claude", "Broken JSON", std::nullopt, R"({"apiKey": "sk-x", )");
  add_provider(
      "oauth", "gemini", "Gemini OAuth", std::nullopt,
      R"({"authType": "OAuth", "apiKey": "AIzaSyRealLookingKey123", "baseUrl": "https://g"})");
  add_provider(
      "oauth-nested", "codex", "Nested OAuth", std::nullopt,
      R"({"apiKey": "sk-real-0123456789", "baseUrl": "https://n", "auth": {"type": "ChatGPT-OAuth"}})");
  add_provider("typed", "codex", "Typed key", std::nullopt,
               R"({"authType": "api_key", "apiKey": "sk-real-0123456789", "baseUrl": "https://t",)"
               R"( "auth": {"type": "oauth"}})");
  add_provider("masked", "claude", "Masked", std::nullopt,
               R"({"apiKey": "sk-****abcd", "baseUrl": "https://m"})");
  add_provider(
      "your-key", "claude", "Your key", std::nullopt,
      R"({"env": {"ANTHROPIC_API_KEY": "YOUR_KEY_HERE", "ANTHROPIC_BASE_URL": "https://y"}})");
  add_provider("no-url", "claude", "No URL", std::nullopt, R"({"apiKey": "sk-nourl-0123456789"})");
  add_provider("bad-url", "claude", "Bad URL", std::nullopt,
               R"({"apiKey": "sk-badurl-0123456789", "baseUrl": "ftp://files.example"})");
  add_provider(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);

  const auto entries = scan();
  ASSERT_EQ(entries.size(), 11u);

  const auto& claude = by_name(entries, "Claude relay");
  EXPECT_EQ(claude.candidate.source_app, "claude");
  EXPECT_EQ(claude.candidate.provider_type, ProviderType::anthropic);
  EXPECT_EQ(claude.candidate.api_host, "https://claude.relay.example/proxy");
  EXPECT_EQ(claude.candidate.api_path, std::nullopt);
  EXPECT_EQ(claude.candidate.key_prefix, "sk-ant-a...");
  EXPECT_EQ(claude.plain_key, "sk-ant-api03-relaykey-0001");
  EXPECT_EQ(claude.candidate.models, (std::vector<std::string>{"claude-sonnet-4"}));
  EXPECT_EQ(claude.candidate.status, CcSwitchImportStatus::ready);
  EXPECT_EQ(claude.candidate.reason, std::nullopt);
  EXPECT_FALSE(claude.blocked);
  EXPECT_EQ(claude.candidate.id,
            sha256_hex_of_parts({"claude", "claude-1", "Claude relay", "anthropic",
                                 "https://claude.relay.example/proxy", "",
                                 "sk-ant-api03-relaykey-0001"}));

  const auto& codex = by_name(entries, "Codex");
  EXPECT_EQ(codex.candidate.provider_type, ProviderType::openai_responses);
  EXPECT_EQ(codex.candidate.api_host, "https://codex.example.com:8443");
  EXPECT_EQ(codex.candidate.api_path, "/v1/responses");
  EXPECT_EQ(codex.candidate.models, (std::vector<std::string>{"a-first", "gpt-5", "o3"}));
  EXPECT_EQ(codex.candidate.status, CcSwitchImportStatus::ready);

  // Unreadable settings count as an empty object: no key.
  const auto& broken = by_name(entries, "Broken JSON");
  EXPECT_EQ(broken.candidate.status, CcSwitchImportStatus::unsupported);
  EXPECT_EQ(broken.candidate.reason, kCcSwitchNoKeyReason);
  EXPECT_TRUE(broken.blocked);
  EXPECT_EQ(broken.plain_key, std::nullopt);
  EXPECT_EQ(broken.candidate.api_host, "");
  EXPECT_EQ(broken.candidate.key_prefix, "");

  static const struct {
    const char* name;
    std::string_view reason;
  } unsupported[] = {
      {"Gemini OAuth", kCcSwitchOAuthReason}, {"Nested OAuth", kCcSwitchOAuthReason},
      {"Masked", kCcSwitchNoKeyReason},       {"Your key", kCcSwitchNoKeyReason},
      {"No URL", kCcSwitchNoEndpointReason},
  };
  for (const auto& u : unsupported) {
    const auto& entry = by_name(entries, u.name);
    EXPECT_EQ(entry.candidate.status, CcSwitchImportStatus::unsupported) << u.name;
    EXPECT_EQ(entry.candidate.reason, u.reason) << u.name;
    EXPECT_TRUE(entry.blocked) << u.name;
  }
  EXPECT_EQ(by_name(entries, "Masked").plain_key, "sk-****abcd");
  EXPECT_EQ(by_name(entries, "Masked").candidate.key_prefix, "");
  EXPECT_EQ(by_name(entries, "Masked").candidate.api_host, "https://m");
  EXPECT_EQ(by_name(entries, "Gemini OAuth").candidate.provider_type, ProviderType::gemini);
  EXPECT_EQ(by_name(entries, "Gemini OAuth").candidate.key_prefix, "AIzaSyRe...");

  // An earlier member of the authentication list decides over a nested "type".
  EXPECT_EQ(by_name(entries, "Typed key").candidate.status, CcSwitchImportStatus::ready);
  // A URL that is not HTTP(S) leaves the host empty and counts as no endpoint.
  const auto& bad_url = by_name(entries, "Bad URL");
  EXPECT_EQ(bad_url.candidate.api_host, "");
  EXPECT_EQ(bad_url.candidate.api_path, std::nullopt);
  EXPECT_EQ(bad_url.candidate.status, CcSwitchImportStatus::unsupported);
  EXPECT_EQ(bad_url.candidate.reason, kCcSwitchNoEndpointReason);
  EXPECT_EQ(bad_url.candidate.key_prefix, "sk-badur...");

  // A row without id, name or application type.
  const std::string missing_id = sha256_hex_of_parts({"missing-id"});
  const auto& anonymous = by_name(entries, missing_id);
  EXPECT_EQ(anonymous.candidate.source_app, "unknown");
  EXPECT_EQ(anonymous.candidate.reason, kCcSwitchNoKeyReason);
  EXPECT_EQ(anonymous.candidate.id,
            sha256_hex_of_parts({"unknown", missing_id, missing_id, "custom", "", "", ""}));

  // Row order is kept.
  EXPECT_EQ(entries.front().candidate.name, "Claude relay");
  EXPECT_EQ(entries.back().candidate.name, missing_id);
}

TEST_F(CcSwitchScanTest, EndpointTablePicksTheLastDefaultElseTheFirstRow) {
  create_default_layout();
  const std::string settings =
      R"({"apiKey": "sk-endpoint-0123456789", "baseUrl": "https://settings.example"})";
  add_provider("upper", "claude", "Upper TRUE", std::nullopt, settings);
  add_provider("first", "claude", "First row", std::nullopt, settings);
  add_provider("integer", "claude", "Integer one", std::nullopt, settings);
  add_provider("settings-only", "claude", "Settings only", std::nullopt, settings);
  add_endpoint("upper", "https://one.example", "0");
  add_endpoint("upper", "https://two.example/v1/messages", "TRUE");
  add_endpoint("upper", "https://three.example", "false");
  add_endpoint("first", "https://first.example", std::optional<std::string>());
  add_endpoint("first", "https://second.example", "no");
  add_endpoint("integer", "https://a.example", std::int64_t{0});
  add_endpoint("integer", "https://b.example", std::int64_t{1});
  add_endpoint("integer", "https://c.example", 1.0);
  add_endpoint("integer", "   ", std::int64_t{1});

  const auto entries = scan();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(by_name(entries, "Upper TRUE").candidate.api_host, "https://two.example");
  EXPECT_EQ(by_name(entries, "Upper TRUE").candidate.api_path, "/v1/messages");
  EXPECT_EQ(by_name(entries, "First row").candidate.api_host, "https://first.example");
  EXPECT_EQ(by_name(entries, "Integer one").candidate.api_host, "https://b.example");
  EXPECT_EQ(by_name(entries, "Settings only").candidate.api_host, "https://settings.example");
}

TEST_F(CcSwitchScanTest, AlternativeColumnSpellingsAndRepeatedRows) {
  create_cc_switch(
      "CREATE TABLE providers (id INTEGER, appType TEXT, name TEXT, wire_api TEXT, "
      "  settingsConfig TEXT);"
      "CREATE TABLE provider_endpoints (providerId TEXT, baseUrl TEXT, is_default INTEGER);");
  {
    auto conn = base::sqlite::Connection::open(cc_path_);
    ASSERT_TRUE(conn);
    const char* settings =
        R"({"api_key": "sk-alt-0123456789", "OPENAI_BASE_URL": "https://api.openai.com/v1"})";
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(conn->run(
          "INSERT INTO providers VALUES (42, 'codex', '  ', 'chat_completions', ?)", settings));
    }
    ASSERT_TRUE(conn->run(
        "INSERT INTO providers VALUES (43, 'codex', 'Other', ?, ?)", std::optional<std::string>(),
        R"({"wireApi": "responses", "apikey": "sk-wire-0123456789", "url": "https://w"})"));
    ASSERT_TRUE(
        conn->execute("INSERT INTO provider_endpoints VALUES ('42', "
                      "'https://api.openai.com/v1/chat/completions', 0)"));
  }
  const auto entries = scan();
  ASSERT_EQ(entries.size(), 2u);
  const auto& first = entries[0];
  // An integer id reads as its decimal text; a blank name falls back to it.
  EXPECT_EQ(first.candidate.name, "42");
  EXPECT_EQ(first.candidate.source_app, "codex");
  EXPECT_EQ(first.candidate.provider_type, ProviderType::openai);
  EXPECT_EQ(first.candidate.api_host, "https://api.openai.com");
  EXPECT_EQ(first.candidate.api_path, "/v1/chat/completions");
  // The unsaved built-in OpenAI template matches: importing adds the key to it.
  EXPECT_EQ(first.candidate.status, CcSwitchImportStatus::add_key);
  // Without a wire-format column the settings' own member decides.
  EXPECT_EQ(entries[1].candidate.provider_type, ProviderType::openai_responses);
  EXPECT_EQ(entries[1].plain_key, "sk-wire-0123456789");
}

TEST_F(CcSwitchScanTest, StatusComparesWithStoredProvidersAndTheirKeys) {
  create_default_layout();
  store_provider(ProviderType::custom, " https://relay.example.com/v1/ ", std::nullopt,
                 {"sk-relay-same-0123456789"});
  store_provider(ProviderType::deepseek, "https://ds.example.com", std::nullopt,
                 {"sk-ds-0123456789"});
  auto relay = [](const std::string& key) {
    return R"({"apiKey": ")" + key + R"(", "baseUrl": "https://relay.example.com/v1"})";
  };
  add_provider("same", "claude", "Same key", "chat_completions", relay("sk-relay-same-0123456789"));
  add_provider("other", "claude", "Other key", "chat_completions",
               relay("sk-relay-other-0123456789"));
  add_provider(
      "ds", "claude", "DeepSeek path", "chat_completions",
      R"({"apiKey": "sk-ds-0123456789", "baseUrl": "https://ds.example.com/v1/chat/completions"})");
  add_provider(
      "template", "claude", "Anthropic template", std::nullopt,
      R"({"env": {"ANTHROPIC_API_KEY": "sk-ant-0123456789", "ANTHROPIC_BASE_URL": "https://api.anthropic.com/"}})");

  const auto entries = scan();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(by_name(entries, "Same key").candidate.status, CcSwitchImportStatus::already_exists);
  EXPECT_EQ(by_name(entries, "Other key").candidate.status, CcSwitchImportStatus::add_key);
  // A stored provider of another type never matches, whatever its address.
  EXPECT_EQ(by_name(entries, "DeepSeek path").candidate.status, CcSwitchImportStatus::ready);
  EXPECT_EQ(by_name(entries, "Anthropic template").candidate.status, CcSwitchImportStatus::add_key);
}

TEST_F(CcSwitchScanTest, OpensTheDatabaseReadOnlyEvenInWalMode) {
  create_default_layout();
  {
    auto conn = base::sqlite::Connection::open(cc_path_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("PRAGMA journal_mode=WAL"));
  }
  add_provider("p", "claude", "WAL", std::nullopt,
               R"({"apiKey": "sk-wal-0123456789", "baseUrl": "https://wal.example"})");
  const std::string before = read_file(cc_path_);
  const auto entries = scan();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].candidate.api_host, "https://wal.example");
  EXPECT_EQ(read_file(cc_path_), before);
}

}  // namespace
}  // namespace tarsk::core
