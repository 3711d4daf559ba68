#pragma once

// The image adapter interface and its registry: how image generation and
// editing reach outside services, one wire dialect per adapter id:
//
//   openai_images       OpenAI images API (also the default)
//   xai_images          xAI images API
//   glm_images          Zhipu GLM images API
//   siliconflow_images  SiliconFlow images API
//   gemini_images       Google Gemini (generateContent, Imagen's predict,
//                       the Interactions API)
//   generic_json        any JSON service described by the configuration's
//                       GenericImageMapping (config.hpp)
//
// There is one adapter class: an adapter holds only its id, and every
// difference between the six is a decision keyed on that id (profile lookup,
// validation, request building, authentication, response decoding).
// Adapters are immutable and shared (`std::shared_ptr<const ImageAdapter>`)
// between the registry that made them and every target that uses them.
//
// The drawing jobs choose and use an adapter so:
//
//   const ImageAdapterRegistry registry = build_image_adapter_registry();  // per call
//   auto adapter = infer_image_adapter_id(registry, provider.provider_type, model.model_id,
//                                         config, provider.api_host);
//   if (!adapter) return "The selected image adapter is unavailable";  // caller's words
//   auto target = resolve_image_operation_target(std::move(ctx), std::move(provider), model,
//                                                std::move(key_id), adapter, std::move(config),
//                                                ImageOperation::Edit);
//   TRY(target->adapter->validate(request, request.images.size(), target->config));
//   auto result = target->adapter->generate(target->context, std::move(request), target->config);
//
// A job stored earlier looks its adapter up by the stored id
// (`registry.get(id)`) instead of inferring it again.

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types/provider_config.hpp"
#include "core/types/provider_type.hpp"
#include "providers/adapter.hpp"
#include "providers/image_adapters/config.hpp"
#include "providers/image_adapters/descriptor.hpp"
#include "providers/image_adapters/records.hpp"

namespace tarsk::providers {

// The six adapter ids (exact, case-sensitive), in registry order.
inline constexpr std::string_view kOpenAiImagesAdapterId = "openai_images";
inline constexpr std::string_view kXaiImagesAdapterId = "xai_images";
inline constexpr std::string_view kGlmImagesAdapterId = "glm_images";
inline constexpr std::string_view kSiliconFlowImagesAdapterId = "siliconflow_images";
inline constexpr std::string_view kGeminiImagesAdapterId = "gemini_images";
inline constexpr std::string_view kGenericJsonAdapterId = "generic_json";
inline constexpr std::array<std::string_view, 6> kImageAdapterIds = {
    kOpenAiImagesAdapterId,      kXaiImagesAdapterId,    kGlmImagesAdapterId,
    kSiliconFlowImagesAdapterId, kGeminiImagesAdapterId, kGenericJsonAdapterId};

// The host of xAI's public API (the host of Google's Generative Language
// API is kGoogleGenerativeLanguageHost, config.hpp).
inline constexpr std::string_view kXaiApiHost = "api.x.ai";

class ImageAdapterRegistry;

// The interface, six operations in this order. The first three are
// synchronous and pure. The last three do network work and block the
// calling thread (run them on a worker); requesting `ctx.stop` abandons the
// HTTP exchange. Errors of validation, submission, polling and cancelling
// are `CoreError` values; a provider error's text never holds the API key
// (every occurrence reads "[REDACTED]").
class ImageAdapter {
 public:
  // 1. The id the registry holds the adapter under (static text).
  std::string_view adapter_id() const { return id_; }

  // 2. What the model supports through this adapter: the descriptor of
  // lookup_image_model_profile (profiles.hpp) for this adapter id, model id
  // and configuration (override, named profile, built-in profile or the
  // fallback with its warning; operation overrides applied).
  ImageModelDescriptor descriptor(std::string_view model_id,
                                  const ImageAdapterConfig& config) const;

  // 3. Checks the request against the model's descriptor and the vendor's
  // rules: operation, batch size against `n`, the number of reference
  // images, parameters. Defined with the request validation.
  core::Result<void> validate(const ImageRequest& request, std::size_t reference_image_count,
                              const ImageAdapterConfig& config) const;

  // 4. Submits the request, whatever its operation (generate, edit,
  // mask_edit), and decodes the answer: the images, or for generic_json a
  // remote task. Validates first. Defined with the request transport.
  core::Result<ImageResult> generate(const ProviderRequestContext& ctx, ImageRequest request,
                                     const ImageAdapterConfig& config) const;

  // 5. Asks the service once for the state of the remote task `task_id`.
  // Defined with the response decoding.
  core::Result<ImageResult> poll(const ProviderRequestContext& ctx, std::string_view task_id,
                                 const ImageAdapterConfig& config) const;

  // 6. Asks the service to cancel the remote task `task_id`; succeeds
  // without any request when the configuration has no `cancel_endpoint`.
  // Defined with the response decoding.
  core::Result<void> cancel(const ProviderRequestContext& ctx, std::string_view task_id,
                            const ImageAdapterConfig& config) const;

 private:
  friend ImageAdapterRegistry build_image_adapter_registry();
  explicit ImageAdapter(std::string_view id) : id_(id) {}

  std::string_view id_;  // one of kImageAdapterIds
};

using ImageAdapterHandle = std::shared_ptr<const ImageAdapter>;

// The six adapters by id. Each caller builds its own when it needs one
// (build_image_adapter_registry); nothing caches it.
class ImageAdapterRegistry {
 public:
  // The adapter under exactly `id`, or null.
  ImageAdapterHandle get(std::string_view id) const;
  // In insertion order.
  const std::vector<ImageAdapterHandle>& adapters() const { return adapters_; }

 private:
  friend ImageAdapterRegistry build_image_adapter_registry();
  ImageAdapterRegistry() = default;

  std::vector<ImageAdapterHandle> adapters_;
};

// A new registry holding the six adapters, inserted in the order of
// kImageAdapterIds.
ImageAdapterRegistry build_image_adapter_registry();

// The adapter id for a model, first rule that applies:
//   1. the configuration's `adapter_id` when present and not empty, as
//      written (no trimming, no case change);
//   2. generic_json when the configuration's mapping is set
//      (GenericImageMapping::is_set);
//   3. xai_images when the model id, trimmed and ASCII-lower-cased, starts
//      with "grok-imagine" or "grok-image";
//   4. xai_images when the lower-cased host contains kXaiApiHost;
//   5. gemini_images when the lower-cased host contains
//      kGoogleGenerativeLanguageHost and the lower-cased (untrimmed) model
//      id contains both "gemini" and "image", starts with "imagen-", or
//      contains "nano-banana";
//   6. by provider type: xai, glm, siliconflow and gemini to their own
//      adapter, every other type to openai_images.
// `host` is the provider's `api_host` as stored.
std::string choose_image_adapter_id(core::ProviderType provider_type, std::string_view model_id,
                                    const ImageAdapterConfig& config, std::string_view host);

// The registry's adapter under choose_image_adapter_id, or null when it holds
// none under that id (an unknown configured id: there is no fallback to
// inference). The caller reports the missing adapter in its own words.
ImageAdapterHandle infer_image_adapter_id(const ImageAdapterRegistry& registry,
                                          core::ProviderType provider_type,
                                          std::string_view model_id,
                                          const ImageAdapterConfig& config, std::string_view host);

// Everything one job needs once its operation is known to be supported. Owns
// copies of all its parts; the adapter is shared with the registry it came
// from. The context holds the decrypted key: it is kept in memory only.
struct ImageOperationTarget {
  // The request context the adapter's calls receive (decrypted active key,
  // base URL, proxy, custom headers).
  ProviderRequestContext context;
  core::ProviderConfig provider;
  // The id of the provider key in use.
  std::string key_id;
  // The completed configuration (a job start may fill further endpoints).
  ImageAdapterConfig config;
  std::string model_id;
  // The adapter's descriptor for this model and configuration; its
  // operations hold the requested one.
  ImageModelDescriptor descriptor;
  ImageAdapterHandle adapter;
};

// Asks the adapter for the model's descriptor (with `model.model_id` and
// `config`) and, when its operations hold `operation`, builds the target
// from the inputs, which move into it. Otherwise the text: the adapter's id
// followed by " does not support the requested image operation".
std::expected<ImageOperationTarget, std::string> resolve_image_operation_target(
    ProviderRequestContext context, core::ProviderConfig provider, const core::Model& model,
    std::string key_id, ImageAdapterHandle adapter, ImageAdapterConfig config,
    ImageOperation operation);

}  // namespace tarsk::providers
