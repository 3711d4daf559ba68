#include "core/entity/provider_conversion.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

ProviderKey sample_key() {
  return ProviderKey{.id = "k1",
                     .provider_id = "p1",
                     .key_encrypted = "ZW5j",
                     .key_prefix = "sk-abcde...",
                     .enabled = true,
                     .last_validated_at = std::nullopt,
                     .last_error = "HTTP 401",
                     .rotation_index = 2,
                     .created_at = 1700000000};
}

Model sample_model() {
  Model model;
  model.provider_id = "p1";
  model.model_id = "gpt-4o";
  model.name = "GPT-4o";
  model.capabilities = {ModelCapability::TextChat};
  model.enabled = true;
  return model;
}

TEST(ProviderKeyRowConversion, ConvertsBothWays) {
  ProviderKeyRow row = provider_key_to_row(sample_key());
  EXPECT_EQ(row.enabled, 1);
  row.enabled = 5;
  EXPECT_TRUE(provider_key_from_row(row).enabled);
  row.enabled = 0;
  const ProviderKey key = provider_key_from_row(row);
  EXPECT_FALSE(key.enabled);
  EXPECT_EQ(key.last_error, "HTTP 401");
  EXPECT_EQ(key.rotation_index, 2);
}

// Stored rows read back through the entity layer from a real database.
class ProviderConfigFromRowTest : public db_testing::MigratedDatabaseTest {
 protected:
  // Inserts a provider with the given type, enabled value and proxy column
  // (SQL literal), and reads its row back.
  ProviderRow stored(const std::string& id, const std::string& type, int enabled,
                     const std::string& proxy_sql) {
    auto done = conn().execute(
        "INSERT INTO providers (id, name, provider_type, api_host, enabled, proxy_config, "
        "sort_order, created_at, updated_at, custom_headers, builtin_id) VALUES ('" +
        id + "', 'Name " + id + "', '" + type + "', 'https://Host.example/v1/', " +
        std::to_string(enabled) + ", " + proxy_sql + ", 7, 100, 200, '{not parsed', NULL)");
    EXPECT_TRUE(done) << done.error().message;
    auto row = entity::find_by_id<ProviderRow>(conn(), id);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : ProviderRow();
  }
};

TEST_F(ProviderConfigFromRowTest, TypesEnabledAndProxy) {
  const struct {
    const char* type;
    ProviderType expected;
  } types[] = {
      {"openai_responses", ProviderType::openai_responses},
      {"bedrock", ProviderType::bedrock},
      {"custom", ProviderType::custom},
      {"OpenAI", ProviderType::custom},
      {" openai", ProviderType::custom},
      {"", ProviderType::custom},
      {"azure", ProviderType::custom},
  };
  int n = 0;
  for (const auto& c : types) {
    const ProviderRow row = stored("t" + std::to_string(n++), c.type, 1, "NULL");
    EXPECT_EQ(provider_config_from_row(row, {}, {}).provider_type, c.expected) << c.type;
  }

  const struct {
    const char* proxy_sql;
    std::optional<ProviderProxyConfig> expected;
  } proxies[] = {
      {"NULL", std::nullopt},
      {R"('{"proxy_type":"socks5","proxy_address":"h","proxy_port":1080,"extra":1}')",
       ProviderProxyConfig{"socks5", "h", 1080}},
      {R"('{"proxy_type":"none"}')", ProviderProxyConfig{"none", std::nullopt, std::nullopt}},
      {R"('{"proxy_port":70000}')", std::nullopt},
      {R"('{"proxy_type":"http","proxy_type":"socks5"}')", std::nullopt},
      {"'not json'", std::nullopt},
      {"''", std::nullopt},
  };
  for (const auto& c : proxies) {
    const ProviderRow row = stored("x" + std::to_string(n++), "openai", 2, c.proxy_sql);
    const ProviderConfig config = provider_config_from_row(row, {}, {});
    EXPECT_EQ(config.proxy_config, c.expected) << c.proxy_sql;
    EXPECT_TRUE(config.enabled);  // 2 is not 0
  }
}

TEST_F(ProviderConfigFromRowTest, CopiesColumnsAndKeepsTheCallersLists) {
  const ProviderRow row = stored("p1", "deepseek", 0, "NULL");
  Model second = sample_model();
  second.model_id = "a-model";
  ProviderKey later = sample_key();
  later.id = "k0";
  later.rotation_index = 0;
  const ProviderConfig config =
      provider_config_from_row(row, {sample_key(), later}, {sample_model(), second});
  EXPECT_EQ(config.id, "p1");
  EXPECT_EQ(config.name, "Name p1");
  EXPECT_EQ(config.api_host, "https://Host.example/v1/");  // not normalised
  EXPECT_FALSE(config.enabled);
  EXPECT_FALSE(config.api_path || config.aws_region || config.icon || config.builtin_id);
  EXPECT_EQ(config.custom_headers, "{not parsed");
  EXPECT_EQ(config.sort_order, 7);
  EXPECT_EQ(config.created_at, 100);
  EXPECT_EQ(config.updated_at, 200);
  ASSERT_EQ(config.models.size(), 2u);
  EXPECT_EQ(config.models[1].model_id, "a-model");
  ASSERT_EQ(config.keys.size(), 2u);
  EXPECT_EQ(config.keys[1].id, "k0");
}

}  // namespace
}  // namespace tarsk::core
