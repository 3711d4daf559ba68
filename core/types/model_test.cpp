#include "core/types/model.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json/parse.hpp"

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

}  // namespace
}  // namespace tarsk::core
