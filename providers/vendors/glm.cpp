/*
 * Builds the GLM adapter behind the ProviderAdapter interface, using a default HttpClient.
 */
#include "providers/vendors/glm.hpp"

#include "providers/adapter_factories.hpp"

namespace tarsk::providers {

std::unique_ptr<ProviderAdapter> new_glm_adapter() { return std::make_unique<GlmAdapter>(); }

}  // namespace tarsk::providers
