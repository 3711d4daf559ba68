#pragma once

// The provider and model pairs the interface offers for drawing, and why
// every other image model is not offered.
//
//   list_drawing_targets -> {"targets": [DrawingTarget…], "unavailable_reasons": [text…]}
//
// A DrawingTarget, keys in this order: provider_id, provider_name, model_id,
// model_name, adapter_id, descriptor (the image model descriptor as
// image_adapters/descriptor.hpp writes it).
//
// The walk follows list_provider_configs (stored providers and built-in
// templates not yet stored). A disabled provider gives the reason
// "{name}: provider is disabled" and its models are not looked at. In an
// enabled provider, a model that is not an Image model is passed over
// silently; an Image model is a target when, in this order, it is enabled,
// belongs to the provider, its image adapter configuration reads, an adapter
// is found for it, and that adapter's descriptor offers at least one
// operation; otherwise the reason is
// "{provider name} / {model name}: model is disabled or its image adapter is unavailable".
// The configuration is used as read (neither normalised nor completed), and
// no key, provider type or operation is checked: a listed target can still
// be refused when a job starts. Only a failure to read the provider list
// fails the command (its display text).

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/state/app_state.hpp"
#include "providers/image_adapters/descriptor.hpp"

namespace tarsk::app {

struct DrawingTarget {
  std::string provider_id;
  std::string provider_name;
  std::string model_id;
  std::string model_name;
  std::string adapter_id;
  providers::ImageModelDescriptor descriptor;
};

struct DrawingTargetList {
  std::vector<DrawingTarget> targets;
  std::vector<std::string> unavailable_reasons;
};

std::expected<DrawingTargetList, std::string> list_drawing_targets(const AppState& state);

nlohmann::ordered_json drawing_target_list_json(const DrawingTargetList& list);

}  // namespace tarsk::app
