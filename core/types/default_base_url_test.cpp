/*
 * Runs a table of stored texts and provider types through default_provider_base_url and compares
 * each result with the expected URL.
 */
#include <gtest/gtest.h>

#include "core/types/default_base_url.hpp"

namespace tarsk::core {
namespace {

TEST(DefaultProviderBaseUrl, StoredBaseOrTheTypesPublicHost) {
  // The first row fixes that surrounding spaces survive. The blank texts must act like nullopt,
  // and openai, deepseek and custom all reach the default branch.
  const struct {
    std::optional<std::string> stored;
    ProviderType type;
    const char* expected;
  } cases[] = {
      {"  http://proxy.local/v1 ", ProviderType::anthropic, "  http://proxy.local/v1 "},
      {"   ", ProviderType::anthropic, "https://api.anthropic.com/v1"},
      {std::nullopt, ProviderType::gemini, "https://generativelanguage.googleapis.com/v1beta"},
      {"", ProviderType::openai, "https://api.openai.com/v1"},
      {"\t\n", ProviderType::deepseek, "https://api.openai.com/v1"},
      {std::nullopt, ProviderType::custom, "https://api.openai.com/v1"},
  };
  for (const auto& c : cases) {
    // The streamed text shows which row failed, "-" standing for nullopt.
    EXPECT_EQ(default_provider_base_url(c.stored, c.type), c.expected) << c.stored.value_or("-");
  }
}

}  // namespace
}  // namespace tarsk::core
