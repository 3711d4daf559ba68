#pragma once

// SiliconFlow (provider type "siliconflow"): the OpenAI-style engine with
// the label "SiliconFlow API" and the SiliconFlow request variant
// ("enable_thinking", "thinking_budget"), plus a rerank of its own and image
// models folded into the listing. A failing image discovery is logged under
// tarsk_providers::siliconflow and never fails the listing.

#include <string>
#include <vector>

#include "core/types/model.hpp"
#include "providers/vendors/openai_style_adapter.hpp"

namespace tarsk::providers {

// {"model", "query", "documents", "top_n", "return_documents": false}.
std::string siliconflow_rerank_body(const RerankRequest& request);

class SiliconFlowAdapter final : public OpenAiStyleAdapter {
 public:
  // `client` serves the shared engine; `own_client` the rerank and the
  // image-model discovery.
  explicit SiliconFlowAdapter(HttpClient client = {}, HttpClient own_client = {})
      : OpenAiStyleAdapter(OpenAiVendor::SiliconFlow, std::move(client)),
        own_client_(std::move(own_client)) {}

  core::Result<std::vector<core::Model>> list_models(
      const ProviderRequestContext& ctx) const override;
  // POST {base}/rerank (the base as it is). The results come back as the
  // service sends them, neither sorted nor cut to top_n.
  core::Result<RerankResponse> rerank(const ProviderRequestContext& ctx,
                                      RerankRequest request) const override;

  // GET {base}/models?type=image (trailing "/" of the base removed).
  core::Result<std::vector<core::Model>> discover_image_models(
      const ProviderRequestContext& ctx) const;

 private:
  HttpClient own_client_;
};

}  // namespace tarsk::providers
