#pragma once

// Guesses a model's kind and capabilities from its id and display name when
// nothing better is known. The two texts are cut into lower-case word tokens
// and fixed token tables decide; a table word matches a whole token only
// ("reasoning" does not match "reasoningx", and "gpt4o" is one token).
//
//   auto [type, capabilities] = infer_model_type("gpt-4o-realtime-preview", name);
//   // Voice, {RealtimeVoice}

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/model.hpp"

namespace tarsk::core {

inline constexpr std::array<std::string_view, 3> RERANK_MODEL_TOKENS = {"rerank", "reranker",
                                                                        "colbert"};
inline constexpr std::array<std::string_view, 2> EMBEDDING_MODEL_TOKENS = {"embed", "embedding"};
inline constexpr std::array<std::string_view, 5> IMAGE_MODEL_TOKENS = {"image", "imagen", "flux",
                                                                       "cogview", "kolors"};
// Two tokens that name an image model when they stand next to each other in
// this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3>
    IMAGE_MODEL_TOKEN_PAIRS = {{{"dall", "e"}, {"grok", "imagine"}, {"stable", "diffusion"}}};
inline constexpr std::array<std::string_view, 10> VOICE_MODEL_TOKENS = {
    "voice",         "tts", "speech", "whisper", "transcribe",
    "transcription", "stt", "asr",    "audio",   "realtime"};
inline constexpr std::array<std::string_view, 3> VISION_MODEL_TOKENS = {"vision", "vl",
                                                                        "multimodal"};
inline constexpr std::array<std::string_view, 9> REASONING_MODEL_TOKENS = {
    "reason", "reasoner", "reasoning", "thinking", "think", "o1", "o3", "o4", "r1"};

// The tokens of "<model_id> <name>": ASCII capitals lowered, cut at every
// character that is not an ASCII letter or digit (non-ASCII characters
// included), empty pieces dropped; order and repeats kept.
std::vector<std::string> tokenize_model_name(std::string_view model_id, std::string_view name);

// The kind and its capabilities; the first rule that holds decides: a rerank
// token, an embedding token, an image token or image token pair, a voice
// token (RealtimeVoice alone when a token is "realtime"), else Chat with
// `infer_model_capabilities`. Rerank, Embedding and Image have none.
std::pair<ModelType, std::vector<ModelCapability>> infer_model_type(std::string_view model_id,
                                                                    std::string_view name);

// TextChat, then Vision for a vision token, then Reasoning for a reasoning
// token. Never FunctionCalling or RealtimeVoice.
std::vector<ModelCapability> infer_model_capabilities(std::string_view model_id,
                                                      std::string_view name);

// Whether "stable" is directly followed by "diffusion".
bool has_stable_diffusion_pair(const std::vector<std::string>& tokens);
// Whether a token is in VOICE_MODEL_TOKENS.
bool has_voice_token(const std::vector<std::string>& tokens);

}  // namespace tarsk::core
