#include "core/repo/provider/key_secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/repo/provider/bedrock_credential.hpp"

namespace tarsk::core {
namespace {

TEST(KeySecretsTest, SecretsOfAKeyLongestFirst) {
  EXPECT_EQ(secret_texts_of_key(ProviderType::openai, "sk-1"), std::vector<std::string>{"sk-1"});
  EXPECT_TRUE(secret_texts_of_key(ProviderType::openai, "").empty());
  auto stored = serialize_stored_bedrock_credential({"AKIA", "AKIA-secret", "tok"});
  ASSERT_TRUE(stored);
  // Each part, not the JSON text; the secret containing the id comes first.
  EXPECT_EQ(secret_texts_of_key(ProviderType::bedrock, *stored),
            (std::vector<std::string>{"AKIA-secret", "AKIA", "tok"}));
  EXPECT_EQ(secret_texts_of_key(ProviderType::bedrock, "not a credential"),
            std::vector<std::string>{"not a credential"});
}

}  // namespace
}  // namespace tarsk::core
