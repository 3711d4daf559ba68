/*
 * Holds each shared import rule to fixed inputs and exact results: summary JSON, key filtering,
 * provider type choice, URL splitting, control characters and attachment names. Most tests are
 * tables or runs of single calls, so a new rule case is usually one more row or line. The tests
 * share no state and need no database or files, and their order does not matter. JSON is compared
 * as compact text, which makes key order part of what is checked.
 */
#include "core/repo/import/import_rules.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/value.hpp"

namespace tarsk::core {
namespace {

TEST(ImportRules, SummariesWriteTheirKeysInOrderAndAlwaysASourceId) {
  ChatGptImportSummary chatgpt;
  chatgpt.imported_conversation_count = 2;
  chatgpt.warnings.push_back({"a", "b", std::nullopt});
  chatgpt.warnings.push_back({"c", "d", "m1"});
  EXPECT_EQ(
      base::json::compact(import_summary_to_json(chatgpt)),
      R"({"importedConversationCount":2,"importedMessageCount":0,)"
      R"("skippedDuplicateConversationCount":0,"warnings":[)"
      R"({"code":"a","message":"b","sourceId":null},{"code":"c","message":"d","sourceId":"m1"}]})");
  // A default summary still writes its zero counts and an empty warnings array, never null. The
  // inline media ids do not appear, since they stay out of the JSON.
  EXPECT_EQ(base::json::compact(import_summary_to_json(KelivoImportSummary{})),
            R"({"importedConversationCount":0,"importedMessageCount":0,"importedFileCount":0,)"
            R"("importedProviderCount":0,"skippedDuplicateConversationCount":0,"warnings":[]})");
  EXPECT_EQ(base::json::compact(import_summary_to_json(ImportSummary{})),
            R"({"importedConversationCount":0,"importedMessageCount":0,"importedFileCount":0,)"
            R"("importedProviderCount":0,"importedRoleCount":0,)"
            R"("skippedDuplicateConversationCount":0,"skippedDuplicateRoleCount":0,)"
            R"("skippedEmptyAssistantCount":0,"warnings":[]})");
}

TEST(ImportRules, UsableKeysAndTheKelivoKeyList) {
  EXPECT_FALSE(is_usable_api_key(""));
  EXPECT_FALSE(is_usable_api_key("   "));
  EXPECT_FALSE(is_usable_api_key("sk-ab**cd"));
  EXPECT_FALSE(is_usable_api_key("*"));
  // U+3000 is an ideographic space, so trimming ASCII blanks alone would leave it in front of the
  // key.
  EXPECT_TRUE(is_usable_api_key("\u3000 sk-abc \t"));

  // " k1 " trims to "k1", which makes the listed "k1" a repeat. "k2" is disabled and "k**4"
  // masked. "k3 " trims to "k3", and the last "k3", enabled because its flag is absent, is a
  // repeat again.
  EXPECT_EQ(kelivo_usable_api_keys(" k1 ", {{"k1", std::nullopt},
                                            {"k2", false},
                                            {"k3 ", true},
                                            {"k**4", true},
                                            {"k3", std::nullopt}}),
            (std::vector<std::string>{"k1", "k3"}));
  EXPECT_EQ(kelivo_usable_api_keys(std::nullopt, {{"a", true}, {"a", true}}),
            (std::vector<std::string>{"a"}));
  EXPECT_TRUE(kelivo_usable_api_keys("s*", {}).empty());
}

TEST(ImportRules, KelivoProviderTypes) {
  struct Case {
    std::string id;
    std::optional<std::string> name, type;
    std::optional<bool> responses;
    ProviderType expected;
  };
  // A declared "openai" still gives way to a provider word in the id, as "My-SiliconCloud" shows,
  // and the responses flag matters only when no such word is found. "glm-xai" has an empty type,
  // so its id decides, and xai wins over glm. An unknown type word falls back to the id and name
  // in the same way.
  const Case cases[] = {
      {"x", std::nullopt, " OpenAI ", true, ProviderType::openai_responses},
      {"My-SiliconCloud", std::nullopt, "openai", false, ProviderType::siliconflow},
      {"plain", std::nullopt, "openai", std::nullopt, ProviderType::openai},
      {"p", "DeepSeek", "openai-compat", true, ProviderType::deepseek},
      {"p", std::nullopt, "openai_compat", std::nullopt, ProviderType::openai},
      {"p", "Claude", "openai", false, ProviderType::openai},  // the compatible test has no claude
      {"my-claude", std::nullopt, std::nullopt, std::nullopt, ProviderType::anthropic},
      {"something", "else", std::nullopt, std::nullopt, ProviderType::custom},
      {"glm-xai", std::nullopt, "", std::nullopt, ProviderType::xai},
      {"p", std::nullopt, "Gemini", std::nullopt, ProviderType::gemini},
      {"p", std::nullopt, "zhipu", std::nullopt, ProviderType::glm},
      {"p", std::nullopt, "silicon", std::nullopt, ProviderType::siliconflow},
      {"p", "Google AI", "unknown", std::nullopt, ProviderType::gemini},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kelivo_provider_type(c.id, c.name, c.type, c.responses).as_str(), c.expected.as_str())
        << c.id << " " << c.type.value_or("-");
  }
}

TEST(ImportRules, SplitApiUrl) {
  struct Case {
    std::string_view in, host;
    std::optional<std::string> path;
  };
  // The first row loses both its default port and its lone slash. The fourth loses user info,
  // query and fragment, and its host becomes lower case. "example.com/v1" has no scheme, so it
  // stays whole as the host with no path.
  const Case cases[] = {
      {"https://api.example.com:443/", "https://api.example.com", std::nullopt},
      {"http://[::1]:8080/api//", "http://[::1]:8080", "/api"},
      {"https://api.example.com:8443/v1/", "https://api.example.com:8443", "/v1"},
      {"  https://user:pw@Example.com/v1/chat?x=1#f ", "https://example.com", "/v1/chat"},
      {"https://example.com///", "https://example.com", std::nullopt},
      {"example.com/v1", "example.com/v1", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto [host, path] = split_api_url(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(path, c.path) << c.in;
  }
}

TEST(ImportRules, ControlCharacters) {
  // The explicit length 12 is needed because the literal holds a zero byte; without it the string
  // would end after "a".
  EXPECT_EQ(replace_control_chars(std::string("a\0b\vc\nd\te\x7f\r\f", 12)), "a b c\nd\te \r ");
  // The bytes C2 85 encode U+0085, a control character outside C0, so they are kept.
  EXPECT_EQ(replace_control_chars("\xc2\x85 kept"), "\xc2\x85 kept");
}

// A file is named by its id or name standing whole in the text, not by a
// word or another name that holds it.
TEST(ImportRules, AttachmentsNamedInText) {
  // The entries overlap on purpose: "f1" begins "f10", "a.png" ends "data.png", one file has
  // neither id nor name, and "f6" is both id and name of one file.
  const ImportedFileNames names({
      {"f1", "cat.png", "image/png", "images/a.png", -5},
      {"f10", "a.png", "image/png", "images/b.png", 7},
      {"f2", "data.png", "image/png", "images/c.png", 1},
      {"", "", "text/plain", "files/empty", 1},
      {"f4", "\xE4\xB8\xAD.png", "image/png", "images/d.png", 1},
      {"f5", "report final.pdf", "application/pdf", "files/e.pdf", 1},
      {"f6", "f6", "text/plain", "files/f", 1},
  });
  // Results follow the list, not the text: "see cat.png, (f2) and a.png" gives f1, f10, f2. In the
  // row with no matches, "F1" fails on case and "f1_" on its underscore. The two-character Chinese
  // name fails because the byte before the known name belongs to a non-ASCII character.
  static const struct {
    std::string_view text;
    std::vector<std::string> ids;
  } kCases[] = {
      {"f1", {"f1"}},
      {"blk-f1-a\nf2", {"f1", "f2"}},
      {"f10", {"f10"}},
      {"elf1 f1f1 F1 f1_ f100 catalog", {}},
      {"data.png", {"f2"}},
      {"a.png", {"f10"}},
      {"see cat.png, (f2) and a.png", {"f1", "f10", "f2"}},
      {"\xE5\xB0\x8F\xE4\xB8\xAD.png", {}},
      {"\xE4\xB8\xAD.png", {"f4"}},
      {"report final.pdf", {"f5"}},
      {"final.pdf", {}},
      {"f6 f6", {"f6"}},
      {"", {}},
      {"nothing here", {}},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.text);
    std::vector<std::string> ids;
    for (const Attachment& attachment : names.attachments_in(test.text))
      ids.push_back(attachment.id);
    EXPECT_EQ(ids, test.ids);
  }

  const auto attachments = attachments_named_in_text(names.files(), "cat.png");
  // Stops the test here on a wrong count, since the lines below read the first element.
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].file_type, "image/png");
  EXPECT_EQ(attachments[0].file_name, "cat.png");
  EXPECT_EQ(attachments[0].file_path, "images/a.png");
  // The stored size is -5, which becomes 0 in the unsigned field.
  EXPECT_EQ(attachments[0].file_size, 0u);
  EXPECT_FALSE(attachments[0].data);
}

}  // namespace
}  // namespace tarsk::core
