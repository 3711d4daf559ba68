#include "core/repo/provider/provider_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/url_parse.hpp"

namespace tarsk::core {
namespace {

std::string outcome(const Result<std::string>& result) {
  return result ? "ok " + *result : result.error().display();
}

TEST(NormalizeBaseUrl, Cases) {
  const struct {
    const char* input;
    const char* expected;  // "ok " + normalised text, or the error's display
  } cases[] = {
      {"  https://Api.Example.com/V1/  ", "ok https://Api.Example.com/V1"},
      {"\u3000https://api.example.com/v1\u00a0", "ok https://api.example.com/v1"},
      {"https://api.example.com/v1!!", "ok https://api.example.com/v1!"},
      {"https://api.example.com/v1/!", "ok https://api.example.com/v1!"},
      {"https://api.example.com/v1//!!!", "ok https://api.example.com/v1!"},
      {"https://api.example.com///", "ok https://api.example.com"},
      {"HTTP://API.EXAMPLE.COM/Path", "ok HTTP://API.EXAMPLE.COM/Path"},
      {"http://127.0.0.1:11434", "ok http://127.0.0.1:11434"},
      {"http://[::1]:8080/v1", "ok http://[::1]:8080/v1"},
      {"https://user:secret@api.example.com", "ok https://user:secret@api.example.com"},
      {"https://bücher.example/api", "ok https://bücher.example/api"},
      {"https:api.example.com", "ok https:api.example.com"},
      {"http://localhost:", "ok http://localhost:"},
      {"", "Validation error: Base URL is required"},
      {" \t\u3000", "Validation error: Base URL is required"},
      {"!!!", "Validation error: Base URL must be a valid URL"},
      {"/v1!", "Validation error: Base URL must be a valid URL"},
      {"api.example.com", "Validation error: Base URL must be a valid URL"},
      {"1http://a.example", "Validation error: Base URL must be a valid URL"},
      {"https://", "Validation error: Base URL must be a valid URL"},
      {"https://a b.example", "Validation error: Base URL must be a valid URL"},
      {"https://a%.example", "Validation error: Base URL must be a valid URL"},
      {"https://a.example:65536", "Validation error: Base URL must be a valid URL"},
      {"https://a.example:8a", "Validation error: Base URL must be a valid URL"},
      {"https://a.example@", "Validation error: Base URL must be a valid URL"},
      {"http://1.2.3.256", "Validation error: Base URL must be a valid URL"},
      {"http://[::1", "Validation error: Base URL must be a valid URL"},
      {"ftp://files.example.com", "Validation error: Base URL must use http or https"},
      {"ws://a.example/socket", "Validation error: Base URL must use http or https"},
      {"file:///etc/passwd", "Validation error: Base URL must use http or https"},
      {"mailto:someone@example.com", "Validation error: Base URL must use http or https"},
      {"https://a.example/v1?x=1", "Validation error: Base URL must not contain query or fragment"},
      {"https://a.example/v1#", "Validation error: Base URL must not contain query or fragment"},
      {"https://a.example?", "Validation error: Base URL must not contain query or fragment"},
      {"https://a.example/#x!", "Validation error: Base URL must not contain query or fragment"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(normalize_base_url(c.input)), c.expected) << c.input;
  }
}

TEST(ParseAbsoluteUrl, HostsAsTheStandardSerialisesThem) {
  const struct {
    const char* input;
    const char* host;  // "" for no URL
  } cases[] = {
      {"https://API.Example.COM/v1", "api.example.com"},
      {"https://B\u00dcCHER.example", "xn--bcher-kva.example"},
      {"https://%41pi.example", "api.example"},
      {"http://0x7f.1", "127.0.0.1"},
      {"http://2130706433", "127.0.0.1"},
      {"http://0300.0250.0.1", "192.168.0.1"},
      {"http://127.1.", "127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]", "[::1]"},
      {"http://[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]"},
      {"http://[::ffff:1.2.3.4]", "[::ffff:102:304]"},
      {"https:\\\\a.example\\v1", "a.example"},
      {"http://a.example.", "a.example."},
      {"http://1.2.3.4.5", ""},
      {"http://a.09", ""},
      {"http://[::01.2.3.4]", ""},
      {"http://xn--ls8h.example", "xn--ls8h.example"},
      {"http://a\u200db.example", ""},  // a joiner outside its context
  };
  for (const auto& c : cases) {
    const auto url = parse_absolute_url(c.input);
    EXPECT_EQ(url && url->host ? *url->host : std::string(), c.host) << c.input;
  }
  const auto url = parse_absolute_url("HTTPS://a.example:443/x?q#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_FALSE(url->port);  // the default port
  EXPECT_TRUE(url->has_query);
  EXPECT_TRUE(url->has_fragment);
  EXPECT_EQ(parse_absolute_url("http://a.example:0081")->port, 81);
  EXPECT_FALSE(parse_absolute_url("http://a.example/#?x")->has_query);
}

ProviderConfig provider(std::string id, ProviderType type, std::string host) {
  ProviderConfig config;
  config.id = std::move(id);
  config.provider_type = type;
  config.api_host = std::move(host);
  return config;
}

TEST(FindProviderByTypeAndBaseUrl, MatchesNormalisedHostsOfTheSameType) {
  const std::vector<ProviderConfig> providers = {
      provider("broken", ProviderType::openai, "not a url"),
      provider("other-type", ProviderType::anthropic, "https://api.example.com"),
      provider("slash", ProviderType::openai, " https://api.example.com/ "),
      provider("second", ProviderType::openai, "https://api.example.com"),
      provider("marker", ProviderType::openai, "https://api.example.com/v1/!"),
  };
  auto found = find_provider_by_type_and_base_url(providers, "https://api.example.com",
                                                  ProviderType::openai);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "slash");
  found = find_provider_by_type_and_base_url(providers, "https://api.example.com",
                                             ProviderType::anthropic);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "other-type");
  found = find_provider_by_type_and_base_url(providers, "https://api.example.com/v1!",
                                             ProviderType::openai);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "marker");
  // Byte for byte: no case folding, and the marker counts.
  EXPECT_FALSE(find_provider_by_type_and_base_url(providers, "https://API.example.com",
                                                  ProviderType::openai));
  EXPECT_FALSE(find_provider_by_type_and_base_url(providers, "https://api.example.com/v1",
                                                  ProviderType::openai));
  EXPECT_FALSE(find_provider_by_type_and_base_url(providers, "https://api.example.com",
                                                  ProviderType::gemini));
}

TEST(NormalizeAwsRegion, BedrockNeedsOneOthersDropIt) {
  auto region = normalize_aws_region(ProviderType::bedrock, std::string("  us-east-1 \n"));
  ASSERT_TRUE(region);
  EXPECT_EQ(*region, "us-east-1");
  for (const std::optional<std::string>& missing :
       {std::optional<std::string>(), std::optional<std::string>(" \u3000 ")}) {
    region = normalize_aws_region(ProviderType::bedrock, missing);
    ASSERT_FALSE(region);
    EXPECT_EQ(region.error().display(), "Validation error: AWS region is required for Bedrock");
  }
  region = normalize_aws_region(ProviderType::openai, std::string("us-east-1"));
  ASSERT_TRUE(region);
  EXPECT_EQ(*region, std::nullopt);
}

Model aliased(std::string model_id, std::vector<std::string> aliases) {
  Model model;
  model.model_id = std::move(model_id);
  model.aliases = std::move(aliases);
  return model;
}

TEST(ValidateModelAliases, Cases) {
  const std::string ascii128(128, 'a');
  std::string cjk43;  // 43 characters of three bytes: 129 bytes
  for (int i = 0; i < 43; ++i) cjk43 += "模";
  const struct {
    const char* name;
    std::vector<Model> models;
    std::string expected;  // "ok" or the error's display
  } cases[] = {
      {"empty list", {}, "ok"},
      {"128 bytes", {aliased("m", {ascii128})}, "ok"},
      {"129 bytes",
       {aliased("m", {" " + ascii128 + "b"})},
       "Validation error: Alias '" + ascii128 + "b' exceeds max length of 128"},
      {"129 bytes in 43 characters",
       {aliased("m", {cjk43})},
       "Validation error: Alias '" + cjk43 + "' exceeds max length of 128"},
      {"own id, trimmed",
       {aliased("gpt-4o", {"x", " gpt-4o "})},
       "Validation error: Alias 'gpt-4o' must not equal the model's own model_id"},
      {"another model's id",
       {aliased("a", {"b"}), aliased("b", {})},
       "Validation error: Alias 'b' conflicts with another model's model_id on this provider"},
      {"another model's alias",
       {aliased("a", {"shared"}), aliased("b", {" shared"})},
       "Validation error: Alias 'shared' is already used by another model on this provider"},
      {"case matters", {aliased("a", {"Shared", "GPT"}), aliased("b", {"shared", "gpt"})}, "ok"},
      {"same model id twice", {aliased("a", {"x"}), aliased("a", {"x"})}, "ok"},
      {"blanks and repeats", {aliased("a", {"", "  ", "x", "x"}), aliased("b", {"y"})}, "ok"},
      // Against each other model its id is checked before its aliases.
      {"id before alias",
       {aliased("a", {"b"}), aliased("b", {"a"})},
       "Validation error: Alias 'b' conflicts with another model's model_id on this provider"},
      // Each alias passes every check before the next alias is looked at.
      {"first failure in list order",
       {aliased("a", {"b", ascii128 + "b"}), aliased("b", {})},
       "Validation error: Alias 'b' conflicts with another model's model_id on this provider"},
  };
  for (const auto& c : cases) {
    auto result = validate_model_aliases(c.models);
    EXPECT_EQ(result ? "ok" : result.error().display(), c.expected) << c.name;
  }
}

TEST(ParseReasoningEffort, Levels) {
  for (const char* level :
       {"default", "off", "none", "minimal", "low", "medium", "high", "xhigh", "max"}) {
    auto parsed = parse_reasoning_effort(std::string(level));
    ASSERT_TRUE(parsed) << level;
    EXPECT_EQ(*parsed, level);
  }
  auto parsed = parse_reasoning_effort(std::string(" high\t"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, "high");
  EXPECT_EQ(parse_reasoning_effort(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_reasoning_effort(std::string("   ")), std::nullopt);
  parsed = parse_reasoning_effort(std::string(" HIGH "));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "unsupported reasoning level: HIGH");
}

TEST(NormalizeModelTestPrompt, TrimsAndCountsCharacters) {
  std::string chars2000;
  for (int i = 0; i < 2000; ++i) chars2000 += "字";
  auto prompt = normalize_model_test_prompt("\n " + chars2000 + " \u3000");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(*prompt, chars2000);
  prompt = normalize_model_test_prompt(chars2000 + "x");
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().message(), "model test prompt exceeds 2000 characters");
  EXPECT_EQ(normalize_model_test_prompt(std::string(" \t\n")), std::nullopt);
  EXPECT_EQ(normalize_model_test_prompt(std::nullopt), std::nullopt);
}

TEST(TruncateChars, CountsCharactersNotBytes) {
  EXPECT_EQ(truncate_chars("模型测试提示", 3), "模型测");
  EXPECT_EQ(truncate_chars("模型测试提示", 3).size(), 9u);
  EXPECT_EQ(truncate_chars("short", 500), "short");
  EXPECT_EQ(truncate_chars("abc", 0), "");
}

TEST(KeyDisplayPrefix, NeverShowsAKeyWhole) {
  EXPECT_EQ(key_display_prefix("sk-abcdefghijklmnopq"), "sk-abcde...");
  EXPECT_EQ(key_display_prefix("1234567"), "1234...");
  EXPECT_EQ(key_display_prefix("12345678"), "1234...");
  EXPECT_EQ(key_display_prefix(""), "...");
}

}  // namespace
}  // namespace tarsk::core
