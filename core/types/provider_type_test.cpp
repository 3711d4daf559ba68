/*
 * Pins the provider type keys, their numeric order and the two ways of reading a key. One test
 * walks a hand-written table of types and keys through the conversions in both directions; the
 * other feeds near misses to the strict and the lenient reader.
 */
#include "core/types/provider_type.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarsk::core {
namespace {

TEST(ProviderTypeTest, KeysInDeclarationOrder) {
  static const struct {
    ProviderType type;
    const char* key;
  } cases[] = {
      {ProviderType::openai, "openai"},
      {ProviderType::openai_responses, "openai_responses"},
      {ProviderType::deepseek, "deepseek"},
      {ProviderType::xai, "xai"},
      {ProviderType::glm, "glm"},
      {ProviderType::siliconflow, "siliconflow"},
      {ProviderType::anthropic, "anthropic"},
      {ProviderType::gemini, "gemini"},
      {ProviderType::jina, "jina"},
      {ProviderType::cohere, "cohere"},
      {ProviderType::voyage, "voyage"},
      {ProviderType::bedrock, "bedrock"},
      {ProviderType::custom, "custom"},
  };
  // Stops before the loop if a type was added without a row here; this also keeps `all[i]` within
  // bounds.
  ASSERT_EQ(std::size(cases), ProviderType::kCount);
  const auto all = ProviderType::all();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The numeric value must equal the row's position, since `as_str` uses it as an index into the
    // key array.
    EXPECT_EQ(static_cast<std::size_t>(c.type), i) << c.key;
    EXPECT_EQ(all[i], c.type) << c.key;
    EXPECT_EQ(c.type.as_str(), c.key);
    EXPECT_EQ(ProviderType::from_key(c.key), c.type) << c.key;
    EXPECT_EQ(ProviderType::from_stored(c.key), c.type) << c.key;
  }
  // Also proves that the lookup works in a constant expression.
  static_assert(ProviderType::from_stored("bedrock") == ProviderType::bedrock);
}

TEST(ProviderTypeTest, StoredTextThatIsNotExactlyAKeyReadsAsCustom) {
  for (const char* stored :
       {"OpenAI", "", " openai", "openai ", "Anthropic", "openai-responses", "ollama"}) {
    EXPECT_EQ(ProviderType::from_stored(stored), ProviderType::custom) << '"' << stored << '"';
    // `from_stored` alone cannot tell an unknown text from the real key "custom", so the strict
    // lookup must come back empty too.
    EXPECT_FALSE(ProviderType::from_key(stored)) << '"' << stored << '"';
  }
  // A key followed by a NUL is not that key.
  EXPECT_EQ(ProviderType::from_stored(std::string("xai\0", 4)), ProviderType::custom);
}

}  // namespace
}  // namespace tarsk::core
