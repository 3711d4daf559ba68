/*
 * Checks the JSON reading of the three provider inputs, from literal text through the parser and
 * `from_json` to a struct or an error message. Two templated helpers carry each case: one returns
 * the value read, the other the exact error text. The cases centre on null against missing
 * members, the array form of credentials, and required or repeated members.
 */
#include "core/repo/provider/provider_inputs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/json/parse.hpp"

namespace tarsk::core {
namespace {

// Gives "<ok>" when the read succeeds, so an input accepted by mistake shows up as a plain text
// mismatch. The text must still be valid JSON, since the parse result is used right after the
// check.
template <typename T>
std::string error_of(const char* text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  auto read = T::from_json(*parsed);
  return read ? std::string("<ok>") : read.error().message;
}

// A failed read is reported with its message and then replaced by a default `T`, so the remaining
// expectations of the test still run.
template <typename T>
T read(const char* text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  auto value = T::from_json(*parsed);
  EXPECT_TRUE(value) << text << ": " << (value ? "" : value.error().message);
  return value.value_or(T{});
}

// The unknown member `x` is skipped in the object form. In the array form an explicit null token
// is accepted, while leaving the token out is an error.
TEST(ProviderInputs, BedrockCredentialsAsObjectOrThreeElementArray) {
  EXPECT_EQ(read<BedrockCredentialInput>(R"({"access_key_id":"AK","secret_access_key":"S","x":1})"),
            (BedrockCredentialInput{"AK", "S", std::nullopt}));
  EXPECT_EQ(read<BedrockCredentialInput>(R"(["AK","S",null])"),
            (BedrockCredentialInput{"AK", "S", std::nullopt}));
  EXPECT_EQ(read<BedrockCredentialInput>(R"(["AK","S","T"])"),
            (BedrockCredentialInput{"AK", "S", "T"}));
  EXPECT_EQ(error_of<BedrockCredentialInput>(R"(["AK","S"])"),
            "invalid length 2, expected struct BedrockCredentialInput with 3 elements");
  EXPECT_EQ(error_of<BedrockCredentialInput>(R"({"access_key_id":"AK"})"),
            "missing field `secret_access_key`");
  EXPECT_EQ(error_of<BedrockCredentialInput>(R"({"access_key_id":"AK","access_key_id":"B"})"),
            "duplicate field `access_key_id`");
}

// Null for `name` and `api_path` must equal a default input, while null for `aws_region` must set
// the outer optional and leave the inner one empty.
TEST(ProviderInputs, UpdateInputTellsNullRegionFromMissingRegion) {
  const auto missing = read<UpdateProviderInput>(R"({"name":null,"api_path":null})");
  EXPECT_EQ(missing, UpdateProviderInput{});
  const auto null_region = read<UpdateProviderInput>(R"({"aws_region":null})");
  // An assertion, not an expectation, because the next line dereferences the outer optional.
  ASSERT_TRUE(null_region.aws_region);
  EXPECT_FALSE(*null_region.aws_region);
  const auto full = read<UpdateProviderInput>(
      R"({"provider_type":"openai_responses","aws_region":"r","enabled":false,"sort_order":-2,)"
      R"("proxy_config":{"proxy_type":"none"},"custom_headers":"","icon":""})");
  EXPECT_EQ(full.provider_type, ProviderType::openai_responses);
  EXPECT_EQ(full.aws_region, std::optional<std::string>("r"));
  EXPECT_EQ(full.enabled, false);
  EXPECT_EQ(full.sort_order, -2);
  EXPECT_EQ(full.proxy_config, (ProviderProxyConfig{"none", std::nullopt, std::nullopt}));
  // Empty text is a given value, not an absent one: the optional holds "" and the update will
  // store it.
  EXPECT_EQ(full.custom_headers, "");
  EXPECT_EQ(full.icon, "");
  EXPECT_EQ(error_of<UpdateProviderInput>(R"({"provider_type":"azure"})"),
            "unknown variant `azure`, expected one of `openai`, `openai_responses`, `deepseek`, "
            "`xai`, `glm`, `siliconflow`, `anthropic`, `gemini`, `jina`, `cohere`, `voyage`, "
            "`bedrock`, `custom`");
}

// Omitting `enabled` must fail rather than fall back to the struct's default of false.
TEST(ProviderInputs, CreateInputRequiresItsFourFields) {
  const auto input = read<CreateProviderInput>(
      R"({"name":"N","provider_type":"bedrock","api_host":"h","enabled":true,"aws_region":"r"})");
  EXPECT_EQ(input.provider_type, ProviderType::bedrock);
  EXPECT_EQ(input.aws_region, "r");
  EXPECT_FALSE(input.builtin_id);
  EXPECT_EQ(
      error_of<CreateProviderInput>(R"({"name":"N","provider_type":"openai","api_host":"h"})"),
      "missing field `enabled`");
}

}  // namespace
}  // namespace tarsk::core
