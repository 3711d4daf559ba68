/*
 * Checks slugs, descriptions and filtering through tables of inputs and expected outputs. Two
 * helpers build entries and reduce results to their names, so one comparison covers both which
 * entries were kept and their order. MarketplaceFilter is exercised through
 * filter_marketplace_entries, which drives it.
 */
#include "core/role_marketplace/marketplace_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsk::core {
namespace {

using Strings = std::vector<std::string>;

TEST(MarketplaceSlug, KeepsAsciiLettersAndDigitsElsePercentEncodesTheAct) {
  // "İstanbul" lower-cases to "i" plus a combining dot, and that non-ASCII dot becomes the "-" in
  // "i-stanbul". In "Ünïcode Café" the first and last non-ASCII letters leave no "-", as nothing
  // was kept before the one and nothing follows the other.
  const struct {
    std::string act;
    std::string slug;
  } cases[] = {
      {"English Translator and Improver", "english-translator-and-improver"},
      {"Node.js Expert", "node-js-expert"},
      {"  --Hello__World--  ", "hello-world"},
      {"充当 Linux 终端", "linux"},
      {"Ünïcode Café", "n-code-caf"},
      {"雅思写作考官", "%E9%9B%85%E6%80%9D%E5%86%99%E4%BD%9C%E8%80%83%E5%AE%98"},
      {"!!!", "%21%21%21"},
      // The fallback encodes the trimmed act in its own case; unreserved
      // punctuation stays.
      {"\u3000 --_.~ \t", "--_.~"},
      {"\u3000 Ärger!\n", "rger"},
      {"a\u00A0b", "a-b"},
      {"İstanbul", "i-stanbul"},
  };
  for (const auto& c : cases) EXPECT_EQ(marketplace_slug(c.act), c.slug) << c.act;
}

TEST(MarketplaceDescription, TrimsAndCutsAfter120Characters) {
  const std::string exact(120, 'a');
  // These 120 characters take 360 bytes in UTF-8, so a limit counted in bytes would cut the text.
  const std::string cjk_120 = [] {
    std::string text;
    for (int i = 0; i < 120; ++i) text += "字";
    return text;
  }();
  // Trimming comes before counting: the input is 123 characters long, yet no dots are added.
  EXPECT_EQ(marketplace_description("  " + exact + "\n"), exact);
  EXPECT_EQ(marketplace_description(exact + "b"), exact + "...");
  // Characters, not bytes: 120 three-byte characters stay whole.
  EXPECT_EQ(marketplace_description(cjk_120), cjk_120);
  EXPECT_EQ(marketplace_description(cjk_120 + "字"), cjk_120 + "...");
  EXPECT_EQ(marketplace_description(" \u3000\t"), std::nullopt);
  EXPECT_EQ(marketplace_description(""), std::nullopt);
}

RoleMarketplaceEntry entry(std::string name, std::optional<std::string> description,
                           std::optional<Strings> tags, std::string source = "velmora") {
  RoleMarketplaceEntry e;
  // The id is copied before the next line moves the name out; in the other order it would read a
  // moved-from string. The source below follows the same order.
  e.id = name;
  e.name = std::move(name);
  e.description = std::move(description);
  // The same text in every entry, with a word that no searched field holds, so a query for
  // "secret" can match only if prompts are searched.
  e.system_prompt = "secret prompt word";
  e.tags = std::move(tags);
  e.source_kind = source;
  e.marketplace_source = std::move(source);
  return e;
}

Strings names(const std::vector<RoleMarketplaceEntry>& entries) {
  Strings out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(FilterMarketplaceEntries, PicksTheSourceAndMatchesNameDescriptionOrTag) {
  const std::vector<RoleMarketplaceEntry> entries = {
      entry("Linux Terminal", "Acts as a shell", Strings{}),
      entry("Reviewer", std::nullopt, Strings{"developer"}),
      entry("Poet", "Writes ÄRGER verse", std::nullopt),
      entry("中文助手", "翻译", Strings{"中文"}, "qandor-zh"),
  };
  // A blank source falls back to velmora, while "Velmora" gives nothing because ids are compared
  // with their case. "dev" finds "developer", since a match may be any part of a field.
  const struct {
    std::string source;
    std::string query;
    Strings names;
  } cases[] = {
      {"", "", {"Linux Terminal", "Reviewer", "Poet"}},
      {" \t", "", {"Linux Terminal", "Reviewer", "Poet"}},
      {"velmora  ", "", {"Linux Terminal", "Reviewer", "Poet"}},
      {"Velmora", "", {}},
      {"unknown", "", {}},
      {" qandor-zh ", "", {"中文助手"}},
      {"velmora", "  LINUX ", {"Linux Terminal"}},
      {"velmora", "dev", {"Reviewer"}},          // the tag alone
      {"velmora", "shell", {"Linux Terminal"}},  // the description
      {"velmora", "ärger", {"Poet"}},            // Unicode lower case
      {"velmora", "secret", {}},                 // the prompt is not searched
      {"velmora", "中文", {}},                   // only the chosen source
      {"qandor-zh", "中文", {"中文助手"}},
  };
  // The filter takes its list by value, so each case works on a fresh copy and the shared entries
  // stay intact.
  for (const auto& c : cases)
    EXPECT_EQ(names(filter_marketplace_entries(entries, c.source, c.query)), c.names)
        << "source '" << c.source << "' query '" << c.query << "'";
}

TEST(FilterMarketplaceEntries, KeepsTheFirstFiftyMatchesInSourceOrder) {
  std::vector<RoleMarketplaceEntry> entries;
  // Roles 5, 11 and so on up to 59 get the tag "other". Up to Role 58 there are 59 entries, 9 of
  // them non-matching, which makes Role 58 the fiftieth match.
  for (int i = 0; i < 61; ++i)
    entries.push_back(
        entry("Role " + std::to_string(i), std::nullopt, Strings{i % 6 == 5 ? "other" : "match"}));
  const auto kept = filter_marketplace_entries(entries, "velmora", "MATCH");
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front().name, "Role 0");
  // Every sixth entry does not match: of the 51 that do, the last (Role 60)
  // is dropped.
  EXPECT_EQ(kept.back().name, "Role 58");
  // With an empty query the tags no longer matter, so the first fifty are simply Role 0 to Role
  // 49.
  EXPECT_EQ(filter_marketplace_entries(entries, "velmora", "").back().name, "Role 49");
}

}  // namespace
}  // namespace tarsk::core
