#pragma once

// Fills a model's automatic metadata from the model catalogue: its type, its
// capability list, its context window and output limit, and the request
// overrides `no_system_role`, `omit_sampling_params` and `reasoning_options`,
// recording for each of these seven fields where its value came from in the
// model's `ModelMetadataState`. Preference: the matching catalogue entry,
// then what the provider supplied, then the name heuristics, then defaults;
// fields the user owns in a previous version of the model are carried over.
//
// Pure transformations of the values passed in; nothing here fails, stores
// or logs.
//
//   auto key = match_catalog_provider(provider.provider_type, provider.builtin_id,
//                                     provider.api_host);
//   RemoteModelCandidate c = infer_metadata_from_catalog(remote, stored, *catalog.entries,
//                                                        key, /*automatic_only=*/false);

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "core/model_catalog/catalog_entry.hpp"
#include "core/model_catalog/catalog_service.hpp"
#include "core/types/model.hpp"
#include "core/types/provider_config.hpp"
#include "core/types/provider_type.hpp"

namespace tarsk::core {

// How a proposed model relates to a provider's remote list.
enum class RemoteModelStatus { synced, local_only, remote_only, unsupported };
// "synced", "local-only", "remote-only", "unsupported".
std::string_view as_str(RemoteModelStatus status);

// One metadata field that a proposal changes.
// JSON form: {"field":…,"previous":…,"proposed":…,"source":…}.
struct MetadataChange {
  // "model_type", "capabilities", "context_window" or "max_output_tokens".
  std::string field;
  base::json::JsonBox previous;
  base::json::JsonBox proposed;
  // The source of the proposed value.
  ModelMetadataSource source = ModelMetadataSource::Default;

  nlohmann::ordered_json to_json() const;
  bool operator==(const MetadataChange&) const = default;
};

// The result of one inference.
// JSON form, in this order: proposed_model, status, catalog_mode,
// inference_source, changes, unsupported_reason; absent values as null.
struct RemoteModelCandidate {
  Model proposed_model;
  RemoteModelStatus status = RemoteModelStatus::remote_only;
  // The mode of the matched catalogue entry, supported or not.
  std::optional<std::string> catalog_mode;
  // Catalog when an entry matched; otherwise the source of the model type.
  ModelMetadataSource inference_source = ModelMetadataSource::Default;
  std::vector<MetadataChange> changes;
  std::optional<std::string> unsupported_reason;

  nlohmann::ordered_json to_json() const;
};

// "default", "none", "low", "medium", "high", "xhigh", "max".
inline constexpr std::array<std::string_view, 7> kAllReasoningLevels = {
    "default", "none", "low", "medium", "high", "xhigh", "max"};
std::vector<std::string> all_reasoning_levels();

// The host of the OpenRouter service; its subdomains count too.
inline constexpr std::string_view kOpenRouterDomain = "openrouter.ai";

// The catalogue provider key a provider's models are filed under, or none:
// an `api_host` on the OpenRouter domain gives "openrouter"; then the
// built-in id decides when it is a listed one ("siliconflow" and "newapi"
// giving none); then the provider type.
std::optional<std::string_view> match_catalog_provider(ProviderType type,
                                                       const std::optional<std::string>& builtin_id,
                                                       std::string_view api_host);

// The inference for one model, with an optional previous version of it (the
// stored model of the same id) whose user-owned fields are kept unless
// `automatic_only`. Never fails.
RemoteModelCandidate infer_metadata_from_catalog(Model model, const std::optional<Model>& previous,
                                                 const CatalogEntries& entries,
                                                 std::optional<std::string_view> provider_key,
                                                 bool automatic_only);

// Clears every automatic value whose recorded source is not the provider
// (with no recorded state, all of them): the type becomes Chat, the
// capabilities the type's defaults, the limits and the derived parameter
// overrides none.
void reset_automatic_values(Model& model);

// The entry point for a stored model: with `automatic_only`, first resets
// every automatic value the provider does not own, then infers under the
// provider's catalogue key without a previous version.
RemoteModelCandidate apply_automatic_metadata(const ProviderConfig& provider, Model model,
                                              ResolvedCatalog catalog, bool automatic_only);

// Removes every occurrence of `capability` (the others keep their order)
// and, when `on`, appends it once at the end.
void set_capability(std::vector<ModelCapability>& capabilities, ModelCapability capability,
                    bool on);

// Chat: TextChat alone; every other type: none.
std::vector<ModelCapability> default_capabilities(ModelType type);

// The compared JSON values: the type's name ("Chat"), the capability names
// in list order.
nlohmann::ordered_json model_type_value(ModelType type);
nlohmann::ordered_json capability_list_value(const std::vector<ModelCapability>& capabilities);

// The change of one field, or none when the two values are equal as JSON.
// The source is the proposed model's recorded source of the field (for
// "model_type", "capabilities", "context_window", "max_output_tokens"), else
// default.
std::optional<MetadataChange> metadata_field_change(std::string_view field,
                                                    const nlohmann::ordered_json& previous,
                                                    const nlohmann::ordered_json& proposed,
                                                    const Model& proposed_model);

// The changes of model_type, capabilities, context_window and
// max_output_tokens, in this order.
std::vector<MetadataChange> metadata_changes(const Model& previous, const Model& proposed);

}  // namespace tarsk::core
