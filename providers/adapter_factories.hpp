#pragma once

// The constructor functions of the adapters the registry holds, one per
// provider type. Each is defined beside its adapter; the registry
// (registry.cpp) calls them in its fixed order. Each returns an adapter with
// its default HTTP client(s) (no proxy).

#include <memory>

#include "providers/adapter.hpp"

namespace tarsk::providers {

std::unique_ptr<ProviderAdapter> new_openai_adapter();            // "openai"
std::unique_ptr<ProviderAdapter> new_custom_openai_adapter();     // "custom"
std::unique_ptr<ProviderAdapter> new_openai_responses_adapter();  // "openai_responses"
std::unique_ptr<ProviderAdapter> new_deepseek_adapter();          // "deepseek"
std::unique_ptr<ProviderAdapter> new_xai_adapter();               // "xai"
std::unique_ptr<ProviderAdapter> new_glm_adapter();               // "glm"
std::unique_ptr<ProviderAdapter> new_siliconflow_adapter();       // "siliconflow"
std::unique_ptr<ProviderAdapter> new_anthropic_adapter();         // "anthropic"
std::unique_ptr<ProviderAdapter> new_gemini_adapter();            // "gemini"
std::unique_ptr<ProviderAdapter> new_bedrock_adapter();           // "bedrock", with retries
std::unique_ptr<ProviderAdapter> new_jina_adapter();              // "jina"
std::unique_ptr<ProviderAdapter> new_cohere_adapter();            // "cohere"
std::unique_ptr<ProviderAdapter> new_voyage_adapter();            // "voyage"

}  // namespace tarsk::providers
