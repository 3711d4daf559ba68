#include "core/repo/provider/bedrock_credential.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarsk::core {
namespace {

std::string outcome(const Result<BedrockCredential>& result) {
  if (!result) return result.error().display();
  return "ok " + result->access_key_id + "|" + result->secret_access_key + "|" +
         result->session_token.value_or("<none>");
}

TEST(BedrockCredentialTest, StoredTextRoundTrips) {
  auto credential = normalize_bedrock_credential("  AKIAEXAMPLE \t", "\u3000wJal\"rX\\UtnF ",
                                                 std::optional<std::string>(" \n "));
  ASSERT_TRUE(credential) << credential.error().display();
  auto text = serialize_stored_bedrock_credential(*credential);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"version":1,"kind":"aws_sigv4","access_key_id":"AKIAEXAMPLE",)"
                   R"("secret_access_key":"wJal\"rX\\UtnF","session_token":null})");
  EXPECT_EQ(outcome(parse_stored_bedrock_credential(*text)),
            "ok AKIAEXAMPLE|wJal\"rX\\UtnF|<none>");

  credential->session_token = "FwoGZXIvYXdz";
  text = serialize_stored_bedrock_credential(*credential);
  ASSERT_TRUE(text);
  EXPECT_EQ(outcome(parse_stored_bedrock_credential(*text)),
            "ok AKIAEXAMPLE|wJal\"rX\\UtnF|FwoGZXIvYXdz");
}

TEST(BedrockCredentialTest, ReadsStoredTexts) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      // Members in any order, unknown ones skipped, white space around.
      {R"(  {"kind":"aws_sigv4","secret_access_key":" s ","extra":[1],"access_key_id":"a","version":1} )",
       "ok a|s|<none>"},
      {R"({"version":1,"kind":"aws_sigv4","access_key_id":"a","secret_access_key":"s","session_token":"t"})",
       "ok a|s|t"},
      {R"([1,"aws_sigv4","a","s",null])", "ok a|s|<none>"},
      {R"([1,"aws_sigv4","a","s","t"])", "ok a|s|t"},
      // Refusals: the version and kind check comes after a complete read.
      {R"({"version":2,"kind":"aws_sigv4","access_key_id":"a","secret_access_key":"s"})",
       "Validation error: Unsupported AWS credential data version"},
      {R"({"version":0,"kind":"aws_sigv4","access_key_id":"a","secret_access_key":"s"})",
       "Validation error: Unsupported AWS credential data version"},
      {R"({"version":1,"kind":"AWS_SIGV4","access_key_id":"a","secret_access_key":"s"})",
       "Validation error: Unsupported AWS credential data version"},
      {R"({"version":256,"kind":"aws_sigv4","access_key_id":"a","secret_access_key":"s"})",
       "Validation error: Invalid AWS credential data"},
      {R"({"version":"1","kind":"aws_sigv4","access_key_id":"a","secret_access_key":"s"})",
       "Validation error: Invalid AWS credential data"},
      {R"({"version":2,"kind":"aws_sigv4","secret_access_key":"s"})",
       "Validation error: Invalid AWS credential data"},
      {R"({"version":1,"kind":"aws_sigv4","access_key_id":"a","access_key_id":"b","secret_access_key":"s"})",
       "Validation error: Invalid AWS credential data"},
      {R"({"version":1,"kind":"aws_sigv4","access_key_id":"a","secret_access_key":"s"} x)",
       "Validation error: Invalid AWS credential data"},
      {R"({"version":1,"kind":"aws_sigv4","access_key_id":"a","secret_access_key":5})",
       "Validation error: Invalid AWS credential data"},
      {R"([1,"aws_sigv4","a","s"])", "Validation error: Invalid AWS credential data"},
      {R"([1,"aws_sigv4","a","s",null,null])", "Validation error: Invalid AWS credential data"},
      {"sk-plain-api-key", "Validation error: Invalid AWS credential data"},
      {"", "Validation error: Invalid AWS credential data"},
      // Then the values are normalised.
      {R"({"version":1,"kind":"aws_sigv4","access_key_id":"  ","secret_access_key":""})",
       "Validation error: AWS access key ID is required"},
      {R"({"version":1,"kind":"aws_sigv4","access_key_id":"a","secret_access_key":" "})",
       "Validation error: AWS secret access key is required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parse_stored_bedrock_credential(c.text)), c.expected) << c.text;
  }
}

TEST(BedrockCredentialTest, DisplayPrefixNeverShowsTheWholeId) {
  EXPECT_EQ(bedrock_credential_display_prefix("AKIAIOSFODNN7EXAMPLE"), "AKIAIOSF...");
  EXPECT_EQ(bedrock_credential_display_prefix("ASIAXYZ"), "ASIA...");
  // Counted in characters, not bytes.
  EXPECT_EQ(bedrock_credential_display_prefix("密钥一二三四五六七八九十甲乙丙丁"),
            "密钥一二三四五六...");
}

}  // namespace
}  // namespace tarsk::core
