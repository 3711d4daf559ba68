#pragma once

// OpenAI (provider type "openai") and user-defined OpenAI-compatible
// endpoints (provider type "custom", also the type an unknown stored type
// reads as). Both are the OpenAI-style engine with the label "OpenAI API"
// and the OpenAI request variant; they differ only in their registry key.
// A custom provider has no built-in base: without a base URL its requests
// are refused ("Base URL is required") rather than sent, with its key, to
// OpenAI.

#include "providers/vendors/openai_style_adapter.hpp"

namespace tarsk::providers {

class OpenAiAdapter final : public OpenAiStyleAdapter {
 public:
  explicit OpenAiAdapter(HttpClient client = {})
      : OpenAiStyleAdapter(OpenAiVendor::OpenAi, std::move(client)) {}
};

class CustomOpenAiAdapter final : public OpenAiStyleAdapter {
 public:
  explicit CustomOpenAiAdapter(HttpClient client = {})
      : OpenAiStyleAdapter(OpenAiVendor::Custom, std::move(client)) {}
};

}  // namespace tarsk::providers
