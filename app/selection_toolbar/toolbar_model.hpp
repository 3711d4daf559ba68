#pragma once

// The provider, model and request values of a toolbar run: the explicit
// target, else the tool's model, else the settings' default, else the model
// of the conversation changed last; checked to exist, be enabled and chat
// (and see images for a screenshot); the base request every run of the
// toolbar conversation copies.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/selection_toolbar/toolbar_run.hpp"
#include "core/db.hpp"
#include "core/types/chat.hpp"
#include "core/types/model.hpp"
#include "core/types/settings/app_settings.hpp"
#include "core/types/settings/selection_toolbar.hpp"

namespace tarsk::app {

inline constexpr std::string_view kVisionRequired = "selection_toolbar_vision_required";
inline constexpr std::string_view kModelPairRequired =
    "Selection toolbar provider and model must be configured together";
inline constexpr std::string_view kNoDefaultModel =
    "No default Chat model is configured and there is no recent conversation to inherit one from";

struct ToolbarModelChoice {
  core::ChatRequest request;  // its message list empty
  std::string provider_id;    // the stored provider's id (a template stored on first use)
};

struct ToolbarRequestOptions {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
};

ToolbarRequestOptions toolbar_request_options(
    const core::SelectionToolbarAiConfig& tool, const core::AppSettings& settings,
    const std::optional<core::ModelParamOverrides>& overrides,
    std::optional<std::uint32_t> max_output_tokens);

std::expected<void, std::string> ensure_vision_model(
    bool screenshot, const std::vector<core::ModelCapability>& capabilities);

std::expected<ToolbarModelChoice, std::string> resolve_toolbar_model(
    const std::optional<ModelTarget>& target, const core::SelectionToolbarAiConfig& tool,
    const core::AppSettings& settings, bool screenshot, const core::DbPool& db);

}  // namespace tarsk::app
