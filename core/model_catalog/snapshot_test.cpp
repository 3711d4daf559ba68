/*
 * Checks that a snapshot text loads only in its exact form and that each refusal carries its full
 * message. The error cases start from valid_snapshot(), break or vary one thing, write the
 * document back to text and pass it to load_catalog_snapshot through load_error. Repeated keys are
 * made by editing the text, because a JSON object in memory cannot hold them. The last test loads
 * the embedded snapshot itself and checks both selected rows and the normal form of its entries.
 */
#include "core/model_catalog/snapshot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "tests/support/json_print.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;

// Spelt out here because the loader's own constant is local to its source file. A change of
// wording there makes these tests fail.
constexpr std::string_view kPrefix = "Failed to load built-in LiteLLM catalog: ";
constexpr std::string_view kJsonPrefix = "Invalid built-in LiteLLM snapshot JSON: ";

// The unknown members are written as null and not left out, which is the form that the embedded
// snapshot uses as well.
Json valid_entry() {
  return base::json::parse(R"({"provider":"openai","mode":"chat","max_input_tokens":128000,
      "max_output_tokens":16384,"supports_vision":true,"supports_function_calling":true,
      "supports_reasoning":null,"supports_system_messages":true,"supports_sampling_params":null,
      "supported_modalities":["image","text"],"reasoning_options":null})")
      .value();
}

// Passes each check of the loader, so a case that changes one member fails for that member alone.
// The entries are added last, and the repeated model key test relies on that position.
Json valid_snapshot() {
  Json doc = Json::object();
  doc["schema_version"] = 2;
  doc["provenance"] = base::json::parse(R"({
      "project": "LiteLLM",
      "repository": "https://github.com/BerriAI/litellm",
      "source_file": "model_prices_and_context_window.json",
      "source_commit": "0123456789abcdef0123456789abcdef01234567",
      "generated_at": "2026-07-24T11:55:59Z",
      "license": "MIT",
      "copyright": "Copyright (c) 2023 Berri AI"})")
                          .value();
  doc["entries"] = Json::object();
  doc["entries"]["gpt-4o"] = valid_entry();
  return doc;
}

// Folds both outcomes into one string, so a case that loads by mistake shows "(loaded)" against
// the expected message.
std::string load_error(const std::string& text) {
  auto loaded = load_catalog_snapshot(text);
  if (loaded) return "(loaded)";
  return loaded.error().message();
}

// The texts show which stage refuses the input. Those with the JSON prefix come from the parser or
// the record reader, the rest from the checks that follow a successful read.
TEST(CatalogSnapshotTest, LoadErrorsCarryTheirExactTexts) {
  struct Case {
    const char* name;
    // Edits a fresh copy of the valid document in place.
    std::function<void(Json&)> change;
    std::string error;  // after the common prefix; empty: loads
  };
  const std::string json = std::string(kJsonPrefix);
  // The limits have two barriers. 4294967296 is one more than a u32 can hold and fails in the
  // reader, whereas 10000001 fits but exceeds the allowed range and fails in the entry check. An
  // input limit of 1023 is too small, and so is an output limit of 0. Unknown members, such as a
  // price inside an entry or a top-level comment, are skipped and the snapshot loads.
  const Case cases[] = {
      {"schema 3", [](Json& d) { d["schema_version"] = 3; },
       "Unsupported built-in LiteLLM snapshot schema 3"},
      {"schema 1", [](Json& d) { d["schema_version"] = 1; },
       "Unsupported built-in LiteLLM snapshot schema 1"},
      {"schema as text", [](Json& d) { d["schema_version"] = "2"; },
       json + "invalid type: string \"2\", expected u32"},
      {"no provenance", [](Json& d) { d.erase("provenance"); },
       json + "missing field `provenance`"},
      {"no entries", [](Json& d) { d.erase("entries"); }, json + "missing field `entries`"},
      {"provenance without copyright", [](Json& d) { d["provenance"].erase("copyright"); },
       json + "missing field `copyright`"},
      {"license mit", [](Json& d) { d["provenance"]["license"] = "mit"; },
       "Invalid built-in LiteLLM snapshot provenance"},
      {"empty generated_at", [](Json& d) { d["provenance"]["generated_at"] = ""; },
       "Invalid built-in LiteLLM snapshot provenance"},
      {"other project", [](Json& d) { d["provenance"]["project"] = "litellm"; },
       "Invalid built-in LiteLLM snapshot provenance"},
      {"repository with slash",
       [](Json& d) { d["provenance"]["repository"] = "https://github.com/BerriAI/litellm/"; },
       "Invalid built-in LiteLLM snapshot provenance"},
      {"other source file", [](Json& d) { d["provenance"]["source_file"] = "prices.json"; },
       "Invalid built-in LiteLLM snapshot provenance"},
      {"other copyright",
       [](Json& d) { d["provenance"]["copyright"] = "Copyright (c) 2024 Berri AI"; },
       "Invalid built-in LiteLLM snapshot provenance"},
      {"commit of 39", [](Json& d) { d["provenance"]["source_commit"] = std::string(39, 'a'); },
       "LiteLLM source commit must be a full 40-character SHA"},
      {"commit of 41", [](Json& d) { d["provenance"]["source_commit"] = std::string(41, 'a'); },
       "LiteLLM source commit must be a full 40-character SHA"},
      {"commit with g",
       [](Json& d) { d["provenance"]["source_commit"] = std::string(39, 'a') + "g"; },
       "LiteLLM source commit must be a full 40-character SHA"},
      {"commit in capitals",
       [](Json& d) {
         // The same 40 digits in upper case are accepted, so the check is not bound to lower-case
         // hashes.
         d["provenance"]["source_commit"] = "0123456789ABCDEF0123456789ABCDEF01234567";
       },
       ""},
      {"empty entries", [](Json& d) { d["entries"] = Json::object(); },
       "LiteLLM cache contains no model entries"},
      {"input limit 1023", [](Json& d) { d["entries"]["gpt-4o"]["max_input_tokens"] = 1023; },
       "LiteLLM cache contains invalid model metadata"},
      {"output limit 0", [](Json& d) { d["entries"]["gpt-4o"]["max_output_tokens"] = 0; },
       "LiteLLM cache contains invalid model metadata"},
      {"input limit above ten million",
       [](Json& d) { d["entries"]["gpt-4o"]["max_input_tokens"] = 10'000'001; },
       "LiteLLM cache contains invalid model metadata"},
      {"empty provider", [](Json& d) { d["entries"]["gpt-4o"]["provider"] = ""; },
       "LiteLLM cache contains invalid model metadata"},
      {"empty mode", [](Json& d) { d["entries"]["gpt-4o"]["mode"] = ""; },
       "LiteLLM cache contains invalid model metadata"},
      {"limits at their bounds",
       [](Json& d) {
         // The accepted counterparts of the refused 10000001 and 0: both ends of the range are
         // inclusive.
         d["entries"]["gpt-4o"]["max_input_tokens"] = 10'000'000;
         d["entries"]["gpt-4o"]["max_output_tokens"] = 1;
       },
       ""},
      {"entry with a price",
       [](Json& d) { d["entries"]["gpt-4o"]["input_cost_per_token"] = 2.5e-6; }, ""},
      {"unknown top-level key", [](Json& d) { d["comment"] = Json::array(); }, ""},
      {"entry without mode", [](Json& d) { d["entries"]["gpt-4o"].erase("mode"); },
       json + "missing field `mode`"},
      {"entry without provider",
       [](Json& d) {
         // The entry is complete for the other model, so the missing provider can only be that of
         // "b".
         d["entries"]["b"] = Json::object({{"mode", "chat"}});
       },
       json + "missing field `provider`"},
      {"fractional limit", [](Json& d) { d["entries"]["gpt-4o"]["max_input_tokens"] = 8191.5; },
       json + "invalid type: floating point `8191.5`, expected u32"},
      {"limit beyond 32 bits",
       [](Json& d) { d["entries"]["gpt-4o"]["max_output_tokens"] = 4294967296ULL; },
       json + "invalid value: integer `4294967296`, expected u32"},
      {"flag as text", [](Json& d) { d["entries"]["gpt-4o"]["supports_vision"] = "yes"; },
       json + "invalid type: string \"yes\", expected a boolean"},
      {"entries as array", [](Json& d) { d["entries"] = Json::array(); },
       json + "invalid type: sequence, expected a map"},
  };
  for (const Case& c : cases) {
    Json doc = valid_snapshot();
    c.change(doc);
    // An empty error stands for success, which load_error writes as "(loaded)"; otherwise the
    // common prefix goes in front.
    const std::string expected = c.error.empty() ? "(loaded)" : std::string(kPrefix) + c.error;
    EXPECT_EQ(load_error(base::json::compact(doc)), expected) << c.name;
  }
}

// Members of a fixed record may appear once, but the entries form a map, where a second value for
// a key replaces the first without an error.
TEST(CatalogSnapshotTest, RepeatedKeysFailButARepeatedModelKeyKeepsTheLaterEntry) {
  std::string text = base::json::compact(valid_snapshot());
  // A repeated top-level key.
  std::string repeated = text;
  // Position 1 is just behind the opening brace, so the copy comes before the original and the
  // error is raised at the original.
  repeated.insert(1, R"("schema_version":2,)");
  EXPECT_EQ(load_error(repeated),
            std::string(kPrefix) + std::string(kJsonPrefix) + "duplicate field `schema_version`");
  // A repeated member inside an entry.
  std::string in_entry = text;
  // 13 is the length of the text searched for: six characters for the quoted name, one colon and
  // six for the quoted value.
  in_entry.replace(in_entry.find(R"("mode":"chat")"), 13, R"("mode":"chat","mode":"chat")");
  EXPECT_EQ(load_error(in_entry),
            std::string(kPrefix) + std::string(kJsonPrefix) + "duplicate field `mode`");
  // A repeated model key: the later entry wins.
  Json doc = valid_snapshot();
  // The two entries differ in provider and mode, so the result tells which of them was kept.
  std::string entries = R"({"gpt-4o":{"provider":"openai","mode":"chat"},)"
                        R"("gpt-4o":{"provider":"azure","mode":"embedding"}})";
  std::string twice = base::json::compact(doc);
  // "entries": is 10 characters long, so the cut falls right behind the colon. Everything up to
  // the end of the text is replaced, including the closing brace of the document, which is why one
  // is added again. This works only while entries is the last member and the text is written
  // without spaces.
  twice.replace(twice.find(R"("entries":)") + 10, std::string::npos, entries + "}");
  auto loaded = load_catalog_snapshot(twice);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // One entry remains, so the repeated key neither fails the load nor leaves a second entry.
  ASSERT_EQ((*loaded)->size(), 1u);
  EXPECT_EQ((*loaded)->at("gpt-4o").provider, "azure");
  EXPECT_EQ((*loaded)->at("gpt-4o").mode, "embedding");
}

TEST(CatalogSnapshotTest, TextThatIsNotJsonGivesTheParserMessage) {
  const std::string text = R"({"schema_version": 2,)";
  // The message is taken from the parser at run time, so the test checks that it is passed on
  // unchanged without fixing its wording.
  const std::string parser = base::json::parse(text).error().message;
  EXPECT_EQ(load_error(text), std::string(kPrefix) + std::string(kJsonPrefix) + parser);
  // An array is valid JSON but not accepted as a record, so this error comes from the reader and
  // names the record.
  EXPECT_EQ(load_error("[]"), std::string(kPrefix) + std::string(kJsonPrefix) +
                                  "invalid type: sequence, expected struct CatalogSnapshot");
}

TEST(CatalogSnapshotTest, SourceCommitMustBeFortyHexDigits) {
  EXPECT_TRUE(validate_source_commit("0123456789abcdefABCDEF0123456789abcdef01"));
  // The second and third have the right length and fail on a character alone. The last has 40 good
  // digits and a trailing newline, as a hash read from a command's output might, and fails on its
  // length of 41.
  for (std::string bad : {std::string(), std::string(40, ' '), std::string(39, 'f') + "-",
                          std::string(40, 'f') + "\n"}) {
    auto result = validate_source_commit(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message(), "LiteLLM source commit must be a full 40-character SHA");
  }
}

// Guards the embedded data: the first half pins the rows that other tests rely on, the second
// checks the form of the whole document.
TEST(CatalogSnapshotTest, BuiltInSnapshotLoadsInItsNormalisedForm) {
  auto loaded = load_catalog_snapshot(builtin_catalog_snapshot_text());
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Refers into the map that loaded owns, so loaded has to stay alive for the rest of the test.
  const CatalogEntries& entries = **loaded;

  // The rows the registry's behaviour is described by.
  struct Row {
    const char* key;
    const char* provider;
    const char* mode;
    // nullopt expects the entry to state no limit, as for sora-2, which has neither.
    std::optional<std::uint32_t> input;
    std::optional<std::uint32_t> output;
  };
  const Row rows[] = {
      {"gpt-4o", "openai", "chat", 128000, 16384},
      {"gpt-5.5", "openai", "chat", 1050000, 128000},
      {"gemini-2.5-pro", "vertex_ai-language-models", "chat", 1048576, 65535},
      {"gemini/gemini-2.5-pro", "gemini", "chat", 1048576, 65535},
      {"zai/glm-4.6", "zai", "chat", 200000, 128000},
      {"deepseek-reasoner", "deepseek", "chat", 131072, 65536},
      {"gpt-4o-realtime-preview", "openai", "realtime", 128000, 4096},
      {"text-embedding-3-small", "openai", "embedding", 8191, std::nullopt},
      {"rerank-english-v3.0", "cohere", "rerank", 4096, 4096},
      {"openrouter/openai/gpt-4o", "openrouter", "chat", 128000, 4096},
      {"sora-2", "openai", "video_generation", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    auto it = entries.find(row.key);
    // Stops the test for a missing key, because the checks below dereference the iterator.
    ASSERT_NE(it, entries.end()) << row.key;
    EXPECT_EQ(it->second.provider, row.provider) << row.key;
    EXPECT_EQ(it->second.mode, row.mode) << row.key;
    EXPECT_EQ(it->second.max_input_tokens, row.input) << row.key;
    EXPECT_EQ(it->second.max_output_tokens, row.output) << row.key;
  }
  const CatalogEntry& gpt4o = entries.at("gpt-4o");
  EXPECT_EQ(gpt4o.supports_vision, true);
  EXPECT_EQ(gpt4o.supports_function_calling, true);
  EXPECT_EQ(gpt4o.supports_system_messages, true);
  EXPECT_EQ(entries.at("gpt-5.5").supports_reasoning, true);
  EXPECT_EQ(entries.at("gpt-5.5").reasoning_options,
            (std::vector<std::string>{"default", "high", "medium", "none", "xhigh"}));
  EXPECT_EQ(entries.at("deepseek-reasoner").supports_function_calling, false);
  EXPECT_EQ(entries.at("deepseek-reasoner").supports_reasoning, true);
  EXPECT_EQ(entries.at("gpt-4o-realtime-preview").supports_function_calling, true);
  // The model is listed only under its provider's prefix as "zai/glm-4.6", so a lookup by the bare
  // id has to fail.
  EXPECT_FALSE(entries.contains("glm-4.6"));

  // Normalised as the online refresh writes it: every entry with all eleven
  // members, lists sorted without repeats, modalities in lower case, the
  // sampling flag null or false, limits within the built-in ranges.
  const std::string text(builtin_catalog_snapshot_text());
  // Parsed a second time as plain JSON, because the loaded map no longer shows the order of the
  // keys or how a member was written.
  auto doc = base::json::parse(text);
  ASSERT_TRUE(doc);
  const Json& raw_entries = (*doc)["entries"];
  // Equal sizes, together with at() finding each raw key below, show that the load neither dropped
  // nor added an entry.
  ASSERT_EQ(raw_entries.size(), entries.size());
  std::string last_key;
  for (auto it = raw_entries.begin(); it != raw_entries.end(); ++it) {
    // Strict ordering also rules out a repeated key, and since last_key starts empty it rules out
    // an empty first key.
    EXPECT_LT(last_key, it.key()) << "keys in byte order";
    last_key = it.key();
    // Writing the loaded entry again must give the raw value, so a member that is missing, extra
    // or in another place in the text fails here.
    EXPECT_EQ(it.value(), entries.at(it.key()).to_json()) << it.key();
    const CatalogEntry& e = entries.at(it.key());
    for (const auto& list : {e.supported_modalities, e.reasoning_options}) {
      if (!list) continue;
      EXPECT_FALSE(list->empty()) << it.key();
      EXPECT_TRUE(std::is_sorted(list->begin(), list->end())) << it.key();
      // adjacent_find sees only neighbours. Because the list was just found to be sorted, that is
      // enough to find any repeat.
      EXPECT_EQ(std::adjacent_find(list->begin(), list->end()), list->end()) << it.key();
    }
    if (e.supported_modalities) {
      for (const std::string& m : *e.supported_modalities) {
        // Tests for the letters A to Z only; other bytes pass.
        EXPECT_TRUE(std::none_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
      }
    }
    // Comparing the optional with true lets both null and false pass.
    EXPECT_NE(e.supports_sampling_params, true) << it.key();
    if (e.max_output_tokens) {
      // Stricter than the loader, which accepts an output limit of 1, so this bound holds for the
      // embedded data and not for snapshots in general.
      EXPECT_GE(*e.max_output_tokens, 512u) << it.key();
    }
  }
}

}  // namespace
}  // namespace tarsk::core
