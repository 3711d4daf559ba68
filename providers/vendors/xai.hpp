#pragma once

// xAI (provider type "xai"): the OpenAI-style engine with the label "xAI
// API" and the xAI request variant (a reasoning effort only for grok-4.3
// models). Its model listing also asks xAI for its image-generation models
// and folds them in as image models; a failing discovery is logged under
// tarsk_providers::xai and never fails the listing.

#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "core/types/model.hpp"
#include "providers/vendors/openai_style_adapter.hpp"

namespace tarsk::providers {

struct XaiImageModel {
  std::string id;
  std::vector<std::string> aliases;
  bool operator==(const XaiImageModel&) const = default;
};

struct XaiImageModelsResponse {
  std::vector<XaiImageModel> data;
  std::vector<XaiImageModel> models;
  bool operator==(const XaiImageModelsResponse&) const = default;
};

// The discovery reply: an object with optional `data` and `models` lists,
// or a bare list (read as `data`). The whole text must be one JSON value.
base::json::ReadResult<XaiImageModelsResponse> parse_xai_image_models(std::string_view body);

// One image model record per name: `data` then `models`, each model's id
// followed by its aliases.
std::vector<core::Model> xai_image_model_records(const ProviderRequestContext& ctx,
                                                 const XaiImageModelsResponse& reply);

// GET {base}/image-generation-models (trailing "/" of the base removed; the
// api_path override plays no part) on a client of its own for the
// context's proxy. Failures are Provider errors:
//   "xAI image model discovery failed: {client error}"
//   "xAI image model discovery failed ({status}): {body}"
//   "xAI image model discovery response was unreadable: {error}"
//   "xAI image model discovery response was invalid: {first 200 bytes}"
core::Result<std::vector<core::Model>> discover_xai_image_models(const ProviderRequestContext& ctx,
                                                                 const ClientLimits& limits = {});

class XaiAdapter final : public OpenAiStyleAdapter {
 public:
  explicit XaiAdapter(HttpClient client = {})
      : OpenAiStyleAdapter(OpenAiVendor::Xai, std::move(client)) {}

  // The shared listing (its failure fails the call), then the discovery.
  core::Result<std::vector<core::Model>> list_models(
      const ProviderRequestContext& ctx) const override;
};

}  // namespace tarsk::providers
