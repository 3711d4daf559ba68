#include "core/repo/provider/builtin_templates.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "core/repo/provider/preset_model_record.hpp"

namespace tarsk::core {
namespace {

// One line per preset: template | model_id | name | type | enabled |
// capabilities | overrides | group. "-" stands for none; overrides list the
// fields set (profile=…, umct for use_max_completion_tokens, max_tokens=…).
std::string describe(const std::string& template_id, const PresetModel& preset) {
  std::string caps;
  for (ModelCapability capability : preset.capabilities) {
    if (!caps.empty()) caps += ",";
    caps += model_capability_name(capability);
  }
  std::string overrides = "-";
  if (preset.param_overrides) {
    const ModelParamOverrides& o = *preset.param_overrides;
    ModelParamOverrides rest = o;
    rest.reasoning_profile.reset();
    rest.use_max_completion_tokens.reset();
    rest.max_tokens.reset();
    overrides.clear();
    if (o.reasoning_profile) overrides += "profile=" + *o.reasoning_profile;
    if (o.use_max_completion_tokens) {
      overrides += std::string(overrides.empty() ? "" : "+") +
                   (*o.use_max_completion_tokens ? "umct" : "umct=false");
    }
    if (o.max_tokens) {
      overrides += (overrides.empty() ? "" : "+") + ("max_tokens=" + std::to_string(*o.max_tokens));
    }
    if (rest != ModelParamOverrides{}) overrides += "+OTHER";
    if (overrides.empty()) overrides = "{}";
  }
  return template_id + "|" + preset.model_id + "|" + preset.name + "|" +
         (preset.model_type ? std::string(model_type_name(*preset.model_type)) : "?") + "|" +
         (preset.enabled ? "yes" : "no") + "|" + (caps.empty() ? "-" : caps) + "|" + overrides +
         "|" + preset.group_name.value_or("-");
}

TEST(BuiltinProviderTemplates, TemplateTableInOrder) {
  const struct {
    const char* id;
    const char* name;
    ProviderType type;
    const char* api_host;
    std::size_t presets;
  } expected[] = {
      {"openai", "OpenAI", ProviderType::openai, "https://api.openai.com", 17},
      {"openai_responses", "OpenAI Responses", ProviderType::openai_responses,
       "https://api.openai.com", 8},
      {"gemini", "Gemini", ProviderType::gemini, "https://generativelanguage.googleapis.com", 13},
      {"anthropic", "Claude", ProviderType::anthropic, "https://api.anthropic.com", 3},
      {"deepseek", "DeepSeek", ProviderType::deepseek, "https://api.deepseek.com", 4},
      {"xai", "xAI", ProviderType::xai, "https://api.x.ai", 5},
      {"glm", "GLM", ProviderType::glm, "https://open.bigmodel.cn/api/paas", 7},
      {"siliconflow", "SiliconFlow", ProviderType::siliconflow, "https://api.siliconflow.cn", 4},
      {"minimax", "MiniMax", ProviderType::openai, "https://api.minimaxi.com", 3},
      {"shuaiapi", "SHUAI API", ProviderType::openai, "https://api.shuaiapi.com", 0},
      {"gptnb", "GPTNB", ProviderType::openai, "https://api.gptnb.ai", 0},
      {"newapi", "New API", ProviderType::openai, "", 0},
      {"jina", "Jina", ProviderType::jina, "https://api.jina.ai", 3},
      {"cohere", "Cohere", ProviderType::cohere, "https://api.cohere.com", 4},
      {"voyage", "Voyage", ProviderType::voyage, "https://api.voyageai.com", 4},
  };
  const auto templates = builtin_provider_templates();
  ASSERT_EQ(templates.size(), std::size(expected));
  std::size_t total = 0;
  for (std::size_t i = 0; i < templates.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(templates[i].id, expected[i].id);
    EXPECT_EQ(templates[i].name, expected[i].name);
    EXPECT_EQ(templates[i].provider_type, expected[i].type);
    EXPECT_EQ(templates[i].api_host, expected[i].api_host);
    EXPECT_EQ(templates[i].models.size(), expected[i].presets);
    // Absolute URLs without a trailing slash, or empty.
    const std::string& host = templates[i].api_host;
    EXPECT_TRUE(host.empty() || (host.starts_with("https://") && !host.ends_with("/")));
    total += templates[i].models.size();
  }
  EXPECT_EQ(total, 75u);
}

TEST(BuiltinProviderTemplates, EveryPresetAsTabled) {
  const std::vector<std::string> expected = {
      "openai|gpt-5.5|GPT-5.5|Chat|yes|TextChat,Vision,FunctionCalling,Reasoning|profile=openai_"
      "reasoning_effort+umct|-",
      "openai|gpt-5.4|GPT-5.4|Chat|yes|TextChat,Vision,FunctionCalling,Reasoning|profile=openai_"
      "reasoning_effort+umct|-",
      "openai|gpt-5.4-mini|GPT-5.4 "
      "Mini|Chat|yes|TextChat,Vision,FunctionCalling,Reasoning|profile=openai_reasoning_effort+"
      "umct|-",
      "openai|gpt-5.4-nano|GPT-5.4 "
      "Nano|Chat|no|TextChat,Vision,FunctionCalling,Reasoning|profile=openai_reasoning_effort+umct|"
      "-",
      "openai|gpt-4.1|GPT-4.1|Chat|yes|TextChat,Vision,FunctionCalling|-|-",
      "openai|gpt-4.1-mini|GPT-4.1 Mini|Chat|yes|TextChat,Vision,FunctionCalling|-|-",
      "openai|gpt-4.1-nano|GPT-4.1 Nano|Chat|no|TextChat,Vision,FunctionCalling|-|-",
      "openai|gpt-4o|GPT-4o|Chat|no|TextChat,Vision,FunctionCalling|-|-",
      "openai|gpt-4o-mini|GPT-4o Mini|Chat|no|TextChat,Vision,FunctionCalling|-|-",
      "openai|o3|o3|Chat|yes|TextChat,Reasoning,FunctionCalling|profile=openai_reasoning_effort+"
      "umct|-",
      "openai|o4-mini|o4-mini|Chat|yes|TextChat,Reasoning,FunctionCalling|profile=openai_reasoning_"
      "effort+umct|-",
      "openai|gpt-image-2|gpt-image-2|Image|yes|-|-|gpt-image",
      "openai|gpt-image-1.5|gpt-image-1.5|Image|no|-|-|gpt-image",
      "openai|gpt-image-1|gpt-image-1|Image|no|-|-|gpt-image",
      "openai|gpt-image-1-mini|gpt-image-1-mini|Image|no|-|-|gpt-image",
      "openai|dall-e-3|DALL\u00B7E 3|Image|no|-|-|gpt-image",
      "openai|dall-e-2|DALL\u00B7E 2|Image|no|-|-|gpt-image",
      "openai_responses|gpt-5.5|GPT-5.5|Chat|yes|TextChat,Vision,FunctionCalling,Reasoning|profile="
      "openai_responses_reasoning|-",
      "openai_responses|gpt-5.4|GPT-5.4|Chat|yes|TextChat,Vision,FunctionCalling,Reasoning|profile="
      "openai_responses_reasoning|-",
      "openai_responses|gpt-5.4-mini|GPT-5.4 "
      "Mini|Chat|yes|TextChat,Vision,FunctionCalling,Reasoning|profile=openai_responses_reasoning|"
      "-",
      "openai_responses|gpt-4.1|GPT-4.1|Chat|yes|TextChat,Vision,FunctionCalling|-|-",
      "openai_responses|gpt-4o|GPT-4o|Chat|no|TextChat,Vision,FunctionCalling|-|-",
      "openai_responses|gpt-4o-mini|GPT-4o Mini|Chat|no|TextChat,Vision,FunctionCalling|-|-",
      "openai_responses|o3|o3|Chat|yes|TextChat,Reasoning,FunctionCalling|profile=openai_responses_"
      "reasoning|-",
      "openai_responses|o4-mini|o4-mini|Chat|yes|TextChat,Reasoning,FunctionCalling|profile=openai_"
      "responses_reasoning|-",
      "gemini|gemini-3.1-pro-preview|Gemini 3.1 Pro "
      "Preview|Chat|yes|TextChat,Vision,FunctionCalling,Reasoning|profile=gemini_thinking_level|-",
      "gemini|gemini-3.1-flash-lite-preview|Gemini 3.1 Flash-Lite "
      "Preview|Chat|yes|TextChat,Vision,FunctionCalling,Reasoning|profile=gemini_thinking_level|-",
      "gemini|gemini-2.5-pro|Gemini 2.5 "
      "Pro|Chat|yes|TextChat,Vision,FunctionCalling,Reasoning|profile=gemini_thinking_budget|-",
      "gemini|gemini-2.5-flash|Gemini 2.5 "
      "Flash|Chat|yes|TextChat,Vision,FunctionCalling,Reasoning|profile=gemini_thinking_budget|-",
      "gemini|gemini-2.5-flash-lite|Gemini 2.5 "
      "Flash-Lite|Chat|yes|TextChat,Vision,FunctionCalling,Reasoning|profile=gemini_thinking_"
      "budget|-",
      "gemini|gemini-2.0-flash|Gemini 2.0 Flash|Chat|no|TextChat,Vision,FunctionCalling|-|-",
      "gemini|gemini-3.1-flash-image|Gemini 3.1 Flash Image|Image|yes|-|-|gpt-image",
      "gemini|gemini-3.1-flash-lite-image|Gemini 3.1 Flash Lite Image|Image|yes|-|-|gpt-image",
      "gemini|gemini-3-pro-image|Gemini 3 Pro Image|Image|yes|-|-|gpt-image",
      "gemini|gemini-2.5-flash-image|Gemini 2.5 Flash Image|Image|no|-|-|gpt-image",
      "gemini|imagen-4.0-generate-001|Imagen 4 Standard|Image|no|-|-|gpt-image",
      "gemini|imagen-4.0-ultra-generate-001|Imagen 4 Ultra|Image|no|-|-|gpt-image",
      "gemini|imagen-4.0-fast-generate-001|Imagen 4 Fast|Image|no|-|-|gpt-image",
      "anthropic|claude-opus-4-7-20260127|Claude Opus "
      "4.7|Chat|yes|TextChat,Vision,FunctionCalling,Reasoning|profile=anthropic_adaptive|-",
      "anthropic|claude-sonnet-4-6-20251117|Claude Sonnet "
      "4.6|Chat|yes|TextChat,Vision,FunctionCalling,Reasoning|profile=anthropic_adaptive|-",
      "anthropic|claude-haiku-4-5-20251001|Claude Haiku "
      "4.5|Chat|yes|TextChat,Vision,FunctionCalling,Reasoning|profile=anthropic_budget_tokens|-",
      "deepseek|deepseek-v4-flash|DeepSeek v4 "
      "Flash|Chat|yes|TextChat,Reasoning,FunctionCalling|profile=openai_reasoning_effort|-",
      "deepseek|deepseek-v4-pro|DeepSeek v4 "
      "Pro|Chat|yes|TextChat,Reasoning,FunctionCalling|profile=openai_reasoning_effort|-",
      "deepseek|deepseek-chat|DeepSeek Chat|Chat|no|TextChat,FunctionCalling|-|-",
      "deepseek|deepseek-reasoner|DeepSeek "
      "Reasoner|Chat|no|TextChat,Reasoning|profile=openai_reasoning_effort|-",
      "xai|grok-4.3|Grok "
      "4.3|Chat|yes|TextChat,Vision,Reasoning,FunctionCalling|profile=openai_reasoning_effort|-",
      "xai|grok-3|Grok 3|Chat|no|TextChat,Vision,FunctionCalling|-|-",
      "xai|grok-3-mini|Grok 3 Mini|Chat|no|TextChat,Reasoning,FunctionCalling|profile=none|-",
      "xai|grok-imagine-image|Grok Imagine Image|Image|yes|-|-|grok-imagine",
      "xai|grok-imagine-image-quality|Grok Imagine Image Quality|Image|no|-|-|grok-imagine",
      "glm|glm-5.1|GLM-5.1|Chat|yes|TextChat,Vision,Reasoning,FunctionCalling|profile=glm_thinking|"
      "-",
      "glm|glm-5|GLM-5|Chat|yes|TextChat,Vision,Reasoning,FunctionCalling|profile=glm_thinking|-",
      "glm|glm-4.6|GLM-4.6|Chat|no|TextChat,Vision,Reasoning,FunctionCalling|profile=glm_thinking|"
      "-",
      "glm|glm-image|GLM-Image|Image|yes|-|-|gpt-image",
      "glm|cogview-4-250304|CogView 4 250304|Image|yes|-|-|gpt-image",
      "glm|cogview-4|CogView 4|Image|no|-|-|gpt-image",
      "glm|cogview-3-flash|CogView 3 Flash|Image|no|-|-|gpt-image",
      "siliconflow|deepseek-ai/"
      "DeepSeek-V3.2-Exp|DeepSeek-V3.2-Exp|Chat|yes|TextChat,FunctionCalling|-|-",
      "siliconflow|deepseek-ai/"
      "DeepSeek-R1|DeepSeek-R1|Chat|yes|TextChat,Reasoning|profile=siliconflow_enable_thinking|-",
      "siliconflow|Qwen/"
      "Qwen3-235B-A22B|Qwen3-235B-A22B|Chat|yes|TextChat,Reasoning,FunctionCalling|profile="
      "siliconflow_enable_thinking|-",
      "siliconflow|Qwen/"
      "Qwen3-Coder-480B-A35B-Instruct|Qwen3-Coder-480B-A35B-Instruct|Chat|yes|TextChat,"
      "FunctionCalling|-|-",
      "minimax|MiniMax-M2.7|MiniMax-M2.7|Chat|yes|TextChat,FunctionCalling|umct+max_tokens=2048|-",
      "minimax|MiniMax-M2.5|MiniMax-M2.5|Chat|yes|TextChat,FunctionCalling|umct+max_tokens=2048|-",
      "minimax|MiniMax-M1|MiniMax-M1|Chat|no|TextChat,Reasoning,FunctionCalling|-|-",
      "jina|jina-reranker-v3|Jina Reranker v3|Rerank|yes|-|-|-",
      "jina|jina-reranker-v2-base-multilingual|Jina Reranker v2 Base Multilingual|Rerank|no|-|-|-",
      "jina|jina-colbert-v2|Jina ColBERT v2|Rerank|no|-|-|-",
      "cohere|rerank-v4.0|Rerank v4.0|Rerank|yes|-|-|-",
      "cohere|rerank-v4.0-pro|Rerank v4.0 Pro|Rerank|yes|-|-|-",
      "cohere|rerank-v4.0-fast|Rerank v4.0 Fast|Rerank|yes|-|-|-",
      "cohere|rerank-v3.5|Rerank v3.5|Rerank|no|-|-|-",
      "voyage|rerank-2.5|Rerank 2.5|Rerank|yes|-|-|-",
      "voyage|rerank-2.5-lite|Rerank 2.5 Lite|Rerank|yes|-|-|-",
      "voyage|rerank-2|Rerank 2|Rerank|no|-|-|-",
      "voyage|rerank-2-lite|Rerank 2 Lite|Rerank|no|-|-|-",
  };
  std::vector<std::string> actual;
  for (const BuiltinProviderTemplate& builtin : builtin_provider_templates()) {
    for (const PresetModel& preset : builtin.models) actual.push_back(describe(builtin.id, preset));
  }
  EXPECT_EQ(actual, expected);
}

TEST(BuiltinProviderTemplates, IdsAreUniqueAndLookupIsExact) {
  std::set<std::string> ids;
  for (const BuiltinProviderTemplate& builtin : builtin_provider_templates()) {
    EXPECT_TRUE(ids.insert(builtin.id).second) << builtin.id;
    std::set<std::string> model_ids;
    for (const PresetModel& preset : builtin.models) {
      EXPECT_TRUE(model_ids.insert(preset.model_id).second) << builtin.id << "/" << preset.model_id;
    }
  }
  auto glm = find_builtin_provider_template("glm");
  ASSERT_TRUE(glm);
  EXPECT_EQ(glm->name, "GLM");
  EXPECT_FALSE(find_builtin_provider_template("GLM"));
  EXPECT_FALSE(find_builtin_provider_template("glm "));
  EXPECT_FALSE(find_builtin_provider_template(""));
}

TEST(BuiltinProviderTemplates, PresetDetailsThatMatter) {
  const auto templates = builtin_provider_templates();
  // The middle dot is U+00B7, two bytes in UTF-8.
  const PresetModel& dalle = templates[0].models[15];
  EXPECT_EQ(dalle.name,
            "DALL\xC2\xB7"
            "E 3");
  EXPECT_EQ(base::unicode::count_code_points(dalle.name), 8u);

  // The same id in two templates with different overrides.
  EXPECT_EQ(templates[0].models[0].model_id, templates[1].models[0].model_id);
  EXPECT_NE(templates[0].models[0].param_overrides, templates[1].models[0].param_overrides);

  // "none" is a present profile; MiniMax-M1 reasons without an override record.
  const PresetModel& grok_mini = templates[5].models[2];
  ASSERT_TRUE(grok_mini.param_overrides);
  EXPECT_EQ(grok_mini.param_overrides->reasoning_profile, "none");
  const PresetModel& m1 = templates[8].models[2];
  EXPECT_EQ(m1.model_id, "MiniMax-M1");
  EXPECT_FALSE(m1.param_overrides);

  // A preset becomes a model of the given provider, name equal to id kept.
  const Model model = preset_model_record(templates[0].models[11], "p1");
  EXPECT_EQ(model.provider_id, "p1");
  EXPECT_EQ(model.model_id, "gpt-image-2");
  EXPECT_EQ(model.name, "gpt-image-2");
  EXPECT_EQ(model.group_name, "gpt-image");
  EXPECT_EQ(model.model_type, ModelType::Image);
  EXPECT_TRUE(model.capabilities.empty());
  EXPECT_TRUE(model.aliases.empty());
}

TEST(BuiltinProviderTemplates, EachCallBuildsAFreshTable) {
  auto first = builtin_provider_templates();
  first[0].models.clear();
  first[0].name = "changed";
  const auto second = builtin_provider_templates();
  EXPECT_EQ(second[0].name, "OpenAI");
  EXPECT_EQ(second[0].models.size(), 17u);
}

}  // namespace
}  // namespace tarsk::core
