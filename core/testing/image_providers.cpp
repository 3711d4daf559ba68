/*
 * Builds the provider, key and model records an image test needs: add_image_provider returns the
 * id that save_image_model then takes as provider_id. The first step that fails passes its error
 * on, and the later steps are not run.
 */
#include "core/testing/image_providers.hpp"

#include <nlohmann/json.hpp>

#include "base/json/value.hpp"
#include "core/repo/provider/provider_inputs.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/types/model.hpp"

namespace tarsk::core::image_testing {

Result<std::string> add_image_provider(const DbPool& pool, const MasterKey& master_key,
                                       ProviderType type, const std::string& api_host,
                                       const std::string& secret) {
  CreateProviderInput provider;
  provider.name = "Images";
  provider.provider_type = type;
  provider.api_host = api_host;
  provider.enabled = true;
  auto created = create_provider_record(pool, provider);
  if (!created) return std::unexpected(created.error());
  auto sealed = encrypt_secret(secret, master_key);
  if (!sealed) return std::unexpected(sealed.error());
  // The record needs the id made above and gets the secret in sealed form; the last argument stays
  // "sk-..." whatever the secret is.
  if (auto key = add_provider_key_record(pool, created->id, *sealed, "sk-..."); !key) {
    return std::unexpected(key.error());
  }
  return created->id;
}

Result<void> save_image_model(const DbPool& pool, const std::string& provider_id,
                              const std::string& model_id,
                              const nlohmann::ordered_json& image_config) {
  Model model;
  model.model_id = model_id;
  model.name = model_id;
  model.model_type = ModelType::Image;
  model.enabled = true;
  model.image_config = base::json::JsonBox(image_config);
  auto saved = save_provider_models(pool, provider_id, {model});
  // Only the error is passed on; what a successful save returns is dropped, so success is an empty
  // Result.
  if (!saved) return std::unexpected(saved.error());
  return {};
}

}  // namespace tarsk::core::image_testing
