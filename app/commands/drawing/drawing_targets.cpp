/*
 * Sorts the image models of the configured providers into those offered for drawing and text
 * reasons for the others, then writes that result as JSON. list_drawing_targets builds one adapter
 * registry per call and passes each Image model of an enabled provider to drawing_target_of, where
 * every refusal is the same empty optional. The caller turns that into one shared reason text, so
 * the exact cause is not reported. No state is kept here between calls.
 */
#include "app/commands/drawing/drawing_targets.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/repo/provider/provider_listing.hpp"
#include "providers/image_adapters/config.hpp"
#include "providers/image_adapters/registry.hpp"

namespace tarsk::app {

namespace {

// The model's adapter and descriptor when it can be offered for drawing.
std::optional<DrawingTarget> drawing_target_of(const providers::ImageAdapterRegistry& registry,
                                               const core::ProviderConfig& provider,
                                               const core::Model& model) {
  if (!model.enabled || model.provider_id != provider.id) return std::nullopt;
  auto config = providers::parse_image_adapter_config(model);
  if (!config) return std::nullopt;
  // The adapter is chosen from provider type, model id, configuration and host together; an empty
  // handle means that none fits.
  const providers::ImageAdapterHandle adapter = providers::infer_image_adapter_id(
      registry, provider.provider_type, model.model_id, *config, provider.api_host);
  if (!adapter) return std::nullopt;
  providers::ImageModelDescriptor descriptor = adapter->descriptor(model.model_id, *config);
  if (descriptor.operations.empty()) return std::nullopt;
  // adapter_id is copied into a string of its own, because the registry lives only until
  // list_drawing_targets returns.
  return DrawingTarget{provider.id,
                       provider.name,
                       model.model_id,
                       model.name,
                       std::string(adapter->adapter_id()),
                       std::move(descriptor)};
}

}  // namespace

std::expected<DrawingTargetList, std::string> list_drawing_targets(const AppState& state) {
  auto providers_list = core::list_provider_configs(state.db);
  if (!providers_list) return std::unexpected(providers_list.error().display());
  const providers::ImageAdapterRegistry registry = providers::build_image_adapter_registry();
  DrawingTargetList list;
  for (const core::ProviderConfig& provider : *providers_list) {
    // A disabled provider adds one reason however many models it has: three image models under it
    // still give one line, while three refused models under an enabled provider give three.
    if (!provider.enabled) {
      list.unavailable_reasons.push_back(provider.name + ": provider is disabled");
      continue;
    }
    for (const core::Model& model : provider.models) {
      if (model.model_type != core::ModelType::Image) continue;
      if (auto target = drawing_target_of(registry, provider, model)) {
        list.targets.push_back(std::move(*target));
      } else {
        list.unavailable_reasons.push_back(provider.name + " / " + model.name +
                                           ": model is disabled or its image adapter is "
                                           "unavailable");
      }
    }
  }
  return list;
}

nlohmann::ordered_json drawing_target_list_json(const DrawingTargetList& list) {
  using Json = nlohmann::ordered_json;
  // Starting from an explicit array keeps an empty list as [] in the answer; a default-made value
  // would be null. The ordered JSON type keeps keys as inserted, so the assignments below fix the
  // order the reader sees.
  Json targets = Json::array();
  for (const DrawingTarget& target : list.targets) {
    Json entry = Json::object();
    entry["provider_id"] = target.provider_id;
    entry["provider_name"] = target.provider_name;
    entry["model_id"] = target.model_id;
    entry["model_name"] = target.model_name;
    entry["adapter_id"] = target.adapter_id;
    entry["descriptor"] = providers::image_model_descriptor_json(target.descriptor);
    targets.push_back(std::move(entry));
  }
  Json reasons = Json::array();
  for (const std::string& reason : list.unavailable_reasons) reasons.push_back(reason);
  Json out = Json::object();
  out["targets"] = std::move(targets);
  out["unavailable_reasons"] = std::move(reasons);
  return out;
}

}  // namespace tarsk::app
