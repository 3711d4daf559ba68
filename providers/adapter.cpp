#include "providers/adapter.hpp"

#include <nlohmann/json.hpp>

namespace tarsk::providers {

core::CoreError rerank_not_supported_error() {
  return core::CoreError::provider("Rerank is not supported by this provider");
}

core::Result<RerankResponse> ProviderAdapter::rerank(const ProviderRequestContext& /*ctx*/,
                                                     RerankRequest /*request*/) const {
  return std::unexpected(rerank_not_supported_error());
}

core::Result<bool> ProviderAdapter::validate_key(const ProviderRequestContext& ctx) const {
  auto models = list_models(ctx);
  if (!models) return std::unexpected(std::move(models).error());
  return true;
}

core::Result<void> ProviderAdapter::start_chat(const ProviderRequestContext& /*ctx*/,
                                               core::ChatRequest /*request*/,
                                               const ClientLimits& /*limits*/, ChatCall& /*call*/,
                                               ChatCallHandler /*handler*/) const {
  return std::unexpected(
      core::CoreError::provider("Chat calls on the push face are not supported by this provider"));
}

nlohmann::ordered_json image_url_object(std::string_view url) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["url"] = std::string(url);
  return object;
}

}  // namespace tarsk::providers
