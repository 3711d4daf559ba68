#pragma once

// The model record a provider gets from a preset model of a built-in
// template.

#include <string>

#include "core/repo/provider/builtin_templates.hpp"
#include "core/types/model.hpp"

namespace tarsk::core {

// The model record of `preset` under the provider `provider_id`: identity,
// group, enabled flag, capabilities and overrides copied; the type copied, or
// when the preset names none, the type `infer_model_type` gives for the model
// id and an empty name (the capabilities it infers are not used); no context
// window, output limit, image configuration, metadata state, aliases or icon.
Model preset_model_record(const PresetModel& preset, const std::string& provider_id);

}  // namespace tarsk::core
