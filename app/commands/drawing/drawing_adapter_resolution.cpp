/*
 * Turns the provider and model ids of a drawing job into a target that an image adapter can work
 * with. Both resolvers begin with load_drawing_provider_key, which does the database reads and
 * refusals, and both end in resolve_image_operation_target, which checks the operation. Between
 * the two, a new job parses the model's configuration and infers an adapter, while a stored job
 * brings its own configuration and adapter id. The loaded parts are moved along this path, so
 * their order of use matters.
 */
#include "app/commands/drawing/drawing_adapter_resolution.hpp"

#include <utility>

#include "core/crypto.hpp"
#include "core/repo/provider/provider_listing.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "providers/request_context.hpp"

namespace tarsk::app {

std::expected<DrawingProviderKey, std::string> load_drawing_provider_key(
    const AppState& state, std::string_view provider_id, std::string_view model_id) {
  const core::DbPool& db = state.db;
  // The look-ups below go by the id returned here, not by provider_id, which may name a built-in
  // template.
  auto stored_id = core::ensure_builtin_provider(db, provider_id);
  if (!stored_id) return std::unexpected(stored_id.error().display());
  auto provider = core::get_provider(db, *stored_id);
  if (!provider) return std::unexpected(provider.error().display());
  if (!provider->enabled) return std::unexpected("Provider is disabled");
  if (provider->provider_type == core::ProviderType::bedrock) {
    return std::unexpected("AWS Bedrock image generation is not supported");
  }
  auto model = core::get_provider_model(db, *stored_id, model_id);
  if (!model) return std::unexpected("The selected image model does not belong to this provider");
  if (!model->enabled || model->model_type != core::ModelType::Image ||
      model->provider_id != provider->id) {
    return std::unexpected("The selected model is disabled or is not an Image model");
  }
  auto key = core::get_active_provider_key(db, *stored_id);
  if (!key) return std::unexpected("Please configure an active API key first");
  auto secret = core::decrypt_secret(key->key_encrypted, state.master_key);
  if (!secret) return std::unexpected(secret.error().display());

  const core::AppSettings settings = core::load_settings_or_default(db);
  DrawingProviderKey found;
  // Has to come before the provider is moved into found below, since the context is built from it.
  found.context =
      providers::build_provider_request_context(*provider, std::move(*secret), key->id, settings);
  found.key_id = key->id;
  found.provider = std::move(*provider);
  found.model = std::move(*model);
  return found;
}

std::expected<ResolvedImageTarget, std::string> resolve_new_drawing_adapter(
    const AppState& state, std::string_view provider_id, std::string_view model_id,
    providers::ImageOperation operation) {
  auto found = load_drawing_provider_key(state, provider_id, model_id);
  if (!found) return std::unexpected(std::move(found).error());
  auto config = providers::parse_image_adapter_config(found->model);
  if (!config) return std::unexpected(std::move(config).error());
  const core::ProviderConfig& provider = found->provider;
  // Done before the adapter is inferred, so that the choice is made on the normalised
  // configuration.
  providers::normalize_image_adapter_config(*config, provider.provider_type, provider.api_host);
  // With no endpoint configured, an api_path of "/v1/images/generations" becomes the endpoint,
  // while a configured "/mine" stays. The result ends up in the job's snapshot, so a later change
  // of the provider's api_path does not redirect a job already started.
  if (!config->endpoint && provider.api_path &&
      provider.api_path->find("images") != std::string::npos) {
    config->endpoint = provider.api_path;
  }
  // The registry ends with this function but the handle leaves inside the target, so a handle must
  // keep its adapter alive without the registry.
  const providers::ImageAdapterRegistry registry = providers::build_image_adapter_registry();
  providers::ImageAdapterHandle adapter = providers::infer_image_adapter_id(
      registry, provider.provider_type, found->model.model_id, *config, provider.api_host);
  if (!adapter) return std::unexpected("The selected image adapter is unavailable");
  // `provider` refers into found, so it must not be read once found->provider is moved here.
  return providers::resolve_image_operation_target(
      std::move(found->context), std::move(found->provider), found->model, std::move(found->key_id),
      std::move(adapter), std::move(*config), operation);
}

std::expected<ResolvedImageTarget, std::string> resolve_drawing_adapter(
    const AppState& state, providers::ImageAdapterConfig config, std::string_view adapter_id,
    std::string_view provider_id, std::string_view model_id, providers::ImageOperation operation) {
  auto found = load_drawing_provider_key(state, provider_id, model_id);
  if (!found) return std::unexpected(std::move(found).error());
  providers::normalize_image_adapter_config(config, found->provider.provider_type,
                                            found->provider.api_host);
  const providers::ImageAdapterRegistry registry = providers::build_image_adapter_registry();
  // Only the adapter_id argument decides. An adapter_id inside the configuration is not consulted,
  // and a saved job whose adapter has left the registry fails instead of switching to another.
  providers::ImageAdapterHandle adapter = registry.get(adapter_id);
  if (!adapter) return std::unexpected("The saved image adapter is no longer available");
  return providers::resolve_image_operation_target(
      std::move(found->context), std::move(found->provider), found->model, std::move(found->key_id),
      std::move(adapter), std::move(config), operation);
}

std::string serialize_adapter_config_snapshot(const providers::ImageAdapterConfig& config) {
  return providers::image_adapter_config_text(config);
}

std::expected<providers::ImageAdapterConfig, std::string> parse_adapter_config_snapshot(
    std::string_view text) {
  return providers::parse_image_adapter_config_text(text);
}

}  // namespace tarsk::app
