/*
 * Checks the JSON form of provider records, the strict reading of provider types, and the choice
 * between a provider's proxy and the application's. The record tests compare the whole compact
 * text, so key order and nulls count as well as values, then read the same JSON back and compare
 * the records. Two helpers supply a key and a model that are built afresh on each call, so the
 * tests share no state.
 */
#include "core/types/provider_config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace tarsk::core {
namespace {

using base::json::compact;
using base::json::Json;

// Mixes an absent optional (`last_validated_at`) with a filled one (`last_error`), so one record
// covers both the null and the text form.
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

// Sets a handful of members and leaves the rest at the defaults of `Model`. The provider test
// takes this record's expected text from its own `to_json`, so the model's JSON layout is not
// pinned there.
Model sample_model() {
  Model model;
  model.provider_id = "p1";
  model.model_id = "gpt-4o";
  model.name = "GPT-4o";
  model.capabilities = {ModelCapability::TextChat};
  model.enabled = true;
  return model;
}

TEST(ProviderRecordJson, KeyWritesEveryMemberInOrderWithNulls) {
  const ProviderKey key = sample_key();
  EXPECT_EQ(compact(key.to_json()),
            R"({"id":"k1","provider_id":"p1","key_encrypted":"ZW5j","key_prefix":"sk-abcde...",)"
            R"("enabled":true,"last_validated_at":null,"last_error":"HTTP 401",)"
            R"("rotation_index":2,"created_at":1700000000})");
  auto again = ProviderKey::from_json(key.to_json());
  // Stops the test here on a failed read, because the next line dereferences the result.
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, key);
}

TEST(ProviderRecordJson, ProviderWritesEveryMemberInOrderWithNulls) {
  // `enabled`, the two lists and the optional members stay untouched, so the expected text below
  // also fixes their defaults: false, empty arrays and null.
  ProviderConfig bare;
  bare.id = "p1";
  bare.name = "OpenAI";
  bare.provider_type = ProviderType::openai_responses;
  bare.api_host = "https://api.example.com";
  bare.sort_order = -3;
  bare.created_at = 10;
  bare.updated_at = 20;
  EXPECT_EQ(compact(bare.to_json()),
            R"({"id":"p1","name":"OpenAI","provider_type":"openai_responses",)"
            R"("api_host":"https://api.example.com","api_path":null,"aws_region":null,)"
            R"("enabled":false,"models":[],"keys":[],"proxy_config":null,"custom_headers":null,)"
            R"("icon":null,"builtin_id":null,"sort_order":-3,"created_at":10,"updated_at":20})");

  // Starts as a copy, so members not assigned below, such as `id`, `api_host`, `sort_order` (-3)
  // and the two times, must appear unchanged in the second text.
  ProviderConfig full = bare;
  full.provider_type = ProviderType::bedrock;
  full.api_path = "/v1/chat";
  full.aws_region = "us-east-1";
  full.enabled = true;
  full.models = {sample_model()};
  full.keys = {sample_key()};
  full.proxy_config = ProviderProxyConfig{"system", std::nullopt, std::nullopt};
  // The headers are held as text, not as a JSON object, so the expected output has them as one
  // string with its inner quotes escaped.
  full.custom_headers = R"({"X-A":"1"})";
  full.icon = "aws";
  full.builtin_id = "openai";
  const std::string text = compact(full.to_json());
  EXPECT_EQ(
      text,
      R"({"id":"p1","name":"OpenAI","provider_type":"bedrock",)"
      R"("api_host":"https://api.example.com","api_path":"/v1/chat","aws_region":"us-east-1",)"
      R"("enabled":true,"models":[)" +
          compact(sample_model().to_json()) + R"(],"keys":[)" + compact(sample_key().to_json()) +
          R"(],"proxy_config":{"proxy_type":"system","proxy_address":null,"proxy_port":null},)"
          R"("custom_headers":"{\"X-A\":\"1\"}","icon":"aws","builtin_id":"openai",)"
          R"("sort_order":-3,"created_at":10,"updated_at":20})");

  // Both extremes must survive a round trip: the record with its optionals absent and the one with
  // them filled.
  for (const ProviderConfig& provider : {bare, full}) {
    auto again = ProviderConfig::from_json(provider.to_json());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, provider);
  }
}

TEST(ProviderRecordJson, ProviderTypeReadsOnlyTheThirteenKeys) {
  for (ProviderType type : ProviderType::all()) {
    auto read = provider_type_from_json(provider_type_to_json(type));
    ASSERT_TRUE(read) << type.as_str();
    EXPECT_EQ(*read, type);
  }
  // One unknown name, then near misses: wrong case, a leading space and the empty text. Unlike
  // `ProviderType::from_stored`, which would turn these into `custom`, the JSON reader refuses
  // them and quotes the text unchanged in its message.
  for (const char* text : {"azure", "OpenAI", " openai", ""}) {
    auto read = provider_type_from_json(Json(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message,
              fmt::format("unknown variant `{}`, expected one of `openai`, `openai_responses`, "
                          "`deepseek`, `xai`, `glm`, `siliconflow`, `anthropic`, `gemini`, "
                          "`jina`, `cohere`, `voyage`, `bedrock`, `custom`",
                          text));
  }
}

// A provider proxy of type "none" is a direct connection, even when the
// application has a proxy of its own.
TEST(ProviderProxyNone, MeansNoProxyAtAll) {
  // The application proxy is set on purpose: with none here, a fallback to the settings would look
  // the same as a direct connection.
  const SettingsProxy settings{"http", "127.0.0.1", 3128};
  auto none = parse_provider_proxy_config(R"({"proxy_type":"none"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(resolve_proxy_config(*none, settings), std::nullopt);
  // With no provider proxy at all, the application's is used, so an absent config and one of type
  // "none" give different results.
  EXPECT_EQ(resolve_proxy_config(std::nullopt, settings),
            (ProviderProxyConfig{"http", "127.0.0.1", 3128}));
}

}  // namespace
}  // namespace tarsk::core
