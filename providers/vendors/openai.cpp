/*
 * Builds the OpenAI and custom endpoint adapters, which differ in the vendor value their
 * constructors pass on.
 */
#include "providers/vendors/openai.hpp"

#include "providers/adapter_factories.hpp"

namespace tarsk::providers {

std::unique_ptr<ProviderAdapter> new_openai_adapter() { return std::make_unique<OpenAiAdapter>(); }

std::unique_ptr<ProviderAdapter> new_custom_openai_adapter() {
  return std::make_unique<CustomOpenAiAdapter>();
}

}  // namespace tarsk::providers
