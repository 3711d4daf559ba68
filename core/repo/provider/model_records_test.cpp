// The stored forms of a provider's models: overrides and metadata-state
// columns, the fallbacks of a stored row, and models made from presets.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "core/entity/model_conversion.hpp"
#include "core/repo/provider/preset_model_record.hpp"

namespace tarsk::core {
namespace {

using base::json::compact;
using base::json::Json;

constexpr const char* kOnlyMaxTokens =
    R"({"temperature":null,"max_tokens":2048,"top_p":null,"frequency_penalty":null,)"
    R"("use_max_completion_tokens":null,"no_system_role":null,"omit_sampling_params":null,)"
    R"("force_max_tokens":null,"thinking_param_style":null,"reasoning_profile":null,)"
    R"("reasoning_options":null,"reasoning_default":null,"extra_body":null})";

std::string read_overrides(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return "parse: " + value.error().message;
  auto overrides = ModelParamOverrides::from_json(*value);
  return overrides ? compact(overrides->to_json()) : overrides.error().message;
}

std::string read_state(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return "parse: " + value.error().message;
  auto state = ModelMetadataState::from_json(*value);
  return state ? compact(state->to_json()) : state.error().message;
}

ModelRow row_with(void (*edit)(ModelRow&)) {
  ModelRow row;
  row.provider_id = "p1";
  row.model_id = "m1";
  row.name = "M1";
  row.model_type = "chat";
  row.capabilities = R"(["TextChat"])";
  row.enabled = 1;
  edit(row);
  return row;
}

TEST(ModelParamOverridesStored, WrittenWithEveryKeyAndReadBack) {
  ModelParamOverrides overrides;
  overrides.max_tokens = 2048;
  const std::string text = compact(overrides.to_json());
  EXPECT_EQ(text, kOnlyMaxTokens);
  EXPECT_EQ(read_overrides(text), kOnlyMaxTokens);

  // Absent overrides and overrides with nothing set are different columns.
  ModelRow row = model_to_row([] {
    Model model;
    model.param_overrides = ModelParamOverrides{};
    return model;
  }());
  EXPECT_EQ(row.param_overrides,
            R"({"temperature":null,"max_tokens":null,"top_p":null,"frequency_penalty":null,)"
            R"("use_max_completion_tokens":null,"no_system_role":null,"omit_sampling_params":null,)"
            R"("force_max_tokens":null,"thinking_param_style":null,"reasoning_profile":null,)"
            R"("reasoning_options":null,"reasoning_default":null,"extra_body":null})");
  EXPECT_EQ(model_to_row(Model{}).param_overrides, std::nullopt);
}

TEST(ModelParamOverridesStored, Floats) {
  const struct {
    float value;
    const char* written;
  } cases[] = {
      {0.7f, "0.7"},
      {1.0f, "1.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    ModelParamOverrides overrides;
    overrides.temperature = c.value;
    const std::string text = compact(overrides.to_json());
    EXPECT_EQ(text.substr(0, text.find(',')), std::string(R"({"temperature":)") + c.written);
    auto back = ModelParamOverrides::from_json(overrides.to_json());
    ASSERT_TRUE(back);
    if (std::isfinite(c.value)) {
      EXPECT_EQ(back->temperature, c.value);
    } else {
      EXPECT_EQ(back->temperature, std::nullopt);
    }
  }
  EXPECT_EQ(read_overrides(R"({"temperature":1})").substr(0, 21), R"({"temperature":1.0,"m)");
}

TEST(ModelParamOverridesStored, ReadCases) {
  const struct {
    const char* text;
    const char* expected;  // compact form written back, or the error
  } cases[] = {
      {R"({"seed":42,"max_tokens":2048})", kOnlyMaxTokens},
      {R"({"max_tokens":2048,"extra_body":null})", kOnlyMaxTokens},
      {R"({"temperature":"0.7"})", "invalid type: string \"0.7\", expected f32"},
      {R"({"max_tokens":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"max_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"reasoning_options":["low",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"max_tokens":1,"max_tokens":2})", "duplicate field `max_tokens`"},
      {R"([null,2048,null,null,null,null,null,null,null,null,null,null,null])", kOnlyMaxTokens},
      {R"([null,2048,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 12, expected struct ModelParamOverrides with 13 elements"},
      {R"([null,2048,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 14, expected fewer elements in array"},
      {R"({"max_tokens":2048} x)", "parse: "},
  };
  for (const auto& c : cases) {
    const std::string got = read_overrides(c.text);
    EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected) << c.text;
  }
  // Members of extra_body keep their order.
  EXPECT_NE(read_overrides(R"({"extra_body":{"b":1,"a":2}})").find(R"("extra_body":{"b":1,"a":2})"),
            std::string::npos);
}

TEST(ModelMetadataStateStored, ReadCases) {
  const std::string all =
      R"({"schema_version":1,"catalog_key":null,"catalog_mode":null,"model_type":"user",)"
      R"("capabilities":"catalog","context_window":"provider","max_output_tokens":"heuristic",)"
      R"("no_system_role":"default","omit_sampling_params":"default","reasoning_options":"default"})";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {all, all},
      {R"(["1"])", "invalid type: string \"1\", expected u32"},
      {R"([1,null,null,"user","catalog","provider","heuristic","default","default","default"])",
       all},
      {R"([1,null,null,"user","catalog","provider","heuristic","default","default"])",
       "invalid length 9, expected struct ModelMetadataState with 10 elements"},
      {R"([1,null,null,"user","catalog","provider","heuristic","default","default","default",1])",
       "invalid length 11, expected fewer elements in array"},
      {"{}", "missing field `schema_version`"},
      {R"({"schema_version":1,"model_type":"manual"})",
       "unknown variant `manual`, expected one of `catalog`, `provider`, `heuristic`, `default`, "
       "`user`"},
      {R"({"schema_version":1,"schema_version":1})", "duplicate field `schema_version`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_state(c.text), c.expected) << c.text;

  EXPECT_EQ(compact(ModelMetadataState::initial().to_json()),
            R"({"schema_version":1,"catalog_key":null,"catalog_mode":null,"model_type":"default",)"
            R"("capabilities":"default","context_window":"default","max_output_tokens":"default",)"
            R"("no_system_role":"default","omit_sampling_params":"default",)"
            R"("reasoning_options":"default"})");
  EXPECT_EQ(metadata_field_source(MetadataFieldSource::Heuristic), "heuristic");
}

TEST(ModelRowFallbacks, UnreadableMetadataStateIsDroppedWithOneWarning) {
  struct Logged {
    std::string target, message;
  };
  std::vector<Logged> warnings;
  base::log::set_sink_for_testing(
      [&](base::log::Level level, std::string_view target, std::string_view message) {
        if (level == base::log::Level::Warn)
          warnings.push_back({std::string(target), std::string(message)});
      });
  const Model empty_object =
      model_from_row(row_with([](ModelRow& r) { r.metadata_state_json = "{}"; }));
  const Model empty_text =
      model_from_row(row_with([](ModelRow& r) { r.metadata_state_json = ""; }));
  const Model user = model_from_row(row_with([](ModelRow& r) {
    r.metadata_state_json =
        R"({"schema_version":1,"model_type":"user","capabilities":"user","context_window":"user",)"
        R"("max_output_tokens":"user","no_system_role":"user","omit_sampling_params":"user",)"
        R"("reasoning_options":"user"})";
  }));
  base::log::set_sink_for_testing({});

  EXPECT_FALSE(empty_object.metadata_state || empty_text.metadata_state);
  ASSERT_TRUE(user.metadata_state);
  EXPECT_EQ(user.metadata_state->reasoning_options, MetadataFieldSource::User);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].target, "tarsk_core::repo::provider");
  EXPECT_EQ(warnings[0].message,
            "Ignoring invalid model metadata state provider_id=\"p1\" model_id=\"m1\" "
            "error=\"missing field `schema_version`\"");
}

TEST(ModelRowFallbacks, Columns) {
  using Caps = std::vector<ModelCapability>;
  const struct {
    const char* capabilities;
    Caps expected;
  } capability_cases[] = {
      {R"(["TextChat","Vision"])", {ModelCapability::TextChat, ModelCapability::Vision}},
      {R"(["TextChat","Telepathy"])", {}},
      {"", {}},
      {"[]", {}},
  };
  for (const auto& c : capability_cases) {
    ModelRow row = row_with([](ModelRow&) {});
    row.capabilities = c.capabilities;
    EXPECT_EQ(model_from_row(row).capabilities, c.expected) << c.capabilities;
  }
  EXPECT_EQ(capability_list_json(
                {ModelCapability::TextChat, ModelCapability::Vision, ModelCapability::TextChat}),
            R"(["TextChat","Vision","TextChat"])");
  EXPECT_EQ(capability_list_json({}), "[]");

  for (const char* type : {"Chat", "CHAT", "Rerank", "model"}) {
    ModelRow row = row_with([](ModelRow&) {});
    row.model_type = type;
    EXPECT_EQ(model_from_row(row).model_type, ModelType::Chat) << type;
  }
  EXPECT_EQ(model_from_row(row_with([](ModelRow& r) { r.model_type = "rerank"; })).model_type,
            ModelType::Rerank);

  EXPECT_EQ(model_from_row(row_with([](ModelRow& r) {
              r.aliases_json = R"(["a"," a ","","b","A"])";
            })).aliases,
            (std::vector<std::string>{"a", "b", "A"}));
  EXPECT_TRUE(
      model_from_row(row_with([](ModelRow& r) { r.aliases_json = "a,b"; })).aliases.empty());
  EXPECT_EQ(model_from_row(row_with([](ModelRow& r) { r.icon = "   "; })).icon, std::nullopt);
  EXPECT_EQ(model_from_row(row_with([](ModelRow& r) { r.icon = " x "; })).icon, "x");
  EXPECT_EQ(model_from_row(row_with([](ModelRow& r) {
              r.param_overrides = R"({"temperature":"hot"})";
            })).param_overrides,
            std::nullopt);
}

TEST(PresetModelRecord, CopiesThePresetAndInfersOnlyAMissingType) {
  PresetModel preset;
  preset.model_id = "text-embedding-3-small";
  preset.name = "Embedding Small";
  preset.group_name = "embeddings";
  preset.enabled = true;
  preset.capabilities = {ModelCapability::Vision, ModelCapability::TextChat};
  ModelParamOverrides overrides;
  overrides.reasoning_profile = "openai_reasoning_effort";
  preset.param_overrides = overrides;

  const Model model = preset_model_record(preset, "prov-1");
  EXPECT_EQ(model.provider_id, "prov-1");
  EXPECT_EQ(model.model_id, "text-embedding-3-small");
  EXPECT_EQ(model.name, "Embedding Small");
  EXPECT_EQ(model.group_name, "embeddings");
  EXPECT_EQ(model.model_type, ModelType::Embedding);
  EXPECT_EQ(model.capabilities, preset.capabilities);  // not the inferred empty list
  EXPECT_TRUE(model.enabled);
  EXPECT_EQ(model.param_overrides, overrides);
  EXPECT_FALSE(model.context_window || model.max_output_tokens || model.image_config ||
               model.metadata_state || model.icon);
  EXPECT_TRUE(model.aliases.empty());

  // A named type wins; the name never takes part in the inference.
  preset.model_type = ModelType::Chat;
  EXPECT_EQ(preset_model_record(preset, "p").model_type, ModelType::Chat);
  preset.model_type.reset();
  preset.model_id = "m1";
  preset.name = "Whisper Image";
  preset.param_overrides.reset();
  const Model plain = preset_model_record(preset, "p");
  EXPECT_EQ(plain.model_type, ModelType::Chat);
  EXPECT_EQ(plain.param_overrides, std::nullopt);
}

}  // namespace
}  // namespace tarsk::core
