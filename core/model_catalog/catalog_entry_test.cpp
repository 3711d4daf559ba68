/*
 * Exercises the path from raw upstream JSON to usable entries, then the two consumers of the
 * finished map: validation and lookup. Conversion tests pass one member at a time through a shared
 * helper, while the document test runs the whole parser to check ordering, repeated keys and error
 * texts. Validation works on maps built by hand, because conversion would already have dropped the
 * bad values it needs. Lookup runs against the built-in snapshot, so its expected keys depend on
 * what that snapshot holds.
 */
#include "core/model_catalog/catalog_entry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/json/parse.hpp"
#include "core/model_catalog/catalog_test_support.hpp"
#include "core/model_catalog/snapshot.hpp"
#include "tests/support/json_print.hpp"

namespace tarsk::core {
namespace {

using catalog_testing::entry_of;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// Parses the text and converts it under the given key. An empty result means that the conversion
// skipped the member, which lets callers tell a skipped member from a kept one. The text itself
// must be valid JSON, since a parse failure is a mistake in the test case rather than a skip. The
// returned key is checked here, so the tests only compare the entry.
std::optional<CatalogEntry> convert(const std::string& key, const std::string& value) {
  auto parsed = base::json::parse(value);
  EXPECT_TRUE(parsed) << value;
  auto converted = catalog_entry_from_raw(key, *parsed);
  if (!converted) return std::nullopt;
  EXPECT_EQ(converted->first, key);
  return converted->second;
}

TEST(CatalogEntryFromRawTest, SkipsMembersThatCannotBeEntries) {
  const std::pair<const char*, const char*> skipped[] = {
      {"sample_spec", R"({"litellm_provider":"openai","mode":"chat"})"},
      {"a", R"({"mode":"chat"})"},
      {"a", R"({"litellm_provider":"   ","mode":"chat"})"},
      {"a", R"({"litellm_provider":"\u3000","mode":"chat"})"},
      {"a", R"({"litellm_provider":null,"mode":"chat"})"},
      {"a", R"({"litellm_provider":"openai"})"},
      {"a", R"({"litellm_provider":"openai","mode":"Chat"})"},
      {"a", R"({"litellm_provider":"openai","mode":" chat"})"},
      {"a", R"({"litellm_provider":"openai","mode":"chat-2"})"},
      {"a", R"({"litellm_provider":"openai","mode":""})"},
      {"a", R"({"litellm_provider":"openai","mode":"chat","max_input_tokens":8191.5})"},
      {"a", R"({"litellm_provider":"openai","mode":"chat","max_input_tokens":"8191"})"},
      {"a", R"({"litellm_provider":"openai","mode":"chat","max_output_tokens":-1})"},
      {"a", R"({"litellm_provider":"openai","mode":"chat","supports_vision":"true"})"},
      {"a", R"({"litellm_provider":"openai","mode":"chat","mode":"chat"})"},
      {"a", R"(["openai","chat"])"},
      {"a", R"("openai")"},
  };
  // The failure text prints key and value, because nearly all rows share the key "a".
  for (const auto& [key, value] : skipped) {
    EXPECT_FALSE(convert(key, value)) << key << " " << value;
  }
}

TEST(CatalogEntryFromRawTest, NormalisesTheMembersItKeeps) {
  // Pairs an upstream member with the complete form it must normalise to. The expected text spells
  // out absent values as null, because `to_json` writes them that way.
  struct Case {
    const char* raw;
    const char* entry;  // the CatalogEntry JSON form
  };
  // The limit rows sit on both sides of each bound: 1023 is dropped and 1024 kept, 0 is dropped
  // and 1 kept, 10000000 is kept and 10000001 dropped. 18446744073709551615 is the largest 64-bit
  // value, so it still reads as a raw count and is then dropped as out of range, without losing
  // the entry. In the modalities row, "Text" and "text" fold into one value and the number 5 is
  // ignored; an empty array or a plain string leaves the field absent.
  const Case cases[] = {
      // Provider kept untrimmed; prices and unknown members ignored.
      {R"({"litellm_provider":" xai ","mode":"image_generation","input_cost_per_token":1e-6,
           "max_tokens":4096})",
       R"({"provider":" xai ","mode":"image_generation","max_input_tokens":null,
           "max_output_tokens":null,"supports_vision":null,"supports_function_calling":null,
           "supports_reasoning":null,"supports_system_messages":null,
           "supports_sampling_params":null,"supported_modalities":null,"reasoning_options":null})"},
      // Limits: out of range dropped, the bounds kept.
      {R"({"litellm_provider":"a","mode":"chat","max_input_tokens":1023,"max_output_tokens":0})",
       R"({"provider":"a","mode":"chat","max_input_tokens":null,"max_output_tokens":null,
           "supports_vision":null,"supports_function_calling":null,"supports_reasoning":null,
           "supports_system_messages":null,"supports_sampling_params":null,
           "supported_modalities":null,"reasoning_options":null})"},
      {R"({"litellm_provider":"a","mode":"chat","max_input_tokens":1024,"max_output_tokens":1})",
       R"({"provider":"a","mode":"chat","max_input_tokens":1024,"max_output_tokens":1,
           "supports_vision":null,"supports_function_calling":null,"supports_reasoning":null,
           "supports_system_messages":null,"supports_sampling_params":null,
           "supported_modalities":null,"reasoning_options":null})"},
      {R"({"litellm_provider":"a","mode":"chat","max_input_tokens":10000000,
           "max_output_tokens":10000001})",
       R"({"provider":"a","mode":"chat","max_input_tokens":10000000,"max_output_tokens":null,
           "supports_vision":null,"supports_function_calling":null,"supports_reasoning":null,
           "supports_system_messages":null,"supports_sampling_params":null,
           "supported_modalities":null,"reasoning_options":null})"},
      {R"({"litellm_provider":"a","mode":"chat","max_input_tokens":10000001,
           "max_output_tokens":18446744073709551615})",
       R"({"provider":"a","mode":"chat","max_input_tokens":null,"max_output_tokens":null,
           "supports_vision":null,"supports_function_calling":null,"supports_reasoning":null,
           "supports_system_messages":null,"supports_sampling_params":null,
           "supported_modalities":null,"reasoning_options":null})"},
      // Flags copied; modalities lower-cased, sorted, deduplicated, strings only.
      {R"({"litellm_provider":"a","mode":"chat","supports_vision":false,
           "supports_function_calling":true,"supports_reasoning":null,
           "supports_system_messages":false,"supports_sampling_params":true,
           "supported_modalities":["Text","image","text",5]})",
       R"({"provider":"a","mode":"chat","max_input_tokens":null,"max_output_tokens":null,
           "supports_vision":false,"supports_function_calling":true,"supports_reasoning":null,
           "supports_system_messages":false,"supports_sampling_params":true,
           "supported_modalities":["image","text"],"reasoning_options":null})"},
      {R"({"litellm_provider":"a","mode":"chat","supported_modalities":[]})",
       R"({"provider":"a","mode":"chat","max_input_tokens":null,"max_output_tokens":null,
           "supports_vision":null,"supports_function_calling":null,"supports_reasoning":null,
           "supports_system_messages":null,"supports_sampling_params":null,
           "supported_modalities":null,"reasoning_options":null})"},
      {R"({"litellm_provider":"a","mode":"chat","supported_modalities":"image"})",
       R"({"provider":"a","mode":"chat","max_input_tokens":null,"max_output_tokens":null,
           "supports_vision":null,"supports_function_calling":null,"supports_reasoning":null,
           "supports_system_messages":null,"supports_sampling_params":null,
           "supported_modalities":null,"reasoning_options":null})"},
  };
  for (const Case& c : cases) {
    auto entry = convert("m", c.raw);
    ASSERT_TRUE(entry) << c.raw;
    // Objects of this JSON type compare their members in order, so the expected text must list
    // them in the order `to_json` writes them.
    EXPECT_EQ(entry->to_json(), base::json::parse(c.entry).value()) << c.raw;
    // The written form reads back as the same entry.
    EXPECT_EQ(CatalogEntry::from_json(entry->to_json()), *entry);
  }
}

TEST(CatalogEntryFromRawTest, ReasoningLevelsComeFromTheEffortFlags) {
  struct Case {
    // A fragment of JSON members, spliced into an object below; it must not be empty, because the
    // text before it ends in a comma.
    const char* flags;
    std::optional<Strings> levels;
  };
  // One effort flag that is present and not null is enough to produce a list, which then starts
  // from "default", "high" and "medium". A true flag adds its own level: low gives default, high,
  // low, medium. A false flag adds nothing but still produces the three base levels. A null flag
  // counts as missing, and `supports_reasoning` on its own gives no list. The expected lists are
  // in byte order, not in order of effort.
  const Case cases[] = {
      {R"("supports_low_reasoning_effort":true)", Strings{"default", "high", "low", "medium"}},
      {R"("supports_max_reasoning_effort":true,"supports_xhigh_reasoning_effort":true)",
       Strings{"default", "high", "max", "medium", "xhigh"}},
      {R"("supports_xhigh_reasoning_effort":false)", Strings{"default", "high", "medium"}},
      {R"("supports_none_reasoning_effort":true,"supports_minimal_reasoning_effort":true,
          "supports_low_reasoning_effort":true,"supports_xhigh_reasoning_effort":true,
          "supports_max_reasoning_effort":true)",
       Strings{"default", "high", "low", "max", "medium", "minimal", "none", "xhigh"}},
      {R"("supports_reasoning":true)", std::nullopt},
      {R"("supports_none_reasoning_effort":null)", std::nullopt},
  };
  for (const Case& c : cases) {
    // Provider and mode are fixed to valid values, so the flags alone decide the outcome.
    const std::string raw =
        std::string(R"({"litellm_provider":"openai","mode":"chat",)") + c.flags + "}";
    auto entry = convert("m", raw);
    ASSERT_TRUE(entry) << raw;
    EXPECT_EQ(entry->reasoning_options, c.levels) << c.flags;
  }
}

TEST(ParseCatalogJsonTest, BuildsTheOrderedMapAndReportsDocumentErrors) {
  // "zeta" and "Zeta" are separate keys, since case is kept. "twice" first appears with a valid
  // entry and then with the mode "CHAT"; the later one wins and is skipped, so the key disappears
  // instead of falling back to the first.
  auto parsed = parse_catalog_json(R"({
      "sample_spec": {"litellm_provider": "openai", "mode": "chat"},
      "zeta": {"litellm_provider": "xai", "mode": "chat"},
      "Zeta": {"litellm_provider": "xai", "mode": "chat"},
      "bad": {"litellm_provider": "xai", "mode": "Chat"},
      "alpha": {"litellm_provider": "openai", "mode": "embedding"},
      "twice": {"litellm_provider": "openai", "mode": "chat"},
      "twice": {"litellm_provider": "openai", "mode": "CHAT"}})");
  ASSERT_TRUE(parsed) << parsed.error().message();
  Strings keys;
  for (const auto& [key, entry] : *parsed) keys.push_back(key);
  // Byte order (capitals first); the last occurrence of a repeated key decides.
  EXPECT_EQ(keys, (Strings{"Zeta", "alpha", "zeta"}));

  // A well-formed object whose members are all skipped is a success with an empty map. Refusing an
  // empty catalogue is left to the caller.
  auto empty = parse_catalog_json(R"({"a": 1, "b": {"mode": "chat"}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  EXPECT_EQ(parse_catalog_json("[]").error().message(), "Model catalog must be a JSON object");
  EXPECT_EQ(parse_catalog_json("\"x\"").error().message(), "Model catalog must be a JSON object");
  // The expected message is built from the parser's own error, so a change in its wording does not
  // break this test.
  const std::string broken = R"({"a": )";
  EXPECT_EQ(parse_catalog_json(broken).error().message(),
            "Invalid catalog JSON: " + base::json::parse(broken).error().message);
}

TEST(ValidateCatalogEntriesTest, ChecksEveryEntry) {
  EXPECT_EQ(validate_catalog_entries({}).error().message(),
            "LiteLLM cache contains no model entries");
  const CatalogEntry ok = entry_of("openai", "chat");
  EXPECT_TRUE(validate_catalog_entries({{"", ok}})) << "the key is not checked";
  // Puts one altered entry behind a valid one. "a" sorts before "b", so a check that looked only
  // at the first entry would wrongly pass. Each call starts from a fresh copy, so changes do not
  // add up.
  auto with = [&](auto change) {
    CatalogEntry e = ok;
    change(e);
    return validate_catalog_entries({{"a", ok}, {"b", e}});
  };
  EXPECT_EQ(with([](CatalogEntry& e) { e.provider = ""; }).error().message(),
            "LiteLLM cache contains invalid model metadata");
  EXPECT_EQ(with([](CatalogEntry& e) { e.mode = ""; }).error().message(),
            "LiteLLM cache contains invalid model metadata");
  EXPECT_EQ(with([](CatalogEntry& e) { e.max_input_tokens = 1023; }).error().message(),
            "LiteLLM cache contains invalid model metadata");
  EXPECT_EQ(with([](CatalogEntry& e) { e.max_output_tokens = 0; }).error().message(),
            "LiteLLM cache contains invalid model metadata");
  EXPECT_EQ(with([](CatalogEntry& e) { e.max_output_tokens = 10'000'001; }).error().message(),
            "LiteLLM cache contains invalid model metadata");
  // The upper input bound and the lower output bound are both inclusive.
  EXPECT_TRUE(with([](CatalogEntry& e) {
    e.max_input_tokens = 10'000'000;
    e.max_output_tokens = 1;
  }));
}

TEST(LookupCatalogEntryTest, MatchesExactKeysUnderTheProviderKey) {
  auto loaded = load_catalog_snapshot(builtin_catalog_snapshot_text());
  ASSERT_TRUE(loaded) << loaded.error().message();
  // A reference into the map owned by `loaded`, which must stay alive as long as the matches below
  // are used.
  const CatalogEntries& entries = **loaded;
  struct Case {
    const char* model_id;
    std::optional<std::string_view> provider_key;
    std::optional<std::string> key;
  };
  // "gemini-2.5-pro" shows why the provider is compared: under "gemini" the bare key exists but
  // belongs to "vertex_ai-language-models", so the search moves on to "gemini/gemini-2.5-pro". An
  // id that already carries its prefix matches at the first attempt, as "zai/glm-4.6" does. Case
  // and leading spaces are significant. Without a provider key, "gpt-4o" fails for want of a
  // slash, and "azure/eu/gpt-5.5" is judged by "azure", the part before the first slash.
  const Case cases[] = {
      {"gpt-4o", "openai", "gpt-4o"},
      {"gemini-2.5-pro", "gemini", "gemini/gemini-2.5-pro"},
      {"gemini-2.5-pro", "vertex_ai-language-models", "gemini-2.5-pro"},
      {"glm-4.6", "zai", "zai/glm-4.6"},
      {"zai/glm-4.6", "zai", "zai/glm-4.6"},
      {"openai/gpt-4o", "openrouter", "openrouter/openai/gpt-4o"},
      {"gpt-4o", "openrouter", std::nullopt},
      {"GPT-4o", "openai", std::nullopt},
      {" gpt-4o", "openai", std::nullopt},
      {"gpt-4o", "azure", std::nullopt},
      {"gpt-4o", std::nullopt, std::nullopt},
      {"zai/glm-4.6", std::nullopt, "zai/glm-4.6"},
      {"openrouter/openai/gpt-4o", std::nullopt, "openrouter/openai/gpt-4o"},
      {"gemini/gemini-2.5-pro", std::nullopt, "gemini/gemini-2.5-pro"},
      // The prefix is not the entry's provider.
      {"1024-x-1024/dall-e-2", std::nullopt, std::nullopt},
      {"azure/eu/gpt-5.5", std::nullopt, "azure/eu/gpt-5.5"},
  };
  for (const Case& c : cases) {
    auto match = lookup_catalog_entry(entries, c.model_id, c.provider_key);
    std::optional<std::string> key;
    if (match) key = *match->key;
    EXPECT_EQ(key, c.key) << c.model_id << " under " << c.provider_key.value_or("(none)");
    if (match) {
      // The match must point at the map's own element, not at a copy, so addresses are compared.
      EXPECT_EQ(match->entry, &entries.at(*match->key));
    }
  }
}

}  // namespace
}  // namespace tarsk::core
