/*
 * Builds the adapters, picks one for a model and packs what a job needs to use it. Control runs
 * from choose_image_adapter_id, which yields only text, through infer_image_adapter_id, which
 * turns that text into a shared handle or null, to resolve_image_operation_target, which
 * dereferences the handle without testing it. Callers must therefore rule out null between the
 * last two steps.
 */
#include "providers/image_adapters/registry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/unicode.hpp"
#include "providers/image_adapters/profiles.hpp"

namespace tarsk::providers {

namespace {

bool has_part(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

ImageRequest::ImageRequest() : parameters(base::json::Json::object()) {}

ImageModelDescriptor ImageAdapter::descriptor(std::string_view model_id,
                                              const ImageAdapterConfig& config) const {
  return lookup_image_model_profile(id_, model_id, config).descriptor;
}

ImageAdapterHandle ImageAdapterRegistry::get(std::string_view id) const {
  for (const ImageAdapterHandle& adapter : adapters_) {
    if (adapter->adapter_id() == id) return adapter;
  }
  return nullptr;
}

ImageAdapterRegistry build_image_adapter_registry() {
  ImageAdapterRegistry registry;
  registry.adapters_.reserve(kImageAdapterIds.size());
  for (std::string_view id : kImageAdapterIds) {
    // ImageAdapter's constructor is private and open to this friend function, but not to
    // std::make_shared, hence the plain `new` handed straight to the handle. The adapter keeps
    // only a view of `id`, which stays valid because the constants view string literals.
    registry.adapters_.push_back(ImageAdapterHandle(new ImageAdapter(id)));
  }
  return registry;
}

std::string choose_image_adapter_id(core::ProviderType provider_type, std::string_view model_id,
                                    const ImageAdapterConfig& config, std::string_view host) {
  if (config.adapter_id && !config.adapter_id->empty()) return *config.adapter_id;
  if (config.mapping.is_set()) return std::string(kGenericJsonAdapterId);
  const std::string trimmed_id =
      base::unicode::ascii_lowercase(base::unicode::trim_white_space(model_id));
  if (trimmed_id.starts_with("grok-imagine") || trimmed_id.starts_with("grok-image")) {
    return std::string(kXaiImagesAdapterId);
  }
  const std::string lowered_host = base::unicode::ascii_lowercase(host);
  if (has_part(lowered_host, kXaiApiHost)) return std::string(kXaiImagesAdapterId);
  if (has_part(lowered_host, kGoogleGenerativeLanguageHost)) {
    // Lower-cased afresh from `model_id`, so a leading space still counts here: " imagen-4.0"
    // fails the prefix test. A model that matches nothing falls through to the provider type,
    // which sends "gemini-2.5-flash" to gemini_images for a gemini provider but to openai_images
    // for a custom one.
    const std::string id = base::unicode::ascii_lowercase(model_id);
    if ((has_part(id, "gemini") && has_part(id, "image")) || id.starts_with("imagen-") ||
        has_part(id, "nano-banana")) {
      return std::string(kGeminiImagesAdapterId);
    }
  }
  switch (provider_type) {
    case core::ProviderType::xai:
      return std::string(kXaiImagesAdapterId);
    case core::ProviderType::glm:
      return std::string(kGlmImagesAdapterId);
    case core::ProviderType::siliconflow:
      return std::string(kSiliconFlowImagesAdapterId);
    case core::ProviderType::gemini:
      return std::string(kGeminiImagesAdapterId);
    default:
      return std::string(kOpenAiImagesAdapterId);
  }
}

ImageAdapterHandle infer_image_adapter_id(const ImageAdapterRegistry& registry,
                                          core::ProviderType provider_type,
                                          std::string_view model_id,
                                          const ImageAdapterConfig& config, std::string_view host) {
  return registry.get(choose_image_adapter_id(provider_type, model_id, config, host));
}

std::expected<ImageOperationTarget, std::string> resolve_image_operation_target(
    ProviderRequestContext context, core::ProviderConfig provider, const core::Model& model,
    std::string key_id, ImageAdapterHandle adapter, ImageAdapterConfig config,
    ImageOperation operation) {
  // Must come before the return below, which moves `config` away.
  ImageModelDescriptor descriptor = adapter->descriptor(model.model_id, config);
  const auto& operations = descriptor.operations;
  if (std::find(operations.begin(), operations.end(), operation) == operations.end()) {
    return std::unexpected(std::string(adapter->adapter_id()) +
                           " does not support the requested image operation");
  }
  // The values follow the field order of ImageOperationTarget, so a field added or moved there
  // needs the same change here. `model` is a const reference, so its id is copied while the
  // by-value inputs move.
  return ImageOperationTarget{std::move(context), std::move(provider), std::move(key_id),
                              std::move(config),  model.model_id,      std::move(descriptor),
                              std::move(adapter)};
}

}  // namespace tarsk::providers
