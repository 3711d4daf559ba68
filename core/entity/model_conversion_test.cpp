/*
 * Checks the conversion between model records and their stored rows in both directions. The read
 * tests start from a minimal valid row and change single columns, covering good values, the
 * fallbacks for bad ones and the warning for unusable metadata state. The write test compares
 * exact column text, then reads the row back to show what normalization changes.
 */
#include "core/entity/model_conversion.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/log.hpp"

namespace tarsk::core {
namespace {

using base::json::compact;
using base::json::Json;

// The streamed error text is evaluated only when the expectation fails, so error() is not called
// on a successful parse. After a failure the test carries on with a JSON null.
Json parsed(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error().message;
  return value ? *value : Json();
}

// The exact text written for overrides with nothing set. The comparison is by string, so member
// order matters, and a member added to the overrides has to be added here too.
constexpr const char* kNullOverrides =
    R"({"temperature":null,"max_tokens":null,"top_p":null,"frequency_penalty":null,)"
    R"("use_max_completion_tokens":null,"no_system_role":null,"omit_sampling_params":null,)"
    R"("force_max_tokens":null,"thinking_param_style":null,"reasoning_profile":null,)"
    R"("reasoning_options":null,"reasoning_default":null,"extra_body":null})";

// A state the reader accepts. Its schema_version of 2 differs from the 0 of a default
// ModelMetadataState, so the check on it shows that the value was really read.
constexpr const char* kState =
    R"({"schema_version":2,"catalog_key":"openai/gpt-x","catalog_mode":null,)"
    R"("model_type":"catalog","capabilities":"provider","context_window":"heuristic",)"
    R"("max_output_tokens":"default","no_system_role":"user","omit_sampling_params":"default",)"
    R"("reasoning_options":"catalog"})";

// ---- The `models` row ----

ModelRow stored_columns() {
  // The optional columns stay unset, so each test sees only the effect of the columns it fills in
  // itself.
  ModelRow c;
  c.provider_id = "p1";
  c.model_id = "m1";
  c.name = "M1";
  c.model_type = "chat";
  c.capabilities = "[]";
  c.enabled = 1;
  return c;
}

// Matching is exact: a capital letter, a leading space, an empty text or an unknown name all read
// as Chat.
TEST(ModelRowRead, ModelTypeMapping) {
  const struct {
    const char* column;
    ModelType type;
  } cases[] = {
      {"chat", ModelType::Chat},           {"voice", ModelType::Voice},
      {"embedding", ModelType::Embedding}, {"image", ModelType::Image},
      {"rerank", ModelType::Rerank},       {"", ModelType::Chat},
      {"Image", ModelType::Chat},          {"Voice", ModelType::Chat},
      {"video", ModelType::Chat},          {" image", ModelType::Chat},
  };
  for (const auto& c : cases) {
    ModelRow columns = stored_columns();
    columns.model_type = c.column;
    EXPECT_EQ(model_from_row(columns).model_type, c.type) << c.column;
  }
  // Each type's written text must read back as the same type, so a type whose text is not
  // recognized would show up here as Chat.
  for (ModelType type : {ModelType::Chat, ModelType::Voice, ModelType::Embedding, ModelType::Image,
                         ModelType::Rerank}) {
    EXPECT_EQ(model_type_from_text(model_type_as_str(type)), type);
  }
}

TEST(ModelRowRead, JsonColumnsAndTheirFallbacks) {
  ModelRow columns = stored_columns();
  columns.capabilities = R"(["Vision","TextChat"])";
  // The first entry is trimmed to gpt-4o, the second and last are then duplicates, and the empty
  // entry and the one made of an ideographic space and a tab are blank. That leaves gpt-4o and b,
  // in order of first appearance.
  columns.aliases_json = "[\" gpt-4o \",\"gpt-4o\",\"\",\"\\u3000\\t\",\"b\",\"gpt-4o\"]";
  columns.icon = "  openai \n";
  columns.max_tokens = 128000;
  columns.max_output_tokens = (std::int64_t{1} << 32) + 5;  // keeps the low 32 bits
  // Neither 0 nor 1, to show that any non-zero value enables the model.
  columns.enabled = 7;
  columns.param_overrides = R"({"temperature":0.7})";
  columns.image_config_json = R"({"size":"1024x1024"})";
  columns.metadata_state_json = kState;
  Model model = model_from_row(columns);
  EXPECT_EQ(model.capabilities,
            (std::vector<ModelCapability>{ModelCapability::Vision, ModelCapability::TextChat}));
  EXPECT_EQ(model.aliases, (std::vector<std::string>{"gpt-4o", "b"}));
  EXPECT_EQ(model.icon, "openai");
  EXPECT_EQ(model.context_window, 128000u);
  EXPECT_EQ(model.max_output_tokens, 5u);
  EXPECT_TRUE(model.enabled);
  ASSERT_TRUE(model.param_overrides.has_value());
  EXPECT_EQ(model.param_overrides->temperature, 0.7f);
  ASSERT_TRUE(model.image_config.has_value());
  // The first star opens the optional, the second the JSON box.
  EXPECT_EQ(compact(**model.image_config), R"({"size":"1024x1024"})");
  ASSERT_TRUE(model.metadata_state.has_value());
  EXPECT_EQ(model.metadata_state->schema_version, 2u);

  // Text that does not parse, or parses as the wrong thing, falls back.
  ModelRow bad = stored_columns();
  bad.enabled = 0;
  // A bare word without quotes is not JSON, so this fails at parsing.
  bad.capabilities = "Vision";
  // Valid JSON, but the number makes the whole list unusable; "a" is not kept.
  bad.aliases_json = R"(["a",1])";
  bad.icon = "   ";
  bad.param_overrides = "{";
  bad.image_config_json = "not json";
  Model fallback = model_from_row(bad);
  EXPECT_FALSE(fallback.enabled);
  EXPECT_TRUE(fallback.capabilities.empty());
  EXPECT_TRUE(fallback.aliases.empty());
  EXPECT_FALSE(fallback.icon || fallback.param_overrides || fallback.image_config ||
               fallback.metadata_state || fallback.context_window);

  // These three values are valid JSON with unusable content: an unknown capability, which drops
  // Vision with it, a negative max_tokens, and an object in place of the alias list.
  bad.capabilities = R"(["Vision","Sight"])";
  bad.param_overrides = R"({"max_tokens":-1})";
  bad.aliases_json = R"({"a":"b"})";
  fallback = model_from_row(bad);
  EXPECT_TRUE(fallback.capabilities.empty());
  EXPECT_FALSE(fallback.param_overrides.has_value());
  EXPECT_TRUE(fallback.aliases.empty());
}

// Reads the same row three times, with a missing field, with broken JSON and with NULL. All three
// give no state, but only the first two may warn.
TEST(ModelRowRead, InvalidMetadataStateIsDroppedWithAWarning) {
  std::vector<std::string> warnings;
  // The sink captures the local `warnings` by reference, so it has to be removed before this test
  // returns.
  base::log::set_sink_for_testing(
      [&](base::log::Level level, std::string_view, std::string_view message) {
        if (level == base::log::Level::Warn) warnings.emplace_back(message);
      });
  ModelRow columns = stored_columns();
  columns.metadata_state_json = R"({"schema_version":1})";
  const Model missing = model_from_row(columns);
  columns.metadata_state_json = "{oops";
  const Model unparsable = model_from_row(columns);
  columns.metadata_state_json.reset();
  const Model none = model_from_row(columns);
  // Done ahead of the assertions because a failing ASSERT leaves the function at once and would
  // skip a later reset.
  base::log::set_sink_for_testing({});

  EXPECT_FALSE(missing.metadata_state || unparsable.metadata_state || none.metadata_state);
  // Two and not three, as the NULL column is silent. ASSERT stops here on a wrong count, before
  // the vector is indexed.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "Ignoring invalid model metadata state provider_id=\"p1\" model_id=\"m1\" "
            "error=\"missing field `model_type`\"");
  // rfind with position 0 matches only at the start, making this a prefix test; the rest of the
  // parser's message is left open.
  EXPECT_EQ(warnings[1].rfind("Ignoring invalid model metadata state provider_id=\"p1\" "
                              "model_id=\"m1\" error=\"parse error at line 1, column 2",
                              0),
            0u)
      << warnings[1];
}

TEST(ModelRowWrite, StoredForms) {
  Model model;
  model.provider_id = "p1";
  model.model_id = "m1";
  model.name = "M1";
  model.model_type = ModelType::Embedding;
  model.capabilities = {ModelCapability::RealtimeVoice, ModelCapability::TextChat};
  // The largest 32-bit unsigned value, which would turn negative if it passed through a signed
  // 32-bit type.
  model.context_window = 4294967295u;
  model.enabled = true;
  // Present but with nothing set, which must be stored as an object full of nulls; the second half
  // resets it and expects NULL.
  model.param_overrides = ModelParamOverrides{};
  model.aliases = {" a ", "a", "\t", "b"};
  model.icon = "  ";

  ModelRow columns = model_to_row(model);
  EXPECT_EQ(columns.model_type, "embedding");
  EXPECT_EQ(columns.capabilities, R"(["RealtimeVoice","TextChat"])");
  EXPECT_EQ(columns.max_tokens, 4294967295);
  EXPECT_FALSE(columns.max_output_tokens.has_value());
  EXPECT_EQ(columns.enabled, 1);
  EXPECT_EQ(columns.param_overrides, kNullOverrides);
  EXPECT_FALSE(columns.image_config_json.has_value());
  EXPECT_FALSE(columns.metadata_state_json.has_value());
  EXPECT_EQ(columns.aliases_json, R"(["a","b"])");
  EXPECT_FALSE(columns.icon.has_value());

  // And back: the row reads as the model with its aliases and icon cleaned.
  Model expected = model;
  expected.aliases = {"a", "b"};
  expected.icon.reset();
  // Whole-model comparison, so a member lost or altered on the way through the row fails here, the
  // large context window included.
  EXPECT_EQ(model_from_row(columns), expected);

  // The second half reuses the model with the opposite choices: empty capabilities, disabled, no
  // overrides, only a blank alias, and the JSON members set that were absent before.
  model.capabilities.clear();
  model.enabled = false;
  model.param_overrides.reset();
  model.aliases = {" "};
  model.icon = " x ";
  model.image_config = base::json::JsonBox(parsed(R"({"n":1})"));
  model.metadata_state = ModelMetadataState{};
  columns = model_to_row(model);
  // No capabilities are stored as an empty array, whereas an empty alias list becomes NULL.
  EXPECT_EQ(columns.capabilities, "[]");
  EXPECT_EQ(columns.enabled, 0);
  EXPECT_FALSE(columns.param_overrides.has_value());
  EXPECT_FALSE(columns.aliases_json.has_value());
  EXPECT_EQ(columns.icon, "x");
  EXPECT_EQ(columns.image_config_json, R"({"n":1})");
  EXPECT_EQ(columns.metadata_state_json,
            R"({"schema_version":0,"catalog_key":null,"catalog_mode":null,)"
            R"("model_type":"default","capabilities":"default","context_window":"default",)"
            R"("max_output_tokens":"default","no_system_role":"default",)"
            R"("omit_sampling_params":"default","reasoning_options":"default"})");
}

}  // namespace
}  // namespace tarsk::core
