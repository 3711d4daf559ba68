/*
 * Checks the source list, the built-in index, the index reader, the listing text and the
 * conversion to a role input, all in memory. The built-in entries go through the real reader and
 * filter, so these tests also fix how a source id and a query are matched. Expected JSON is
 * compared as complete text, which makes key order, null handling and number form part of the
 * check. Hand-built entries cover values that the built-in index does not have.
 */
#include "core/role_marketplace/marketplace_entry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "core/role_marketplace/builtin_index.hpp"
#include "tests/support/json_print.hpp"
#include "tests/support/json_values.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using testing::parsed;

TEST(RoleMarketplaceSources, AreVelmoraByDefaultThenQandor) {
  // The two raw literals join into one text with no space between them, matching the compact
  // output.
  EXPECT_EQ(role_marketplace_sources_json_text(),
            R"([{"id":"velmora","name":"Velmora","default":true},)"
            R"({"id":"qandor-zh","name":"Qandor 中文","default":false}])");
  EXPECT_TRUE(is_role_marketplace_source("qandor-zh"));
  // Ids are matched with case and without trimming here, unlike the trimmed source id a search
  // accepts.
  EXPECT_FALSE(is_role_marketplace_source("Velmora"));
  EXPECT_FALSE(is_role_marketplace_source(" velmora"));
}

// Looks at the raw JSON first, because keys holding null can no longer be told from missing ones
// once an entry has been read.
TEST(BuiltinMarketplaceIndex, HoldsFourEntriesWithAllFifteenKeys) {
  const Json index = parsed(builtin_marketplace_index_text());
  ASSERT_EQ(index["roles"].size(), 4u);
  for (const auto& role : index["roles"]) {
    EXPECT_EQ(role.size(), 15u) << role["id"];
    EXPECT_EQ(role["avatarValue"], role["avatar"]);
    EXPECT_EQ(role["sourceKind"], role["marketplaceSource"]);
  }
  // An empty source id selects the velmora entries, and an empty query lets all of them through.
  const auto velmora = load_builtin_marketplace_roles("", "");
  const auto qandor = load_builtin_marketplace_roles("qandor-zh", "");
  // The sizes are asserted first because the code below indexes both vectors.
  ASSERT_EQ(velmora.size(), 2u);
  ASSERT_EQ(qandor.size(), 2u);

  RoleMarketplaceEntry translator;
  translator.id = "velmora-english-translator";
  translator.name = "English Translator and Improver";
  translator.description = "把输入翻译成英文并改写得更自然。";
  // Taken from the loaded entry, so the comparison of the whole struct proves nothing about the
  // prompt; its opening words are checked separately below.
  translator.system_prompt = velmora[0].system_prompt;
  translator.opening_message = "Send text to translate or polish in English.";
  translator.opening_questions = std::vector<RoleOpeningQuestion>{
      {"Translate this paragraph", std::nullopt}, {"Improve this English sentence", std::nullopt}};
  translator.tags = Strings{"translation", "writing", "english"};
  translator.avatar = "🌐";
  translator.avatar_type = "emoji";
  translator.avatar_value = "🌐";
  translator.source_kind = "velmora";
  translator.source_ref = "velmora://english-translator-and-improver";
  translator.marketplace_source = "velmora";
  // Compares every member, including the two sampling values left unset here, so their JSON nulls
  // must have been read as absent.
  EXPECT_EQ(velmora[0], translator);
  EXPECT_TRUE(translator.system_prompt->starts_with("I want you to act as an English translator"));

  const struct {
    // A reference into the vectors above, which are not changed while the rows are in use.
    const RoleMarketplaceEntry& entry;
    std::string id, name, source_ref;
    Strings tags;
    std::string avatar;
  } rows[] = {
      {velmora[1],
       "velmora-job-interviewer",
       "Job Interviewer",
       "velmora://job-interviewer",
       {"career", "interview", "practice"},
       "💼"},
      {qandor[0],
       "qandor-zh-ielts-writing-examiner",
       "雅思写作考官",
       "qandor-zh://雅思写作考官",
       {"中文", "英语", "写作", "考试"},
       "📝"},
      {qandor[1],
       "qandor-zh-product-manager",
       "产品经理助手",
       "qandor-zh://产品经理助手",
       {"中文", "产品", "需求"},
       "📌"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.entry.id, row.id);
    EXPECT_EQ(row.entry.name, row.name);
    EXPECT_EQ(row.entry.source_ref, row.source_ref);
    EXPECT_EQ(row.entry.tags, row.tags);
    EXPECT_EQ(row.entry.avatar, row.avatar);
    EXPECT_EQ(row.entry.temperature, std::nullopt);
    // Requires the three optional texts to be present without repeating them in the table.
    EXPECT_TRUE(row.entry.system_prompt && row.entry.opening_message && row.entry.description);
    EXPECT_EQ(row.entry.opening_questions->size(), 2u);
  }
}

TEST(BuiltinMarketplaceIndex, SearchesNameAndTagsOfTheChosenSource) {
  const auto names = [](std::string_view source, std::string_view query) {
    Strings out;
    for (const auto& e : load_builtin_marketplace_roles(source, query)) out.push_back(e.name);
    return out;
  };
  // The query is trimmed and matched without regard to case.
  EXPECT_EQ(names("velmora", "  TRANSLATOR "), Strings{"English Translator and Improver"});
  // The source id is trimmed too, and here the query is found in a tag, as the name does not
  // contain it.
  EXPECT_EQ(names(" qandor-zh ", "考试"), Strings{"雅思写作考官"});
  // Case still counts for the source id, so "Velmora" selects nothing rather than falling back to
  // the default.
  EXPECT_EQ(names("Velmora", ""), Strings{});
}

TEST(MarketplaceIndexReader, RefusesTheWholeIndexOnAnyBadEntry) {
  // The closing brace is left off so that each case can append further keys to the same entry.
  const std::string minimal = R"({"id":"a","name":"A","sourceKind":"velmora","sourceRef":"r")";
  // Null is absent for the optional keys; marketplaceSource defaults to
  // velmora.
  const auto read = load_marketplace_index_text(
      R"({"roles":[)" + minimal +
          R"(,"description":null,"tags":null,"openingQuestions":null,"temperature":null,"x":1}]})",
      "velmora", "");
  // Shows that the minimal entry is readable and passes the filter. Without this, the empty
  // results below could come from the filter instead of a refusal.
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].tags, std::nullopt);
  EXPECT_EQ(read[0].marketplace_source, "velmora");

  // In order: a second entry without sourceRef, a repeated key, text for a number, null for
  // marketplaceSource, a question of the wrong type, no roles key, an array in place of the
  // object, and text after the JSON value. In the first case the valid entry is lost along with
  // the bad one.
  const std::string bad[] = {
      R"({"roles":[)" + minimal + R"(},{"id":"b","name":"B","sourceKind":"velmora"}]})",
      R"({"roles":[)" + minimal + R"(,"name":"again"}]})",
      R"({"roles":[)" + minimal + R"(,"temperature":"hot"}]})",
      R"({"roles":[)" + minimal + R"(,"marketplaceSource":null}]})",
      R"({"roles":[)" + minimal + R"(,"openingQuestions":[1]}]})",
      R"({"entries":[]})",
      R"([])",
      R"({"roles":[]} x)",
  };
  for (const auto& text : bad)
    EXPECT_TRUE(load_marketplace_index_text(text, "velmora", "").empty()) << text;
}

TEST(MarketplaceListing, WritesThirteenSnakeCaseKeysAndTheInstalledMark) {
  RoleMarketplaceEntry full;
  full.id = "velmora-x";
  full.name = "X";
  full.description = "D";
  // If the prompt or opening message were ever listed, this text would appear in the output and
  // break the comparison.
  full.system_prompt = "not listed";
  full.opening_message = "not listed";
  full.tags = Strings{"t"};
  full.avatar = "🌐";
  full.avatar_type = "emoji";
  full.avatar_value = "🌐";
  full.temperature = 0.7;
  // Finite as a double but beyond the 32-bit range, so the listing must show null.
  full.top_p = 1e300;
  full.source_kind = "velmora";
  full.source_ref = "velmora://x";
  // Leaves each optional member unset to show what absence looks like: null for texts and numbers,
  // [] for tags.
  RoleMarketplaceEntry bare;
  bare.id = "qandor-zh-y";
  bare.name = "Y";
  bare.source_kind = "qandor-zh";
  bare.source_ref = "qandor-zh://Y";
  bare.marketplace_source = "qandor-zh";

  // The second reference differs from that of the bare entry only in the case of its last letter,
  // so that entry must not be marked as installed.
  const std::string text =
      role_marketplace_listings_json_text({full, bare}, {"velmora://x", "qandor-zh://y"});
  EXPECT_EQ(text,
            R"([{"id":"velmora-x","name":"X","description":"D","tags":["t"],"avatar":"🌐",)"
            R"("avatar_type":"emoji","avatar_value":"🌐","temperature":0.7,"top_p":null,)"
            R"("source_kind":"velmora","source_ref":"velmora://x","marketplace_source":"velmora",)"
            R"("installed":true},)"
            R"({"id":"qandor-zh-y","name":"Y","description":null,"tags":[],"avatar":null,)"
            R"("avatar_type":null,"avatar_value":null,"temperature":null,"top_p":null,)"
            R"("source_kind":"qandor-zh","source_ref":"qandor-zh://Y",)"
            R"("marketplace_source":"qandor-zh","installed":false}])");
}

TEST(MarketplaceRoleInput, CarriesTheEntryWithEmptyListsAndNoBindings) {
  // The query fits one velmora entry, the job interviewer, which gives a fully filled entry to
  // convert.
  const auto builtin = load_builtin_marketplace_roles("velmora", "interviewer");
  ASSERT_EQ(builtin.size(), 1u);
  const CreateRoleInput input = marketplace_role_input(builtin[0]);
  EXPECT_EQ(input.name, "Job Interviewer");
  EXPECT_EQ(input.system_prompt, *builtin[0].system_prompt);
  EXPECT_EQ(input.opening_questions.size(), 2u);
  EXPECT_EQ(input.source_kind, "velmora");
  EXPECT_EQ(input.source_ref, "velmora://job-interviewer");
  // An entry has no members for these four lists, so they must keep their empty defaults.
  EXPECT_TRUE(input.enabled_mcp_server_ids.empty() && input.enabled_skill_names.empty() &&
              input.enabled_knowledge_base_ids.empty() &&
              input.enabled_memory_namespace_ids.empty());

  RoleMarketplaceEntry bare;
  bare.name = "Y";
  bare.system_prompt = "P";
  bare.temperature = 0.25;
  bare.source_kind = "qandor-zh";
  bare.source_ref = "qandor-zh://Y";
  const CreateRoleInput minimal = marketplace_role_input(bare);
  EXPECT_TRUE(minimal.opening_questions.empty());
  EXPECT_TRUE(minimal.tags.empty());
  // 0.25 has an exact binary form, so the comparison is not affected by rounding.
  EXPECT_EQ(minimal.temperature, 0.25);
  EXPECT_EQ(minimal.avatar, std::nullopt);
}

}  // namespace
}  // namespace tarsk::core
