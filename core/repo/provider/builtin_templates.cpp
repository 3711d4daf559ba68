#include "core/repo/provider/builtin_templates.hpp"

#include <cstdint>
#include <span>

namespace tarsk::core {
namespace {

// The override record of a preset, as the table writes it.
struct OverrideSpec {
  bool present = false;
  std::string_view reasoning_profile;  // empty: not set
  bool use_max_completion_tokens = false;
  std::uint32_t max_tokens = 0;  // 0: not set
};

constexpr OverrideSpec kNoOverrides{};

constexpr OverrideSpec profile(std::string_view name) { return {true, name, false, 0}; }
constexpr OverrideSpec profile_with_completion_tokens(std::string_view name) {
  return {true, name, true, 0};
}

struct PresetSpec {
  std::string_view model_id;
  std::string_view name;
  ModelType type;
  bool enabled;
  // One letter per capability, in list order: T TextChat, V Vision,
  // F FunctionCalling, R Reasoning.
  std::string_view capabilities;
  OverrideSpec overrides;
  std::string_view group;  // empty: no group
};

constexpr bool kOn = true;
constexpr bool kOff = false;
constexpr ModelType kChat = ModelType::Chat;
constexpr ModelType kImage = ModelType::Image;
constexpr ModelType kRerank = ModelType::Rerank;

// Both OpenAI templates use the same address.
constexpr std::string_view kOpenAiHost = "https://api.openai.com";

const PresetSpec kOpenAiPresets[] = {
    {"gpt-5.5", "GPT-5.5", kChat, kOn, "TVFR",
     profile_with_completion_tokens("openai_reasoning_effort"), ""},
    {"gpt-5.4", "GPT-5.4", kChat, kOn, "TVFR",
     profile_with_completion_tokens("openai_reasoning_effort"), ""},
    {"gpt-5.4-mini", "GPT-5.4 Mini", kChat, kOn, "TVFR",
     profile_with_completion_tokens("openai_reasoning_effort"), ""},
    {"gpt-5.4-nano", "GPT-5.4 Nano", kChat, kOff, "TVFR",
     profile_with_completion_tokens("openai_reasoning_effort"), ""},
    {"gpt-4.1", "GPT-4.1", kChat, kOn, "TVF", kNoOverrides, ""},
    {"gpt-4.1-mini", "GPT-4.1 Mini", kChat, kOn, "TVF", kNoOverrides, ""},
    {"gpt-4.1-nano", "GPT-4.1 Nano", kChat, kOff, "TVF", kNoOverrides, ""},
    {"gpt-4o", "GPT-4o", kChat, kOff, "TVF", kNoOverrides, ""},
    {"gpt-4o-mini", "GPT-4o Mini", kChat, kOff, "TVF", kNoOverrides, ""},
    {"o3", "o3", kChat, kOn, "TRF", profile_with_completion_tokens("openai_reasoning_effort"), ""},
    {"o4-mini", "o4-mini", kChat, kOn, "TRF",
     profile_with_completion_tokens("openai_reasoning_effort"), ""},
    {"gpt-image-2", "gpt-image-2", kImage, kOn, "", kNoOverrides, "gpt-image"},
    {"gpt-image-1.5", "gpt-image-1.5", kImage, kOff, "", kNoOverrides, "gpt-image"},
    {"gpt-image-1", "gpt-image-1", kImage, kOff, "", kNoOverrides, "gpt-image"},
    {"gpt-image-1-mini", "gpt-image-1-mini", kImage, kOff, "", kNoOverrides, "gpt-image"},
    {"dall-e-3", "DALL\u00B7E 3", kImage, kOff, "", kNoOverrides, "gpt-image"},
    {"dall-e-2", "DALL\u00B7E 2", kImage, kOff, "", kNoOverrides, "gpt-image"},
};

const PresetSpec kOpenAiResponsesPresets[] = {
    {"gpt-5.5", "GPT-5.5", kChat, kOn, "TVFR", profile("openai_responses_reasoning"), ""},
    {"gpt-5.4", "GPT-5.4", kChat, kOn, "TVFR", profile("openai_responses_reasoning"), ""},
    {"gpt-5.4-mini", "GPT-5.4 Mini", kChat, kOn, "TVFR", profile("openai_responses_reasoning"), ""},
    {"gpt-4.1", "GPT-4.1", kChat, kOn, "TVF", kNoOverrides, ""},
    {"gpt-4o", "GPT-4o", kChat, kOff, "TVF", kNoOverrides, ""},
    {"gpt-4o-mini", "GPT-4o Mini", kChat, kOff, "TVF", kNoOverrides, ""},
    {"o3", "o3", kChat, kOn, "TRF", profile("openai_responses_reasoning"), ""},
    {"o4-mini", "o4-mini", kChat, kOn, "TRF", profile("openai_responses_reasoning"), ""},
};

const PresetSpec kGeminiPresets[] = {
    {"gemini-3.1-pro-preview", "Gemini 3.1 Pro Preview", kChat, kOn, "TVFR",
     profile("gemini_thinking_level"), ""},
    {"gemini-3.1-flash-lite-preview", "Gemini 3.1 Flash-Lite Preview", kChat, kOn, "TVFR",
     profile("gemini_thinking_level"), ""},
    {"gemini-2.5-pro", "Gemini 2.5 Pro", kChat, kOn, "TVFR", profile("gemini_thinking_budget"), ""},
    {"gemini-2.5-flash", "Gemini 2.5 Flash", kChat, kOn, "TVFR", profile("gemini_thinking_budget"),
     ""},
    {"gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite", kChat, kOn, "TVFR",
     profile("gemini_thinking_budget"), ""},
    {"gemini-2.0-flash", "Gemini 2.0 Flash", kChat, kOff, "TVF", kNoOverrides, ""},
    {"gemini-3.1-flash-image", "Gemini 3.1 Flash Image", kImage, kOn, "", kNoOverrides,
     "gpt-image"},
    {"gemini-3.1-flash-lite-image", "Gemini 3.1 Flash Lite Image", kImage, kOn, "", kNoOverrides,
     "gpt-image"},
    {"gemini-3-pro-image", "Gemini 3 Pro Image", kImage, kOn, "", kNoOverrides, "gpt-image"},
    {"gemini-2.5-flash-image", "Gemini 2.5 Flash Image", kImage, kOff, "", kNoOverrides,
     "gpt-image"},
    {"imagen-4.0-generate-001", "Imagen 4 Standard", kImage, kOff, "", kNoOverrides, "gpt-image"},
    {"imagen-4.0-ultra-generate-001", "Imagen 4 Ultra", kImage, kOff, "", kNoOverrides,
     "gpt-image"},
    {"imagen-4.0-fast-generate-001", "Imagen 4 Fast", kImage, kOff, "", kNoOverrides, "gpt-image"},
};

const PresetSpec kAnthropicPresets[] = {
    {"claude-opus-4-7-20260127", "Claude Opus 4.7", kChat, kOn, "TVFR",
     profile("anthropic_adaptive"), ""},
    {"claude-sonnet-4-6-20251117", "Claude Sonnet 4.6", kChat, kOn, "TVFR",
     profile("anthropic_adaptive"), ""},
    {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", kChat, kOn, "TVFR",
     profile("anthropic_budget_tokens"), ""},
};

const PresetSpec kDeepSeekPresets[] = {
    {"deepseek-v4-flash", "DeepSeek v4 Flash", kChat, kOn, "TRF",
     profile("openai_reasoning_effort"), ""},
    {"deepseek-v4-pro", "DeepSeek v4 Pro", kChat, kOn, "TRF", profile("openai_reasoning_effort"),
     ""},
    {"deepseek-chat", "DeepSeek Chat", kChat, kOff, "TF", kNoOverrides, ""},
    {"deepseek-reasoner", "DeepSeek Reasoner", kChat, kOff, "TR",
     profile("openai_reasoning_effort"), ""},
};

const PresetSpec kXaiPresets[] = {
    {"grok-4.3", "Grok 4.3", kChat, kOn, "TVRF", profile("openai_reasoning_effort"), ""},
    {"grok-3", "Grok 3", kChat, kOff, "TVF", kNoOverrides, ""},
    {"grok-3-mini", "Grok 3 Mini", kChat, kOff, "TRF", profile("none"), ""},
    {"grok-imagine-image", "Grok Imagine Image", kImage, kOn, "", kNoOverrides, "grok-imagine"},
    {"grok-imagine-image-quality", "Grok Imagine Image Quality", kImage, kOff, "", kNoOverrides,
     "grok-imagine"},
};

const PresetSpec kGlmPresets[] = {
    {"glm-5.1", "GLM-5.1", kChat, kOn, "TVRF", profile("glm_thinking"), ""},
    {"glm-5", "GLM-5", kChat, kOn, "TVRF", profile("glm_thinking"), ""},
    {"glm-4.6", "GLM-4.6", kChat, kOff, "TVRF", profile("glm_thinking"), ""},
    {"glm-image", "GLM-Image", kImage, kOn, "", kNoOverrides, "gpt-image"},
    {"cogview-4-250304", "CogView 4 250304", kImage, kOn, "", kNoOverrides, "gpt-image"},
    {"cogview-4", "CogView 4", kImage, kOff, "", kNoOverrides, "gpt-image"},
    {"cogview-3-flash", "CogView 3 Flash", kImage, kOff, "", kNoOverrides, "gpt-image"},
};

const PresetSpec kSiliconFlowPresets[] = {
    {"deepseek-ai/DeepSeek-V3.2-Exp", "DeepSeek-V3.2-Exp", kChat, kOn, "TF", kNoOverrides, ""},
    {"deepseek-ai/DeepSeek-R1", "DeepSeek-R1", kChat, kOn, "TR",
     profile("siliconflow_enable_thinking"), ""},
    {"Qwen/Qwen3-235B-A22B", "Qwen3-235B-A22B", kChat, kOn, "TRF",
     profile("siliconflow_enable_thinking"), ""},
    {"Qwen/Qwen3-Coder-480B-A35B-Instruct", "Qwen3-Coder-480B-A35B-Instruct", kChat, kOn, "TF",
     kNoOverrides, ""},
};

constexpr OverrideSpec kMiniMaxOverrides{true, "", true, 2048};

const PresetSpec kMiniMaxPresets[] = {
    {"MiniMax-M2.7", "MiniMax-M2.7", kChat, kOn, "TF", kMiniMaxOverrides, ""},
    {"MiniMax-M2.5", "MiniMax-M2.5", kChat, kOn, "TF", kMiniMaxOverrides, ""},
    {"MiniMax-M1", "MiniMax-M1", kChat, kOff, "TRF", kNoOverrides, ""},
};

const PresetSpec kJinaPresets[] = {
    {"jina-reranker-v3", "Jina Reranker v3", kRerank, kOn, "", kNoOverrides, ""},
    {"jina-reranker-v2-base-multilingual", "Jina Reranker v2 Base Multilingual", kRerank, kOff, "",
     kNoOverrides, ""},
    {"jina-colbert-v2", "Jina ColBERT v2", kRerank, kOff, "", kNoOverrides, ""},
};

const PresetSpec kCoherePresets[] = {
    {"rerank-v4.0", "Rerank v4.0", kRerank, kOn, "", kNoOverrides, ""},
    {"rerank-v4.0-pro", "Rerank v4.0 Pro", kRerank, kOn, "", kNoOverrides, ""},
    {"rerank-v4.0-fast", "Rerank v4.0 Fast", kRerank, kOn, "", kNoOverrides, ""},
    {"rerank-v3.5", "Rerank v3.5", kRerank, kOff, "", kNoOverrides, ""},
};

const PresetSpec kVoyagePresets[] = {
    {"rerank-2.5", "Rerank 2.5", kRerank, kOn, "", kNoOverrides, ""},
    {"rerank-2.5-lite", "Rerank 2.5 Lite", kRerank, kOn, "", kNoOverrides, ""},
    {"rerank-2", "Rerank 2", kRerank, kOff, "", kNoOverrides, ""},
    {"rerank-2-lite", "Rerank 2 Lite", kRerank, kOff, "", kNoOverrides, ""},
};

struct TemplateSpec {
  std::string_view id;
  std::string_view name;
  ProviderType::Value type;
  std::string_view api_host;
  std::span<const PresetSpec> presets;
};

const TemplateSpec kTemplates[] = {
    {"openai", "OpenAI", ProviderType::openai, kOpenAiHost, kOpenAiPresets},
    {"openai_responses", "OpenAI Responses", ProviderType::openai_responses, kOpenAiHost,
     kOpenAiResponsesPresets},
    {"gemini", "Gemini", ProviderType::gemini, "https://generativelanguage.googleapis.com",
     kGeminiPresets},
    {"anthropic", "Claude", ProviderType::anthropic, "https://api.anthropic.com",
     kAnthropicPresets},
    {"deepseek", "DeepSeek", ProviderType::deepseek, "https://api.deepseek.com", kDeepSeekPresets},
    {"xai", "xAI", ProviderType::xai, "https://api.x.ai", kXaiPresets},
    {"glm", "GLM", ProviderType::glm, "https://open.bigmodel.cn/api/paas", kGlmPresets},
    {"siliconflow", "SiliconFlow", ProviderType::siliconflow, "https://api.siliconflow.cn",
     kSiliconFlowPresets},
    {"minimax", "MiniMax", ProviderType::openai, "https://api.minimaxi.com", kMiniMaxPresets},
    {"shuaiapi", "SHUAI API", ProviderType::openai, "https://api.shuaiapi.com", {}},
    {"gptnb", "GPTNB", ProviderType::openai, "https://api.gptnb.ai", {}},
    {"newapi", "New API", ProviderType::openai, "", {}},
    {"jina", "Jina", ProviderType::jina, "https://api.jina.ai", kJinaPresets},
    {"cohere", "Cohere", ProviderType::cohere, "https://api.cohere.com", kCoherePresets},
    {"voyage", "Voyage", ProviderType::voyage, "https://api.voyageai.com", kVoyagePresets},
};

std::optional<ModelParamOverrides> make_overrides(const OverrideSpec& spec) {
  if (!spec.present) return std::nullopt;
  ModelParamOverrides overrides;
  if (!spec.reasoning_profile.empty())
    overrides.reasoning_profile = std::string(spec.reasoning_profile);
  if (spec.use_max_completion_tokens) overrides.use_max_completion_tokens = true;
  if (spec.max_tokens != 0) overrides.max_tokens = spec.max_tokens;
  return overrides;
}

ModelCapability capability_of(char letter) {
  switch (letter) {
    case 'V':
      return ModelCapability::Vision;
    case 'F':
      return ModelCapability::FunctionCalling;
    case 'R':
      return ModelCapability::Reasoning;
    default:
      return ModelCapability::TextChat;
  }
}

PresetModel make_preset(const PresetSpec& spec) {
  PresetModel preset;
  preset.model_id = std::string(spec.model_id);
  preset.name = std::string(spec.name);
  if (!spec.group.empty()) preset.group_name = std::string(spec.group);
  preset.model_type = spec.type;
  preset.enabled = spec.enabled;
  for (char letter : spec.capabilities) preset.capabilities.push_back(capability_of(letter));
  preset.param_overrides = make_overrides(spec.overrides);
  return preset;
}

BuiltinProviderTemplate make_template(const TemplateSpec& spec) {
  BuiltinProviderTemplate entry;
  entry.id = std::string(spec.id);
  entry.name = std::string(spec.name);
  entry.provider_type = spec.type;
  entry.api_host = std::string(spec.api_host);
  entry.models.reserve(spec.presets.size());
  for (const PresetSpec& preset : spec.presets) entry.models.push_back(make_preset(preset));
  return entry;
}

}  // namespace

std::vector<BuiltinProviderTemplate> builtin_provider_templates() {
  std::vector<BuiltinProviderTemplate> templates;
  templates.reserve(std::size(kTemplates));
  for (const TemplateSpec& spec : kTemplates) templates.push_back(make_template(spec));
  return templates;
}

std::optional<BuiltinProviderTemplate> find_builtin_provider_template(std::string_view id) {
  for (const TemplateSpec& spec : kTemplates) {
    if (spec.id == id) return make_template(spec);
  }
  return std::nullopt;
}

}  // namespace tarsk::core
