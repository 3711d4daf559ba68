#pragma once

// How a drawing job reaches its image service: the provider, model and
// active key it names turned into the request context an image adapter
// needs, the adapter chosen and checked against the job's operation, and
// the copy of the adapter configuration a job keeps (its snapshot) so that
// it can be polled, cancelled or resumed later with the configuration it
// started with.
//
//   // A new job:
//   auto target = resolve_new_drawing_adapter(*state, provider_id, model_id,
//                                             providers::ImageOperation::Generate);
//   if (!target) return std::unexpected(CommandError(target.error()));
//   std::string snapshot = serialize_adapter_config_snapshot(target->config);
//   // store snapshot and target->adapter->adapter_id() with the job
//
//   // A stored job:
//   auto config = parse_adapter_config_snapshot(row.adapter_config_snapshot);
//   auto target = resolve_drawing_adapter(*state, *config, row.adapter_id, row.provider_id,
//                                         row.model_id, operation);
//
// Every resolution reads the provider, model, key and settings afresh and
// builds its own adapter registry; nothing is cached and nothing is written.
// The key is always the provider's active key at the moment of resolution.
// The decrypted key lives only in the context and in the target holding it.
// Errors are the texts the drawing commands answer as they stand.

#include <expected>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"
#include "core/types/model.hpp"
#include "core/types/provider_config.hpp"
#include "providers/adapter.hpp"
#include "providers/image_adapters/config.hpp"
#include "providers/image_adapters/descriptor.hpp"
#include "providers/image_adapters/registry.hpp"

namespace tarsk::app {

// The resolved target of one drawing job (provider, key, model, adapter,
// configuration and descriptor).
using ResolvedImageTarget = providers::ImageOperationTarget;

// What load_drawing_provider_key finds.
struct DrawingProviderKey {
  core::ProviderConfig provider;
  core::Model model;
  // The decrypted active key and its id, the provider's id, its base URL
  // (provider_base_url of api_host and type), api_path, aws_region, the
  // proxy of its own setting and the application settings, and its custom
  // headers (none when they do not read as an object of texts).
  providers::ProviderRequestContext context;
  std::string key_id;
};

// The steps, first failure ends with its text:
//   1. ensure_builtin_provider (a built-in template not yet stored is stored
//      now); its error's display text;
//   2. get_provider; its error's display text;
//   3. "Provider is disabled";
//   4. "AWS Bedrock image generation is not supported" (before the model is
//      looked up);
//   5. get_provider_model, any failure: "The selected image model does not
//      belong to this provider";
//   6. a model not enabled, not an Image model or of another provider: "The
//      selected model is disabled or is not an Image model";
//   7. get_active_provider_key, any failure: "Please configure an active API
//      key first";
//   8. decrypt_secret; its error's display text;
//   9-12. the settings (the defaults when they cannot be read) and the
//      request context from them.
std::expected<DrawingProviderKey, std::string> load_drawing_provider_key(
    const AppState& state, std::string_view provider_id, std::string_view model_id);

// A new job: load_drawing_provider_key, the model's configuration
// (parse_image_adapter_config, its "Invalid image adapter configuration: …"
// text), normalised for the provider's type and host; with no `endpoint`, a
// provider `api_path` containing "images" (case-sensitive) becomes it; the
// adapter inferred in a fresh registry ("The selected image adapter is
// unavailable" without one); then the operation checked against the
// adapter's descriptor ("{adapter_id} does not support the requested image
// operation").
std::expected<ResolvedImageTarget, std::string> resolve_new_drawing_adapter(
    const AppState& state, std::string_view provider_id, std::string_view model_id,
    providers::ImageOperation operation);

// A stored job: load_drawing_provider_key, the saved configuration
// normalised with the provider's current type and host (the api_path rule is
// already in it), the saved adapter id looked up exactly in a fresh registry
// ("The saved image adapter is no longer available"; never inferred again),
// then the operation checked as for a new job.
std::expected<ResolvedImageTarget, std::string> resolve_drawing_adapter(
    const AppState& state, providers::ImageAdapterConfig config, std::string_view adapter_id,
    std::string_view provider_id, std::string_view model_id, providers::ImageOperation operation);

// The text a job keeps of its configuration: the configuration's compact
// JSON form, all fifteen keys (config.hpp).
std::string serialize_adapter_config_snapshot(const providers::ImageAdapterConfig& config);

// Reads a snapshot back: keys in any order, unknown keys ignored, missing
// keys at their defaults; a repeated key, a wrong type, an unknown name,
// malformed JSON or anything but white space after the object fails. The
// callers treat any failure as an unreadable snapshot and never show its
// text.
std::expected<providers::ImageAdapterConfig, std::string> parse_adapter_config_snapshot(
    std::string_view text);

}  // namespace tarsk::app
