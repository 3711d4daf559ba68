#include "core/types/model.hpp"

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

Json parsed(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error().message;
  return value ? *value : Json();
}

// A minimal valid model object with `extra` spliced in before the closing brace.
std::string model_text(std::string_view extra = "") {
  std::string text = R"({"provider_id":"p1","model_id":"gpt-x","name":"GPT X","model_type":"Chat",)"
                     R"("capabilities":["TextChat"],"enabled":true)";
  if (!extra.empty()) text += std::string(",") + std::string(extra);
  return text + "}";
}

std::string read_error(std::string_view text) {
  auto model = Model::from_json(parsed(text));
  return model ? "ok" : model.error().message;
}

constexpr const char* kNullOverrides =
    R"({"temperature":null,"max_tokens":null,"top_p":null,"frequency_penalty":null,)"
    R"("use_max_completion_tokens":null,"no_system_role":null,"omit_sampling_params":null,)"
    R"("force_max_tokens":null,"thinking_param_style":null,"reasoning_profile":null,)"
    R"("reasoning_options":null,"reasoning_default":null,"extra_body":null})";

constexpr const char* kState =
    R"({"schema_version":2,"catalog_key":"openai/gpt-x","catalog_mode":null,)"
    R"("model_type":"catalog","capabilities":"provider","context_window":"heuristic",)"
    R"("max_output_tokens":"default","no_system_role":"user","omit_sampling_params":"default",)"
    R"("reasoning_options":"catalog"})";

TEST(ModelJson, ReadsEveryMemberAndWritesThemBackInOrder) {
  const std::string text =
      R"({"icon":"openai","aliases":["x1","x2"],"max_tokens":128000,"provider_id":"p1",)"
      R"("model_id":"gpt-x","name":"GPT X","group_name":"GPT","model_type":"Image",)"
      R"("capabilities":["Vision","TextChat","Vision"],"max_output_tokens":4096,"enabled":false,)"
      R"("param_overrides":{"temperature":1,"top_p":0.7,"max_tokens":2048,)"
      R"("reasoning_options":["low","high"],"extra_body":{"z":1,"a":{"b":[true,null]}}},)"
      R"("image_config":{"size":"1024x1024","n":2},"metadata_state":)" +
      std::string(kState) + "}";
  auto model = Model::from_json(parsed(text));
  ASSERT_TRUE(model.has_value()) << model.error().message;
  EXPECT_EQ(model->context_window, 128000u);
  EXPECT_EQ(model->model_type, ModelType::Image);
  EXPECT_EQ(model->capabilities,
            (std::vector<ModelCapability>{ModelCapability::Vision, ModelCapability::TextChat,
                                          ModelCapability::Vision}));
  ASSERT_TRUE(model->param_overrides.has_value());
  EXPECT_EQ(model->param_overrides->temperature, 1.0f);
  EXPECT_EQ(model->metadata_state->no_system_role, ModelMetadataSource::User);

  const std::string written =
      R"({"provider_id":"p1","model_id":"gpt-x","name":"GPT X","group_name":"GPT",)"
      R"("model_type":"Image","capabilities":["Vision","TextChat","Vision"],)"
      R"("context_window":128000,"max_output_tokens":4096,"enabled":false,)"
      R"("param_overrides":{"temperature":1.0,"max_tokens":2048,"top_p":0.7,)"
      R"("frequency_penalty":null,"use_max_completion_tokens":null,"no_system_role":null,)"
      R"("omit_sampling_params":null,"force_max_tokens":null,"thinking_param_style":null,)"
      R"("reasoning_profile":null,"reasoning_options":["low","high"],"reasoning_default":null,)"
      R"("extra_body":{"z":1,"a":{"b":[true,null]}}},)"
      R"("image_config":{"size":"1024x1024","n":2},"metadata_state":)" +
      std::string(kState) + R"(,"aliases":["x1","x2"],"icon":"openai"})";
  EXPECT_EQ(compact(model->to_json()), written);

  // What was written reads back to the same record.
  auto again = Model::from_json(model->to_json());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, *model);
}

TEST(ModelJson, AbsentAndNullOptionalMembersAreUnset) {
  for (const std::string& text :
       {model_text(), model_text(R"("group_name":null,"context_window":null,)"
                                 R"("max_output_tokens":null,"param_overrides":null,)"
                                 R"("image_config":null,"metadata_state":null,"icon":null)")}) {
    auto model = Model::from_json(parsed(text));
    ASSERT_TRUE(model.has_value()) << model.error().message;
    EXPECT_FALSE(model->group_name || model->context_window || model->max_output_tokens ||
                 model->param_overrides || model->image_config || model->metadata_state ||
                 model->icon)
        << text;
    EXPECT_TRUE(model->aliases.empty());
    EXPECT_EQ(compact(model->to_json()),
              R"({"provider_id":"p1","model_id":"gpt-x","name":"GPT X","group_name":null,)"
              R"("model_type":"Chat","capabilities":["TextChat"],"context_window":null,)"
              R"("max_output_tokens":null,"enabled":true,"param_overrides":null,)"
              R"("image_config":null,"metadata_state":null,"aliases":[],"icon":null})");
  }
}

TEST(ModelJson, MaxTokensIsAnotherSpellingOfContextWindow) {
  auto model = Model::from_json(parsed(model_text(R"("max_tokens":128000)")));
  ASSERT_TRUE(model.has_value()) << model.error().message;
  EXPECT_EQ(model->context_window, 128000u);
  EXPECT_EQ(compact(model->to_json()).find("max_tokens"), std::string::npos);

  EXPECT_EQ(read_error(model_text(R"("max_tokens":1,"context_window":2)")),
            "duplicate field `context_window`");
  EXPECT_EQ(read_error(model_text(R"("context_window":1,"max_tokens":2)")),
            "duplicate field `context_window`");
  EXPECT_EQ(read_error(model_text(R"("max_tokens":1,"max_tokens":1)")),
            "duplicate field `context_window`");
}

TEST(ModelJson, ReadErrors) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {model_text(R"("context_window":4294967295)"), "ok"},
      {model_text(R"("context_window":8192.0)"),
       "invalid type: floating point `8192.0`, expected u32"},
      {model_text(R"("context_window":-1)"), "invalid value: integer `-1`, expected u32"},
      {model_text(R"("max_output_tokens":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {model_text(R"("aliases":null)"), "invalid type: null, expected a sequence"},
      {model_text(R"("aliases":["a",1])"), "invalid type: integer `1`, expected a string"},
      {model_text(R"("id":"row-1","created_at":17,"providerId":{"x":[]})"), "ok"},
      {model_text(R"("group_name":5)"), "invalid type: integer `5`, expected a string"},
      {model_text(R"("param_overrides":"x")"),
       "invalid type: string \"x\", expected struct ModelParamOverrides"},
      {model_text(R"("metadata_state":[])"),
       "invalid length 0, expected struct ModelMetadataState with 10 elements"},
      {model_text(R"("metadata_state":7)"),
       "invalid type: integer `7`, expected struct ModelMetadataState"},
      {model_text(R"("image_config":[1,{"a":1}])"), "ok"},
      {model_text(R"("name":"again")"), "duplicate field `name`"},
      {R"({"provider_id":"p","model_id":"m","name":"n","model_type":"chat",)"
       R"("capabilities":[],"enabled":true})",
       "unknown variant `chat`, expected one of `Chat`, `Voice`, `Embedding`, `Image`, `Rerank`"},
      {R"({"provider_id":"p","model_id":"m","name":"n","model_type":"Chat",)"
       R"("capabilities":["vision"],"enabled":true})",
       "unknown variant `vision`, expected one of `TextChat`, `Vision`, `FunctionCalling`, "
       "`Reasoning`, `RealtimeVoice`"},
      {R"({"provider_id":"p","model_id":"m","name":"n","model_type":"Chat",)"
       R"("capabilities":null,"enabled":true})",
       "invalid type: null, expected a sequence"},
      {R"({"provider_id":"p","model_id":"m","name":"n","model_type":"Chat","enabled":true})",
       "missing field `capabilities`"},
      {R"({"model_id":"m","enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"enabled":true,"name":"n"})", "missing field `provider_id`"},
      {R"({"provider_id":"p","model_id":"m","name":"n","model_type":"Chat","capabilities":[]})",
       "missing field `enabled`"},
      {"null", "invalid type: null, expected struct Model"},
      {"\"gpt\"", "invalid type: string \"gpt\", expected struct Model"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.text), c.message) << c.text;
  }
  auto empty = Model::from_json(
      parsed(R"({"provider_id":"p","model_id":"m","name":"n","model_type":{"Rerank":null},)"
             R"("capabilities":[],"enabled":true})"));
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_TRUE(empty->capabilities.empty());
  EXPECT_EQ(empty->model_type, ModelType::Rerank);
}

TEST(ModelJson, ListOfModels) {
  auto models = models_from_json(
      parsed("[" + model_text() + "," + model_text(R"("context_window":7)") + "]"));
  ASSERT_TRUE(models.has_value()) << models.error().message;
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[1].context_window, 7u);
  EXPECT_EQ(compact(models_to_json(*models)),
            "[" + compact((*models)[0].to_json()) + "," + compact((*models)[1].to_json()) + "]");
  EXPECT_EQ(models_from_json(parsed("[" + model_text() + R"(,{"name":1}])")).error().message,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(models_from_json(parsed(model_text())).error().message,
            "invalid type: map, expected a sequence");
}

TEST(ModelParamOverridesJson, EmptyObjectReadsUnsetAndWritesThirteenNulls) {
  auto overrides = ModelParamOverrides::from_json(parsed("{}"));
  ASSERT_TRUE(overrides.has_value()) << overrides.error().message;
  EXPECT_EQ(*overrides, ModelParamOverrides{});
  EXPECT_EQ(compact(overrides->to_json()), kNullOverrides);
  EXPECT_EQ(overrides->to_json().size(), 13u);

  auto all_null = ModelParamOverrides::from_json(parsed(kNullOverrides));
  ASSERT_TRUE(all_null.has_value()) << all_null.error().message;
  EXPECT_EQ(*all_null, ModelParamOverrides{});
}

TEST(ModelParamOverridesJson, MembersAndErrors) {
  auto o = ModelParamOverrides::from_json(parsed(
      R"({"temperature":1,"top_p":0.95,"frequency_penalty":-0.5,"max_tokens":0,)"
      R"("use_max_completion_tokens":true,"no_system_role":false,"omit_sampling_params":true,)"
      R"("force_max_tokens":false,"thinking_param_style":"whatever-style",)"
      R"("reasoning_profile":"p","reasoning_default":"medium","Temperature":"ignored"})"));
  ASSERT_TRUE(o.has_value()) << o.error().message;
  EXPECT_EQ(o->temperature, 1.0f);
  EXPECT_EQ(o->frequency_penalty, -0.5f);
  EXPECT_EQ(o->thinking_param_style, "whatever-style");
  EXPECT_EQ(compact(o->to_json()),
            R"({"temperature":1.0,"max_tokens":0,"top_p":0.95,"frequency_penalty":-0.5,)"
            R"("use_max_completion_tokens":true,"no_system_role":false,)"
            R"("omit_sampling_params":true,"force_max_tokens":false,)"
            R"("thinking_param_style":"whatever-style","reasoning_profile":"p",)"
            R"("reasoning_options":null,"reasoning_default":"medium","extra_body":null})");

  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"temperature":"0.7"})", "invalid type: string \"0.7\", expected f32"},
      {R"({"max_tokens":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"max_tokens":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"no_system_role":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"reasoning_options":["low",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"extra_body":"x"})", "invalid type: string \"x\", expected a map"},
      {R"({"extra_body":[]})", "invalid type: sequence, expected a map"},
      {R"({"top_p":0.1,"top_p":0.2})", "duplicate field `top_p`"},
      {"true", "invalid type: boolean `true`, expected struct ModelParamOverrides"},
  };
  for (const auto& c : cases) {
    auto result = ModelParamOverrides::from_json(parsed(c.text));
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
  }
}

TEST(ModelMetadataStateJson, RequiredSourcesAndNames) {
  auto state = ModelMetadataState::from_json(parsed(kState));
  ASSERT_TRUE(state.has_value()) << state.error().message;
  EXPECT_EQ(state->schema_version, 2u);
  EXPECT_EQ(state->catalog_key, "openai/gpt-x");
  EXPECT_FALSE(state->catalog_mode.has_value());
  EXPECT_EQ(state->capabilities, ModelMetadataSource::Provider);
  EXPECT_EQ(compact(state->to_json()), kState);

  std::string without_reasoning = kState;
  without_reasoning.replace(without_reasoning.find(R"(,"reasoning_options":"catalog")"),
                            std::string(R"(,"reasoning_options":"catalog")").size(), "");
  EXPECT_EQ(ModelMetadataState::from_json(parsed(without_reasoning)).error().message,
            "missing field `reasoning_options`");

  std::string user_capital = kState;
  user_capital.replace(user_capital.find(R"("user")"), 6, R"("User")");
  EXPECT_EQ(ModelMetadataState::from_json(parsed(user_capital)).error().message,
            "unknown variant `User`, expected one of `catalog`, `provider`, `heuristic`, "
            "`default`, `user`");

  EXPECT_EQ(ModelMetadataState::from_json(parsed(R"({"catalog_key":null})")).error().message,
            "missing field `schema_version`");
  EXPECT_EQ(ModelMetadataState::from_json(parsed(R"({"schema_version":-2})")).error().message,
            "invalid value: integer `-2`, expected u32");
}

// ---- The `models` row ----

ModelRow stored_columns() {
  ModelRow c;
  c.provider_id = "p1";
  c.model_id = "m1";
  c.name = "M1";
  c.model_type = "chat";
  c.capabilities = "[]";
  c.enabled = 1;
  return c;
}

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
  for (ModelType type : {ModelType::Chat, ModelType::Voice, ModelType::Embedding, ModelType::Image,
                         ModelType::Rerank}) {
    EXPECT_EQ(model_type_from_text(model_type_as_str(type)), type);
  }
}

TEST(ModelRowRead, JsonColumnsAndTheirFallbacks) {
  ModelRow columns = stored_columns();
  columns.capabilities = R"(["Vision","TextChat"])";
  columns.aliases_json = "[\" gpt-4o \",\"gpt-4o\",\"\",\"\\u3000\\t\",\"b\",\"gpt-4o\"]";
  columns.icon = "  openai \n";
  columns.max_tokens = 128000;
  columns.max_output_tokens = (std::int64_t{1} << 32) + 5;  // keeps the low 32 bits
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
  EXPECT_EQ(compact(**model.image_config), R"({"size":"1024x1024"})");
  ASSERT_TRUE(model.metadata_state.has_value());
  EXPECT_EQ(model.metadata_state->schema_version, 2u);

  // Text that does not parse, or parses as the wrong thing, falls back.
  ModelRow bad = stored_columns();
  bad.enabled = 0;
  bad.capabilities = "Vision";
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

  bad.capabilities = R"(["Vision","Sight"])";
  bad.param_overrides = R"({"max_tokens":-1})";
  bad.aliases_json = R"({"a":"b"})";
  fallback = model_from_row(bad);
  EXPECT_TRUE(fallback.capabilities.empty());
  EXPECT_FALSE(fallback.param_overrides.has_value());
  EXPECT_TRUE(fallback.aliases.empty());
}

TEST(ModelRowRead, InvalidMetadataStateIsDroppedWithAWarning) {
  std::vector<std::string> warnings;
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
  base::log::set_sink_for_testing({});

  EXPECT_FALSE(missing.metadata_state || unparsable.metadata_state || none.metadata_state);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "Ignoring invalid model metadata state (provider_id=p1, model_id=m1): missing field "
            "`model_type`");
  EXPECT_EQ(warnings[1].rfind("Ignoring invalid model metadata state (provider_id=p1, "
                              "model_id=m1): parse error at line 1, column 2",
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
  model.context_window = 4294967295u;
  model.enabled = true;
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
  EXPECT_EQ(model_from_row(columns), expected);

  model.capabilities.clear();
  model.enabled = false;
  model.param_overrides.reset();
  model.aliases = {" "};
  model.icon = " x ";
  model.image_config = base::json::JsonBox(parsed(R"({"n":1})"));
  model.metadata_state = ModelMetadataState{};
  columns = model_to_row(model);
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
