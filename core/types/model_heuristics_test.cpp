#include "core/types/model_heuristics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsk::core {
namespace {

using Caps = std::vector<ModelCapability>;
constexpr auto kText = ModelCapability::TextChat;
constexpr auto kVision = ModelCapability::Vision;
constexpr auto kReasoning = ModelCapability::Reasoning;
constexpr auto kRealtime = ModelCapability::RealtimeVoice;

TEST(ModelHeuristics, TypeAndCapabilitiesByRule) {
  const struct {
    const char* model_id;
    const char* name;  // nullptr: the id again
    ModelType type;
    Caps capabilities;
    const char* rule;  // the rule that decides
  } cases[] = {
      {"text-embedding-3-small", nullptr, ModelType::Embedding, {}, "embedding token"},
      {"bge-reranker-v2-m3", nullptr, ModelType::Rerank, {}, "rerank token"},
      {"jina-colbert-v2", nullptr, ModelType::Rerank, {}, "rerank token colbert"},
      {"nomic-embed-text", nullptr, ModelType::Embedding, {}, "embedding token embed"},
      {"gpt-image-1", nullptr, ModelType::Image, {}, "image token"},
      {"GPT-Image-1", nullptr, ModelType::Image, {}, "image token, capitals lowered"},
      {"dall-e-3", nullptr, ModelType::Image, {}, "pair dall e"},
      {"grok-imagine", nullptr, ModelType::Image, {}, "pair grok imagine"},
      {"stable-diffusion-3.5-large", nullptr, ModelType::Image, {}, "pair stable diffusion"},
      {"diffusion-stable", "", ModelType::Chat, {kText}, "pair in the wrong order"},
      {"stable", "Diffusion XL", ModelType::Image, {}, "pair across id and name"},
      {"stablediffusion-xl", nullptr, ModelType::Chat, {kText}, "one token, no pair"},
      {"FLUX.1-schnell", nullptr, ModelType::Image, {}, "image token flux"},
      {"whisper-1", nullptr, ModelType::Voice, {}, "voice token"},
      {"gpt-4o-realtime-preview", nullptr, ModelType::Voice, {kRealtime}, "voice token realtime"},
      {"gpt-4o-audio-preview", nullptr, ModelType::Voice, {}, "voice token audio"},
      {"qwen-vl-max", nullptr, ModelType::Chat, {kText, kVision}, "vision token"},
      {"deepseek-reasoner", nullptr, ModelType::Chat, {kText, kReasoning}, "reasoning token"},
      {"o3-mini", nullptr, ModelType::Chat, {kText, kReasoning}, "reasoning token o3"},
      {"qwen3-vl-thinking",
       nullptr,
       ModelType::Chat,
       {kText, kVision, kReasoning},
       "vision and reasoning tokens"},
      {"gpt-4o", nullptr, ModelType::Chat, {kText}, "no token"},
      {"gpt4o", nullptr, ModelType::Chat, {kText}, "one token"},
      {"reasoningx-vlm", nullptr, ModelType::Chat, {kText}, "whole tokens only"},
      {"m1", "Vision Pro", ModelType::Chat, {kText, kVision}, "vision token in the name"},
      {"rerank-embedding-image", nullptr, ModelType::Rerank, {}, "rerank before the rest"},
      {"voice-embed", nullptr, ModelType::Embedding, {}, "embedding before voice"},
      {"realtime-audio-imagen", nullptr, ModelType::Image, {}, "image before voice"},
      {"通义vl模型", nullptr, ModelType::Chat, {kText, kVision}, "non-ASCII separates"},
      {"", "", ModelType::Chat, {kText}, "empty"},
  };
  for (const auto& c : cases) {
    const char* name = c.name ? c.name : c.model_id;
    const auto [type, capabilities] = infer_model_type(c.model_id, name);
    EXPECT_EQ(type, c.type) << c.model_id << " (" << c.rule << ")";
    EXPECT_EQ(capabilities, c.capabilities) << c.model_id << " (" << c.rule << ")";
    if (c.type == ModelType::Chat) {
      EXPECT_EQ(infer_model_capabilities(c.model_id, name), c.capabilities) << c.model_id;
    }
  }
}

TEST(ModelHeuristics, CapabilitiesIgnoreTheType) {
  EXPECT_EQ(infer_model_capabilities("whisper-vision-r1", ""), (Caps{kText, kVision, kReasoning}));
  EXPECT_EQ(infer_model_capabilities("text-embedding-3", ""), (Caps{kText}));
}

TEST(ModelHeuristics, Tokens) {
  EXPECT_EQ(tokenize_model_name("Qwen/Qwen2.5-VL_72B:free", "Qwen 2.5 VL"),
            (std::vector<std::string>{"qwen", "qwen2", "5", "vl", "72b", "free", "qwen", "2", "5",
                                      "vl"}));
  EXPECT_EQ(tokenize_model_name("É-tts", ""), (std::vector<std::string>{"tts"}));
  EXPECT_TRUE(tokenize_model_name("", "").empty());
  EXPECT_TRUE(has_stable_diffusion_pair(tokenize_model_name("sd", "Stable Diffusion")));
  EXPECT_FALSE(has_stable_diffusion_pair(tokenize_model_name("stable-x-diffusion", "")));
  EXPECT_TRUE(has_voice_token(tokenize_model_name("gpt-4o-mini-transcribe", "")));
  EXPECT_FALSE(has_voice_token(tokenize_model_name("speechless", "")));
}

}  // namespace
}  // namespace tarsk::core
