/*
 * Builds the DeepSeek adapter behind the ProviderAdapter interface, using a default HttpClient.
 */
#include "providers/vendors/deepseek.hpp"

#include "providers/adapter_factories.hpp"

namespace tarsk::providers {

std::unique_ptr<ProviderAdapter> new_deepseek_adapter() {
  return std::make_unique<DeepSeekAdapter>();
}

}  // namespace tarsk::providers
