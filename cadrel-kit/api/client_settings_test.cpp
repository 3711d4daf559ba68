#include "cadrel-kit/api/client_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cadrel-kit/api/scope_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace cadrel {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

EnvironmentSource env_of(Vars vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ApiClientSettings, OptionsThenVorlaneThenAnthropicThenDefaults) {
  EXPECT_EQ(resolve_api_client_settings({}, env_of({})),
            (ApiClientSettings{.api_key = "",
                               .base_url = "https://api.anthropic.com",
                               .model = "sonnet-4-6",
                               .timeout = std::chrono::milliseconds(600000),
                               .custom_headers = {},
                               .kind = ApiClientKind::AnthropicMessages}));

  const Vars all = {{"VORLANE_API_KEY", ""},
                    {"ANTHROPIC_API_KEY", "ak"},
                    {"VORLANE_BASE_URL", "http://v"},
                    {"ANTHROPIC_BASE_URL", "http://a"},
                    {"ANTHROPIC_MODEL", "gpt-4o"},
                    {"API_TIMEOUT_MS", "+30000"},
                    {"VORLANE_CUSTOM_HEADERS", "X-A: 1"}};
  auto from_env = resolve_api_client_settings({}, env_of(all));
  EXPECT_EQ(from_env.api_key, "");  // set though empty: wins
  EXPECT_EQ(from_env.base_url, "http://v");
  EXPECT_EQ(from_env.model, "gpt-4o");
  EXPECT_EQ(from_env.kind, ApiClientKind::ChatCompletions);
  EXPECT_EQ(from_env.timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(from_env.custom_headers, (std::map<std::string, std::string>{{"X-A", "1"}}));

  auto from_options = resolve_api_client_settings(
      {.api_key = "k", .base_url = "http://o", .model = "claude"}, env_of(all));
  EXPECT_EQ(from_options.api_key, "k");
  EXPECT_EQ(from_options.base_url, "http://o");
  EXPECT_EQ(from_options.kind, ApiClientKind::AnthropicMessages);
}

TEST(ApiClientSettings, ExactApiTypeOverridesTheModelRule) {
  static const struct {
    const char* type;
    const char* model;
    ApiClientKind kind;
  } cases[] = {
      {"openai-completions", "claude-3-opus", ApiClientKind::ChatCompletions},
      {"anthropic-messages", "gpt-4o", ApiClientKind::AnthropicMessages},
      {"OpenAI-Completions", "claude-3-opus", ApiClientKind::AnthropicMessages},
      {"", "qwen2.5", ApiClientKind::ChatCompletions},
  };
  for (const auto& c : cases) {
    auto settings = resolve_api_client_settings(
        {}, env_of({{"VORLANE_API_TYPE", c.type}, {"VORLANE_MODEL", c.model}}));
    EXPECT_EQ(settings.kind, c.kind) << c.type << " " << c.model;
  }
}

TEST(ApiClientSettings, ModelRule) {
  for (const char* model : {"GPT-4o", "o3-mini", "o1", "DeepSeek-Chat", "qwen2.5", "yi-large",
                            "Llama-3", "glm-4", "mistral-large", "gemma-2", "mimo", "gemini-2.5"})
    EXPECT_EQ(client_kind_for_model(model), ApiClientKind::ChatCompletions) << model;
  for (const char* model : {"o", "claude-3-opus", "mo1", "gpt4", "", "sonnet-4-6"})
    EXPECT_EQ(client_kind_for_model(model), ApiClientKind::AnthropicMessages) << model;
}

TEST(ApiClientSettings, TimeOutAcceptsDigitsWithOnePlusOnly) {
  static const struct {
    std::optional<std::string> value;
    std::uint64_t ms;
  } cases[] = {
      {"+30000", 30000},
      {"30000", 30000},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"30s", 600000},
      {"-5", 600000},
      {"+", 600000},
      {"++5", 600000},
      {"", 600000},
      {" 5", 600000},
      {"18446744073709551616", 600000},
      {std::nullopt, 600000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_api_timeout_ms(c.value), c.ms) << c.value.value_or("(unset)");
}

TEST(ApiClientSettings, CustomHeaders) {
  EXPECT_EQ(parse_custom_headers("  X-One :  a b ,NoColon,X-Two: http://x:8080,X-One:again"),
            (std::map<std::string, std::string>{{"X-One", "again"}, {"X-Two", "http://x:8080"}}));
  EXPECT_TRUE(parse_custom_headers("").empty());
}

TEST(ScopePaths, LexicalNormalize) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/./b/../c", "/a/c"}, {"../x", "x"},     {"/../..", "/"},
      {"a/b/../../..", ""},    {"/a/b/", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(lexical_normalize(c.in).string(), c.out) << c.in;
}

TEST(ScopePaths, NearestExistingAncestorIsCanonicalised) {
  tarsk::testing::TempDir tmp;
  namespace fs = std::filesystem;
  fs::create_directories(tmp.path() / "real" / "sub");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  const fs::path real = fs::canonical(tmp.path() / "real");

  EXPECT_EQ(canonicalize_nearest_existing(tmp.path() / "link" / "sub"), real / "sub");
  EXPECT_EQ(canonicalize_nearest_existing(tmp.path() / "link" / "new.txt"), real);
  EXPECT_EQ(canonicalize_nearest_existing(tmp.path() / "link" / "a" / "b" / "c"), real);
  EXPECT_EQ(canonicalize_nearest_existing("missing-relative"), std::nullopt);

  EXPECT_EQ(require_canonical(std::nullopt, "~/x").error(), "Cannot verify '~/x'");
  EXPECT_EQ(require_canonical(real, "shown").value(), real);
}

}  // namespace
}  // namespace cadrel
