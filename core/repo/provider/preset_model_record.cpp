/*
 * Turns a template preset into a model owned by the given provider, so a provider listed unsaved
 * and one stored from the same template get their models by the same rule.
 */
#include "core/repo/provider/preset_model_record.hpp"

#include "core/types/model_heuristics.hpp"

namespace tarsk::core {

Model preset_model_record(const PresetModel& preset, const std::string& provider_id) {
  Model model;
  model.provider_id = provider_id;
  model.model_id = preset.model_id;
  model.name = preset.name;
  model.group_name = preset.group_name;
  // A type the preset states wins; only without one is the model id examined.
  model.model_type =
      preset.model_type ? *preset.model_type : infer_model_type(preset.model_id, "").first;
  model.capabilities = preset.capabilities;
  model.enabled = preset.enabled;
  model.param_overrides = preset.param_overrides;
  return model;
}

}  // namespace tarsk::core
