#pragma once

// DeepSeek (provider type "deepseek"): the OpenAI-style engine with the
// label "DeepSeek API", the built-in base ending in "/v1" and the DeepSeek
// request variant (efforts folded onto "high" and "max", a "thinking"
// switch, reasoning passed back beside tool calls).

#include "providers/vendors/openai_style_adapter.hpp"

namespace tarsk::providers {

class DeepSeekAdapter final : public OpenAiStyleAdapter {
 public:
  explicit DeepSeekAdapter(HttpClient client = {})
      : OpenAiStyleAdapter(OpenAiVendor::DeepSeek, std::move(client)) {}
};

}  // namespace tarsk::providers
