#pragma once

// Zhipu GLM (provider type "glm"): the OpenAI-style engine with the label
// "GLM API", the built-in base ending in "/api/paas/v4" and the GLM request
// variant (thinking as {"type", "clear_thinking"}).

#include "providers/vendors/openai_style_adapter.hpp"

namespace tarsk::providers {

class GlmAdapter final : public OpenAiStyleAdapter {
 public:
  explicit GlmAdapter(HttpClient client = {})
      : OpenAiStyleAdapter(OpenAiVendor::Glm, std::move(client)) {}
};

}  // namespace tarsk::providers
